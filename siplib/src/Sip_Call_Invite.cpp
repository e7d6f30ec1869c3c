// The outgoing INVITE of a call: building it (and the BYE template that ends the dialog it forms), every
// response to it (early answers, the 2xx and its ACK, redirection, Retry-After, authentication and busy
// outcomes, failures), and the two rules applied to every session description a call sends or reads:
// SDES keys never travel over an unencrypted signalling channel, and addresses that a NAT64 translator
// rewrote are put back.

#include "Sip_Call.h"

#include "krel_incident.h"
#include "krel_network_address.h"
#include "sip/sip_error.h"
#include "sip/sip_nat64.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

const tree& headersOf(const tree& message) {
    return child(message, "Headers");
}

bool hasBody(const tree& message) {
    return !child(message, "Body").data.empty();
}

text_ref codeOf(const tree& response) {
    return attribute(response, "code");
}

bool isProvisional(text_ref code) {
    return !code.empty() && code[0] == '1';
}

bool isEarlyAnswerCode(text_ref code) {
    return code == text_ref("180") || code == text_ref("183");
}

// "486", "600", "603" or one of the account's AdditionalResponseCodes/CalledPartyBusy codes.
bool isBusyCode(Shared& engine, text_ref code) {
    if (code == text_ref("486") || code == text_ref("600") || code == text_ref("603"))
        return true;
    for (const SettingsText& extra : engine.settings().Optional_.AdditionalResponseCodes_.CalledPartyBusy)
        if (extra.view() == code)
            return true;
    return false;
}

text_ref withoutBrackets(text_ref t) {
    if (t.size() >= 2 && t[0] == '[' && t[t.size() - 1] == ']')
        return t.sub(1, t.size() - 2);
    return t;
}

} // namespace

// ---- the requests

krel::auto_ptr<tree> Call::createINVITE(const tree& target) {
    trace("Sip::Call::createINVITE");
    krel::auto_ptr<tree> request = newRequest("INVITE");
    const Settings& settings = _engine->settings();
    if (!same_nocase(attribute(target, "host"), settings.Domain.view())) {
        // Another domain: the request goes where the target names, and with NAPTR lookups allowed the
        // transport is left for DNS to choose (RFC 3263 section 4.1).
        if (settings.Optional_.EnableDnsNaptrForInterdomainCalls)
            request->attributes.remove(text_ref("transport"));
        _engine->updateHostPortTransport(*request, target);
    }
    set_attribute(*request, "uri", _engine->formatUri(target).view());

    tree& headers = child_add(*request, "Headers");
    if (!_parameters->fromTag.empty())
        set_attribute(child_add(child_add(headers, "From"), "Params"), "tag", _parameters->fromTag.view());
    tree& to = child_add(headers, "To");
    to.remove_nodes("Uri");
    to.add_node(target);
    if (!_parameters->relayTag.empty())
        set_attribute(child_add(to, "Params"), "pelso-tag", _parameters->relayTag.view());
    // The Call-ID is in place before the extra headers are looked at, so that none of them can stand
    // in for it.
    child_add(headers, "Call-ID").data = krel::stable_array<char>(
        _parameters->callId.empty() ? _engine->newCallId().view() : _parameters->callId.view());

    if (_origin) {
        if (!_origin->referrer.isEmpty())
            _origin->referrer.writeNameAddr(child_add(headers, "Referred-By"), _engine->sipScheme());
        if (_origin->replaces.name.view() == text_ref("Replaces")) {
            headers.remove_nodes("Replaces");
            headers.add_node(_origin->replaces);
        }
    }
    if (_parameters->offer)
        writeSessionDescriptionBody(*request, *_parameters->offer);
    for (const tree& extra : _parameters->extraHeaders)
        if (headers.find_node_index(extra.name.view()) < 0)
            headers.add_node(extra);
    return request;
}

krel::auto_ptr<tree> Call::createBYE() {
    trace("Sip::Call::createBYE");
    krel::auto_ptr<tree> bye = newRequest("BYE");
    if (!_reason.isEmpty())
        _reason.writeTo(*bye);
    if (!_warning.isEmpty())
        _warning.writeTo(*bye);
    return bye;
}

// ---- responses

void Call::updateRemoteIdentitiesFromResponse(const tree& response) {
    trace("Sip::Call::updateRemoteIdentitiesFromResponse");
    Uri to;
    to.readNameAddr(child(headersOf(response), "To"), _engine->sipScheme());
    const bool identitiesChanged = !(to == _remoteIdentities.fromTo);
    if (identitiesChanged) {
        _remoteIdentities.fromTo = std::move(to);
        _remoteContactChanged.post();
    }
    Uri contact = _engine->getRemoteContactForOutgoingCall(response);
    if (!(contact == _remoteContact)) {
        _remoteContact = std::move(contact);
        _remoteContactChanged.post();
    }
}

void Call::responseCommonSteps(const tree& response) {
    trace("Sip::Call::responseCommonSteps");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        const tree& headers = headersOf(response);
        s.message("Sip::Call::responseCommonSteps\nReceived a response to our INVITE.");
        s.add_formatted_field("Status", "%{} %{}", codeOf(response), attribute(response, "phrase"));
        s.add_formatted_field("CSeq", "%{} %{}", child(headers, "CSeq").data.view(),
                              attribute(child(headers, "CSeq"), "method"));
        s.add_field("Call-ID", child(headers, "Call-ID").data);
        s.add_field("State", krel::string_ref(stateName(_state)));
        s.add_field("Invite State", krel::string_ref(inviteStateName(_invite.state)));
    }
    updateRemoteIdentitiesFromResponse(response);
    saveHeaders(response);
    if (_origin && _origin->call && _origin->call->call)
        _origin->call->call->notifyInviteResponse(response);
    _statusLine.code = krel::string(codeOf(response));
    _statusLine.phrase = krel::string(attribute(response, "phrase"));
}

void Call::dialogResponseHandler(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request,
                                 krel::auto_ptr<tree> response) {
    trace("Sip::Call::dialogResponseHandler");
    if (!response)
        return;
    responseCommonSteps(*response);
    const text_ref code = codeOf(*response);
    if (isProvisional(code)) {
        if (!isEarlyAnswerCode(code))
            return;
        // An early answer is kept when it reads; one that does not is no reason to give up the call.
        if (_invite.state == InviteState::Offering)
            (void)readSessionDescription(_invite.theirAnswer, *response, *_engine);
        if (_state == State::Trying)
            setState(State::Ringing);
        else if (_state == State::Ringing)
            _stateChanged.post();
        return;
    }
    _dialogCreation.reset();
    if (code[0] == '2') {
        handleSuccess(std::move(dialog), std::move(request), std::move(response), false);
        return;
    }
    handleFinalFailure(*response, false);
}

void Call::dialogResponseHandlerForEarlySessionUpdates(krel::auto_ptr<Dialog> dialog, krel::auto_ptr<tree> request,
                                                       krel::auto_ptr<tree> response) {
    trace("Sip::Call::dialogResponseHandlerForEarlySessionUpdates");
    if (!response)
        return;
    responseCommonSteps(*response);
    // An early dialog (or the confirmed one) is ours at once, so that the peer's requests in it (UPDATE
    // among them) reach the call.
    if (dialog)
        adoptDialog(std::move(dialog));
    const text_ref code = codeOf(*response);
    if (isProvisional(code)) {
        if (_invite.state == InviteState::Offering && hasBody(*response)) {
            if (_dialog) {
                krel::auto_ptr<MessageSessionDescription> answer;
                if (!readSessionDescription(answer, *response, *_engine)) {
                    // The peer considers the offer answered in its early dialog; a session we cannot
                    // read cannot go on, so the INVITE is cancelled.
                    _dialogCreation.reset();
                    releaseDialog();
                    krel::string note("Their answer contains ill-formed SDP body:\n");
                    note.append(maskedText(child(*response, "Body").data.view()).view());
                    fail(sip_error::make(sip_error::protocol_violation), note.view());
                    return;
                }
                _invite.theirAnswer = std::move(answer);
                _invite.state = InviteState::Idle;
            } else {
                (void)readSessionDescription(_invite.theirAnswer, *response, *_engine);
            }
        }
        if (isEarlyAnswerCode(code) || _invite.theirAnswer) {
            if (_state == State::Trying)
                setState(State::Ringing);
            else if (_state == State::Ringing)
                _stateChanged.post();
        }
        return;
    }
    _dialogCreation.reset();
    if (code[0] == '2') {
        handleSuccess({}, std::move(request), std::move(response), true);
        return;
    }
    handleFinalFailure(*response, true);
}

void Call::handleSuccess(krel::auto_ptr<Dialog> offered, krel::auto_ptr<tree> request, krel::auto_ptr<tree> response,
                         bool earlySessionUpdates) {
    trace("Sip::Call::handleSuccess");
    // Without early-session updates the dialog comes with this response, and the call takes it only
    // once the answer proves usable; with them it is the one the call already took.
    Dialog* dialog = earlySessionUpdates ? _dialog.get() : offered.get();
    if (!dialog || !request) {
        fail(sip_error::make(sip_error::protocol_violation), "The final response formed no dialog.");
        return;
    }
    krel::auto_ptr<tree> ack = dialog->createACK(*request, *response);
    krel::auto_ptr<MessageSessionDescription> sdp;
    bool usable = false;
    if (!hasBody(*response))
        usable = static_cast<bool>(_invite.theirAnswer);
    else
        usable = readSessionDescription(sdp, *response, *_engine);
    const bool answering = _invite.state == InviteState::Offering ||
                           (earlySessionUpdates && _invite.state == InviteState::Idle);
    if (usable && !answering && !sdp && !earlySessionUpdates)
        usable = false;
    if (!usable) {
        krel::string note;
        if (!hasBody(*response)) {
            note = krel::string("Their answer is missing SDP body.");
        } else {
            note = krel::string("Their answer contains ill-formed SDP body:\n");
            note.append(maskedText(child(*response, "Body").data.view()).view());
        }
        // The dialog exists on the peer's side: it is acknowledged, then ended with the BYE template.
        dialog->writeACK(std::move(response), std::move(ack));
        fail(sip_error::make(sip_error::protocol_violation), note.view());
        offered.reset();
        releaseDialog();
        return;
    }
    if (offered)
        adoptDialog(std::move(offered));
    dialog = _dialog.get();
    if (answering || !sdp) {
        if (sdp)
            _invite.theirAnswer = std::move(sdp);
        // A 2xx without a new session keeps an exchange that the peer started in the early dialog.
        if (answering)
            _invite.state = InviteState::Idle;
        setState(State::Established);
        if (_origin && _origin->call && _origin->call->call)
            _origin->call->call->terminate();
        dialog->writeACK(std::move(response), std::move(ack));
        return;
    }
    // Our INVITE carried no offer: theirs is in the 2xx, and our answer goes in the ACK.
    _invite.held2xx = std::move(response);
    _invite.heldAck = std::move(ack);
    _invite.theirOffer = std::move(sdp);
    _invite.theirOfferChanged.post();
}

void Call::handleFinalFailure(const tree& response, bool earlySessionUpdates) {
    trace("Sip::Call::handleFinalFailure");
    if (earlySessionUpdates)
        releaseDialog();
    const text_ref code = codeOf(response);
    if (code == text_ref("380")) {
        setState(State::RedirectedToAlternativeService);
        return;
    }
    if (!code.empty() && code[0] == '3') {
        redirect(response, earlySessionUpdates);
        return;
    }
    if (code == text_ref("500")) {
        const std::optional<std::int32_t> seconds = readRetryAfter(response);
        if (seconds && *seconds >= 0 && *seconds <= 30) {
            if (_retryAfterRetries < _retryAfterLimit) {
                ++_retryAfterRetries;
                _source.post_delayed(krel::make_message([this] { createDialog(); }), *seconds * 1000);
                return;
            }
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
                s.message("Sip::Call::handleFinalFailure\nNot retrying the INVITE again.");
                s.add_field("Reason", krel::string_ref("The server kept answering 500 with Retry-After."));
                s.add_field("Retries", _retryAfterRetries);
            }
        }
    }
    if (_engine->isUnauthorizedCode(code)) {
        setState(State::Unauthorized);
        return;
    }
    if (isBusyCode(*_engine, code)) {
        setState(State::CalledPartyBusy);
        return;
    }
    krel::string text;
    write_message(text, response, _engine->settings().Optional_.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
    fail(Error::make(Error::ourOfferRejected), maskedText(text.view()).view());
}

void Call::redirect(const tree& response, bool earlySessionUpdates) {
    trace("Sip::Call::redirect");
    ++_redirections;
    const tree& contact = child(child(headersOf(response), "Contact-List"), "Contact");
    const bool hasContact = contact.find_node_index("Uri") >= 0;
    if (hasContact && _redirections <= _redirectionLimit) {
        // A new target is a new dialog creation, with Retry-After retries of its own.
        _retryAfterRetries = 0;
        startDialogCreation(createINVITE(child(contact, "Uri")), earlySessionUpdates);
        return;
    }
    fail(sip_error::make(sip_error::redirection_failure),
         hasContact ? text_ref("Too many redirections.") : text_ref("Missing Contact header."));
}

void Call::dialogErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    trace("Sip::Call::dialogErrorHandler");
    _dialogCreation.reset();
    if (errors)
        fail(*errors);
    else
        fail(sip_error::make(sip_error::general), "The INVITE failed.");
}

// ---- rules for session descriptions

void Call::disableSdesIfNecessary(Shared& engine, krel::sdp::session_description& description) {
    if (engine.settings().Optional_.EnableSdesOverUnencryptedChannel || engine.usesEncryptedChannel())
        return;
    std::int32_t disabled = 0;
    std::int32_t updated = 0;
    for (std::int32_t i = description.media.size() - 1; i >= 0; --i) {
        krel::sdp::media_description& media = description.media[i];
        if (media.attributes.crypto.empty())
            continue;
        const text_ref profile = media.protocol.view();
        const bool sdesProfile = same_nocase(profile, "RTP/SAVP") || same_nocase(profile, "RTP/SAVPF");
        if (sdesProfile && !description.uses_dtls_srtp(i) && !description.has_zrtp_hash(i)) {
            // No other way to key the stream: it is disabled. Its keys go too, since a disabled stream
            // needs none and they would still cross the channel in the clear.
            media.port = krel::string("0");
            ++disabled;
        } else {
            ++updated;
        }
        media.attributes.crypto.clear();
    }
    if (disabled + updated == 0)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine.correlationId())) {
        s.message("Sip::Call::disableSdesIfNecessary");
        s.message("\nDisabled %{} and updated %{} \"secure\" media stream(s).", disabled, updated);
        s.add_field("Reason", krel::string_ref("The media encryption keys were transmitted over an unencrypted channel."));
    }
}

void Call::undoAddressRewriting(Shared& engine, krel::sdp::connection& connection, const krel::network::address& local,
                                const krel::network::address& remote) {
    if (!same_nocase(connection.address_type.view(), "IP6"))
        return;
    const krel::string written(withoutBrackets(connection.address.view()));
    krel::network::address candidate;
    if (!krel::network::address::parse_ipv6(candidate.ipv6, written.view()))
        return;
    const Settings::TransportLayer& transport = engine.settings().Optional_.TransportLayer_;
    // The transport layer's rule for literals a 464XLAT translator's helper wrote: under 64:ff9b::/96
    // and in the sender's own network.
    if (!undo_nat64_synthesis(candidate, local, remote, transport.addressRewritingPrefix))
        return;
    const bool undo = !transport.keepRewrittenAddresses;
    const krel::string ipv4 = krel::network::address::ip_to_string(candidate, "");
    if (auto s = krel::incident::log_warning(KREL_LOCATION, engine.correlationId())) {
        s.message("Sip::Call::undoAddressRewriting\nAddress rewriting detected.");
        s.add_formatted_field(undo ? "Undoing" : "NOT Undoing", "%{} -> %{}", written.view(), ipv4.view());
    }
    if (!undo)
        return;
    connection.address_type = krel::string("IP4");
    connection.address = ipv4;
}

} // namespace Sip
