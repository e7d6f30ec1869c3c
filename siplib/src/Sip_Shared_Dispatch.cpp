// The engine's incoming road: every request the transaction layer receives is screened (the channel's
// verdict on its grammar, required remote agent, To against the account, Request-URI scheme and
// Require), matched to a dialog with the CSeq order checked, held
// while the dialog-creating request it overtook is unanswered, or handed to the handler of its method
// or event package; what nobody takes, the engine answers. Also the responses the engine builds for
// received requests.

#include "Sip_Shared.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "Sip_Dialog.h"
#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_network_address.h"
#include "sip/sip_builders.h"
#include "sip/sip_feature_tags.h"
#include "sip/sip_message_check.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// A missing header and one with empty text both come back as empty text, so a caller that must
// tell them apart asks hasHeader first.
text headerText(const tree& request, text name) {
    const tree& headers = child(request, "Headers");
    const std::int32_t at = headers.find_node_index(name);
    return at < 0 ? text() : headers.nodes[at].data.view();
}

bool hasHeader(const tree& request, text name) {
    return child(request, "Headers").find_node_index(name) >= 0;
}

// The Request-URI schemes this user agent takes requests for (RFC 3261 section 8.2.2.1): its own
// addresses are SIP and SIPS URIs, and gateways address it by telephone number (RFC 3966).
bool isAcceptedRequestUriScheme(text uri) noexcept {
    // Takes the characters before the first colon as the scheme. "sip:bob" stops at 3 and yields
    // "sip"; a text with no colon runs to its end and is refused, even if it reads just "sip".
    std::int32_t colon = 0;
    while (colon < uri.size() && uri[colon] != ':')
        ++colon;
    const text scheme = uri.sub(0, colon);
    return colon < uri.size() && (same_nocase(scheme, "sip") || same_nocase(scheme, "sips") || same_nocase(scheme, "tel"));
}

// A transport name as the account's route and a channel both may spell it: every TLS name is "tls"
// (a sips: route says "tls", a channel carrying sip: URIs over TLS "tls+sip:"), no name is "udp".
text transportKind(text transport) noexcept {
    if (transport.empty())
        return "udp";
    // The first test knows the names channels use; the plain "tls" of a route is compared
    // separately. Names of other transports pass through unchanged, so callers must compare
    // results without regard to case.
    if (transport2::is_encrypted_transport(transport) || same_nocase(transport, "tls"))
        return "tls";
    return transport;
}

// The IP and port of an address text (bracketed IPv6 included); false for a host name.
bool ipAddressOf(text host, text port, krel::network::address& out) {
    // The output is written only once the host has proved to be a numeric address; on false the
    // caller's value is untouched.
    const krel::network::address parsed = krel::network::address::parse(host, 0, true);
    if (parsed.ipv4 == 0 && !parsed.has_ipv6())
        return false;
    out = parsed;
    std::int64_t n = 0;
    text rest;
    // The port text must be a whole number from 1 to 65535. "5060" gives 5060, while "5060x", "0"
    // or an empty text give port 0. The function still returns true then, and port 0 means unknown
    // to the callers.
    out.port = krel::parse_decimal_integer(n, 1, 65535, port, &rest) && rest.empty() ? static_cast<std::uint16_t>(n) : 0;
    return true;
}

// Two unknown ports never count as equal, and an unset address is not compared, so two empty
// addresses do not match each other. One matching family, IPv4 or IPv6, is enough.
bool sameIpAndPort(const krel::network::address& a, const krel::network::address& b) noexcept {
    return a.port == b.port && a.port != 0 && ((a.ipv4 != 0 && a.ipv4 == b.ipv4) || (a.has_ipv6() && a.ipv6 == b.ipv6));
}

} // namespace

// Compares the transport, host and port attributes of the request with the first Route of the
// current route set. Transport kind must agree before addresses are looked at; then either the
// channel's remote address or the route's own literal address may match. With no route there is no
// proxy to have come from, so the result is false.
bool Shared::cameFromAccountProxy(const tree& request) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::int32_t first = _currentRouteSet.find_node_index("Route");
    if (first < 0)
        return false;
    const tree& route = child(_currentRouteSet.nodes[first], "Uri");
    if (!same_nocase(transportKind(attribute(request, "transport")), transportKind(attribute(route, "transport"))))
        return false;
    krel::network::address sender;
    if (!ipAddressOf(attribute(request, "host"), attribute(request, "port"), sender))
        return false;
    // The address the transport resolved the route to and keeps its channel with; over a stream that
    // is the connection's own peer, over datagrams the source the proxy sends from.
    if (sameIpAndPort(sender, _channelAddresses.remote))
        return true;
    // A route given as an address needs no resolving.
    krel::network::address literal;
    // A route given by host name ends here: for it, only the channel's resolved address above can
    // give a match.
    if (!ipAddressOf(attribute(route, "host"), attribute(route, "port"), literal))
        return false;
    // A route without a usable port means the default one of its transport, 5061 for TLS and 5060
    // otherwise. Without this step the port would stay 0, which sameIpAndPort never accepts.
    if (literal.port == 0)
        literal.port = transportKind(attribute(route, "transport")) == text("tls") ? 5061 : 5060;
    return sameIpAndPort(sender, literal);
}

// One list serves two purposes: createServerResponse advertises it in Supported, and
// refuseUnsupportedRequest measures Require against it. A tag added here is therefore both
// announced to peers and accepted from them, so the engine must really implement it.
std::vector<text_ref> Shared::Dispatch::supportedOptionTags() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    std::vector<text_ref> tags{"replaces", "path"};
    // These two tags depend on the instance identifier, so they are offered only when the
    // sip.instance capability is configured.
    if (_shared._settings.Optional_.Capabilities.find("sip.instance")) {
        tags.push_back("gruu");
        tags.push_back("outbound");
    }
    return tags;
}

// ---- building and sending responses

krel::auto_ptr<tree> Shared::createServerResponse(const tree& request, text_ref code, text_ref phrase) {
    // Starts from the generic response to the request, then replaces Contact, Allow and Supported
    // with this account's own values. The result is only built here; the caller still has to pass
    // it to writeServerResponse.
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::createServerResponse");
    const Settings::Optional& o = _settings.Optional_;
    krel::auto_ptr<tree> out;
    make_response(out, code, phrase, request);
    tree& headers = child_add(*out, "Headers");
    // Each list is removed before it is added again, so that the response never carries two of
    // them, whatever make_response put there.
    headers.remove_nodes("Contact-List");
    tree& contacts = headers.add_node(shared_name("Contact-List"));
    // The current contact is used as it stands once it is set, which its node name shows. Until
    // then a contact is put together from the user name, the preferred host and port where
    // configured, and the capability features.
    if (_currentContact.name.view() == text("Contact")) {
        contacts.add_node(_currentContact);
    } else {
        tree& contact = contacts.add_node(shared_name("Contact"));
        tree& uri = contact.add_node(shared_name("Uri"));
        set_attribute(uri, "user", _settings.UserName.view());
        if (!o.PreferredContact_.Host.view().empty())
            set_attribute(uri, "host", o.PreferredContact_.Host.view());
        if (!o.PreferredContact_.Port.view().empty())
            set_attribute(uri, "port", o.PreferredContact_.Port.view());
        write_contact_features(o.Capabilities, contact);
    }
    headers.remove_nodes("Allow-List");
    tree& allow = headers.add_node(shared_name("Allow-List"));
    // MESSAGE is left out of Allow when the account does not take messages; the other methods are
    // listed unconditionally.
    for (const char* m : {"ACK", "BYE", "CANCEL", "INFO", "INVITE", "MESSAGE", "NOTIFY", "OPTIONS", "REFER"})
        if (!(text(m) == text("MESSAGE")) || o.AllowMessage)
            allow.add_node(shared_name(text(m)));
    headers.remove_nodes("Supported-List");
    tree& supported = headers.add_node(shared_name("Supported-List"));
    for (const text_ref tag : _dispatch.supportedOptionTags())
        supported.add_node(shared_name(tag));
    // Runs last, so it works on a response whose standard headers are already in place.
    applyNonStandardHeaders(*out, &request);
    return out;
}

// Tells the peer to try again after the given number of seconds. The response has the same
// Contact, Allow and Supported as any other built by createServerResponse, and is returned unsent.
krel::auto_ptr<tree> Shared::createServerResponse500WithRetryAfter(const tree& request, std::int32_t seconds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::createServerResponse500WithRetryAfter");
    krel::auto_ptr<tree> out = createServerResponse(request, "500", "Server Internal Error");
    tree& retry = child_add(child_add(*out, "Headers"), "Retry-After");
    set_attribute(retry, "seconds", text(std::to_string(seconds)));
    return out;
}

// The variant for requests that belong to a dialog: it completes the response with the dialog's
// tag and routes, then passes it to the overload that knows only the transaction.
void Shared::writeServerResponse(DialogData& dialog, id_type transactionId, krel::auto_ptr<tree> response) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::writeServerResponse");
    tree& headers = child_add(*response, "Headers");
    // The peer recognises the dialog by this tag, so each response within one dialog must carry
    // the same To tag.
    set_attribute(child_add(child_add(headers, "To"), "Params"), "tag", dialog.id.localTag.view());
    // Any Record-Route entries already in the response give way to the dialog's stored route set.
    // With an empty route set the response goes out with none.
    headers.remove_nodes("Record-Route-List");
    if (!dialog.routeSet.nodes.empty()) {
        tree& list = headers.add_node(shared_name("Record-Route-List"));
        for (const tree& route : dialog.routeSet.nodes) {
            // The entry is copied before it is renamed, so the dialog's own route set keeps its
            // node names.
            tree& copy = list.add_node(route);
            copy.name = shared_name("Record-Route");
        }
    }
    writeServerResponse(transactionId, std::move(response));
}

// Builds and sends in one step. The request is only read, so the caller still owns it afterwards.
// Passing a dialog gives the response that dialog's To tag and route set; leaving it null sends
// the response without them.
void Shared::Dispatch::answer(id_type transactionId, const tree& request, text_ref code, text_ref phrase,
                              DialogData* dialog) {
    krel::auto_ptr<tree> response = _shared.createServerResponse(request, code, phrase);
    if (dialog)
        _shared.writeServerResponse(*dialog, transactionId, std::move(response));
    else
        _shared.writeServerResponse(transactionId, std::move(response));
}

// Ends the transaction in the layer without building a response here.
void Shared::cancelServerRequest(id_type transactionId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::cancelServerRequest");
    _layer.terminate_server_transaction(transactionId);
}

// ---- screening

bool Shared::Dispatch::isUnwantedRemoteAgent(const tree& message) {
    _shared.trace("Sip::Shared::isUnwantedRemoteAgent");
    // Each configured pattern is tied to one header and an empty pattern switches its check off.
    // The checks are independent: one named agent that fails its pattern is enough to refuse the
    // message, even if the other header matches.
    const struct {
        const SettingsText& pattern;
        const char* header;
    } checks[] = {{_shared._settings.Optional_.RequiredRemoteUserAgent, "User-Agent"},
                  {_shared._settings.Optional_.RequiredRemoteServer, "Server"}};
    // A missing header passes: only a named agent can be the wrong one.
    for (const auto& c : checks)
        if (!c.pattern.view().empty() && hasHeader(message, text(c.header)) &&
            !matchesRemoteAgent(c.pattern.view(), headerText(message, text(c.header))))
            return true;
    return false;
}

// True means that the request must be refused. A mismatch the settings permit is still logged, but
// returns false.
bool Shared::Dispatch::isToHeaderMismatch(const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::isToHeaderMismatch");
    const tree& to = child(child(request, "Headers"), "To");
    // Without a URI in To there is nothing to compare, so the request passes.
    if (to.find_node_index("Uri") < 0)
        return false;
    Uri target;
    target.fromTree(child(to, "Uri"), _shared.sipScheme());
    const char* reason = nullptr;
    // The user part is judged first, by the configured matching rule, and a failure there skips
    // the domain comparison. A To without a user part goes straight to the domain.
    if (!target.user.view().empty() && !_shared._settings.Optional_.UserNameMatchingSpec.matches(
                                           target.user.view(), _shared._settings.UserName.view())) {
        reason = "User name mismatch.";
    } else {
        // Parsing sorts each side into a host name or a numeric address, which decides how the two
        // can be compared below.
        const krel::network::address ours =
            krel::network::address::parse(_shared._settings.Domain.view(), 0, false);
        const krel::network::address theirs = krel::network::address::parse(target.host.view(), 0, false);
        const bool ourName = !ours.host.empty();
        const bool theirName = !theirs.host.empty();
        // Only like is compared with like. If one side is a name and the other an address, neither
        // branch applies and the request passes, since telling them apart would need name
        // resolution.
        if (ourName && theirName) {
            if (!same_nocase(ours.host.view(), theirs.host.view()))
                reason = "Domain name mismatch.";
        } else if (!ourName && !theirName) {
            if (!(ours.ipv4 == theirs.ipv4 && ours.ipv6 == theirs.ipv6))
                reason = "Domain IP address mismatch.";
        }
    }
    if (!reason)
        return false;
    const bool allowed = _shared._settings.Optional_.EnableToHeaderMismatch;
    if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::isToHeaderMismatch\nDetected To header mismatch.");
        s.add_field("Reason", text(reason));
        s.add_field("To Header", to);
        krel::string rule;
        _shared._settings.Optional_.UserNameMatchingSpec.write(rule);
        s.add_field("User Name Matching Rule", rule);
        s.add_field("Enable To Header Mismatch", text(allowed ? "Yes" : "No"));
    }
    return !allowed;
}

// Without the sip.instance capability any non-empty value is valid. With it, the value must be a
// positive decimal number that fits in 32 signed bits.
bool Shared::isValidRinstance(text_ref value) {
    KREL_ASSERT_SEQUENCE(_sequence);
    trace("Sip::Shared::isValidRinstance");
    if (value.empty())
        return false;
    if (!_settings.Optional_.Capabilities.find("sip.instance"))
        return true;
    std::int32_t v = 0;
    const char* end = value.data() + value.size();
    // The whole text must be consumed: "17" passes, "17a" stops at the letter, "0" and "-3" fail
    // the sign test, and "2147483648" is reported as out of range.
    const auto [at, ec] = std::from_chars(value.data(), end, v);
    return ec == std::errc() && at == end && v > 0;
}

// The three standard codes count in every configuration; the settings can add further codes but
// not take these away.
bool Shared::isUnauthorizedCode(text_ref code) const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (code == text_ref("401") || code == text_ref("403") || code == text_ref("407"))
        return true;
    for (const SettingsText& extra : _settings.Optional_.AdditionalResponseCodes_.Unauthorized)
        if (extra.view() == code)
            return true;
    return false;
}

std::int32_t Shared::incomingCallCount() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _dialogs.incomingCallCount();
}

// ---- dispatch

void Shared::Dispatch::answerUnmatchedRequest(id_type transactionId, krel::auto_ptr<tree> request,
                                              DialogData* dialog) {
    _shared.trace("Sip::Shared::answerUnmatchedRequest");
    // An ACK gets no response. A BYE for a dialog that is still in the table but has no owner gets
    // 200, so the peer can finish its side; a BYE without any dialog gets 481. INFO and NOTIFY are
    // confirmed with 200 in both cases, so the peer does not see them fail.
    const text method = attribute(*request, "method");
    if (method == text("ACK"))
        return;
    if (method == text("BYE") && dialog)
        answer(transactionId, *request, "200", "OK", dialog);
    else if (method == text("INFO") || method == text("NOTIFY"))
        answer(transactionId, *request, "200", "OK");
    else
        answer(transactionId, *request, "481", "Call Does Not Exist");
}

// Reads the verdict already marked on the request rather than checking the grammar again. True
// means the request is dealt with, answered or dropped, and the caller must stop.
bool Shared::Dispatch::refuseInvalidRequest(id_type transactionId, const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::refuseInvalidRequest");
    const std::optional<rejection> verdict = marked_refusal(request);
    if (!verdict)
        return false;
    const text why(verdict->why.data(), static_cast<std::int32_t>(verdict->why.size()));
    if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::refuseInvalidRequest\nRefusing a request that breaks the SIP grammar.");
        s.add_field("Method", attribute(request, "method"));
        s.add_field("Reason", why);
    }
    // An ACK is never answered (RFC 3261 section 17.2.3); a broken one is only dropped.
    if (attribute(request, "method") == text("ACK"))
        return true;
    const std::string code = std::to_string(verdict->code);
    krel::auto_ptr<tree> response = _shared.createServerResponse(
        request, text(code.data(), static_cast<std::int32_t>(code.size())),
        text(verdict->phrase.data(), static_cast<std::int32_t>(verdict->phrase.size())));
    // Says what was wrong, for whoever reads the peer's logs (RFC 3261 section 20.43, code 399).
    Warning(why).writeTo(*response);
    _shared.writeServerResponse(transactionId, std::move(response));
    return true;
}

// Returns true once a refusal has been sent. The scheme is tested before Require, so a request
// that fails both gets 416 and not 420.
bool Shared::Dispatch::refuseUnsupportedRequest(id_type transactionId, const tree& request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::refuseUnsupportedRequest");
    const text method = attribute(request, "method");
    // Neither is ever answered on its own terms: an ACK belongs to its INVITE's answer, and a CANCEL must
    // not be refused for its Require (RFC 3261 section 8.2.2.3).
    if (method == text("ACK") || method == text("CANCEL"))
        return false;
    if (!isAcceptedRequestUriScheme(attribute(request, "uri"))) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
            s.message("Sip::Shared::refuseUnsupportedRequest\nUnsupported Request-URI scheme.");
            s.add_field("Request-URI", attribute(request, "uri"));
        }
        answer(transactionId, request, "416", "Unsupported URI Scheme");
        return true;
    }
    // Every option tag of Require that we do not support is listed back in Unsupported (RFC 3261
    // section 8.2.2.3).
    const std::vector<text_ref> supported = supportedOptionTags();
    // Collects each unknown tag once. If Require holds path, foo and foo again, path is known and
    // the list ends up with a single foo.
    tree unsupported(shared_name("Unsupported-List"));
    for (const tree& tag : child(child(request, "Headers"), "Require-List").nodes) {
        bool known = false;
        for (const text_ref ours : supported)
            known = known || same_nocase(tag.name.view(), ours);
        if (!known && unsupported.find_node_index(tag.name.view()) < 0)
            unsupported.add_node(shared_name(tag.name.view()));
    }
    if (unsupported.nodes.empty())
        return false;
    if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::refuseUnsupportedRequest\nThe request requires extensions we do not support.");
        s.add_field("Unsupported", unsupported);
    }
    krel::auto_ptr<tree> response = _shared.createServerResponse(request, "420", "Bad Extension");
    tree& headers = child_add(*response, "Headers");
    headers.remove_nodes("Unsupported-List");
    // The list is moved into the response, which leaves the local one unusable; the log entry that
    // shows it therefore has to be written earlier.
    headers.add_node(std::move(unsupported));
    _shared.writeServerResponse(transactionId, std::move(response));
    return true;
}

// Takes ownership of the request. Each path ends by answering it, handing it on together with its
// transaction id, postponing it, or dropping an ACK. Whoever receives the request takes over the
// duty to answer it.
void Shared::Dispatch::requestHandler(id_type transactionId, krel::auto_ptr<tree> request) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _shared.trace("Sip::Shared::requestHandler");
    const text method = attribute(*request, "method");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
        s.message("Sip::Shared::requestHandler");
        s.add_field("Request Id", transactionId);
        s.add_field("Method", method);
        s.add_field("Call-ID", headerText(*request, "Call-ID"));
    }
    // The grammar verdict comes first, so the later checks read headers only from requests that
    // were not marked as broken.
    if (refuseInvalidRequest(transactionId, *request))
        return;
    if (isUnwantedRemoteAgent(*request)) {
        answer(transactionId, *request, "403", "Forbidden");
        return;
    }
    if (isToHeaderMismatch(*request)) {
        answer(transactionId, *request, "410", "Gone");
        return;
    }
    if (refuseUnsupportedRequest(transactionId, *request))
        return;
    // The callbacks are scheduled after the screening but before dialog matching. They therefore
    // also see requests that are refused further down, for example for their CSeq.
    scheduleHeaderCallbacks(*request);
    // The result matters only at the very end, for a NOTIFY that no handler took.
    const bool bodyTaken = scheduleBodyCallbacks(*request);

    // CANCEL and OPTIONS skip dialog matching altogether and go to the handlers by method, so
    // their CSeq neither is checked against a dialog nor advances it.
    if (!(method == text("CANCEL")) && !(method == text("OPTIONS"))) {
        const DialogId id = DialogId::ofRequest(*request);
        // A request with a dialog id never reaches the handlers below: it goes to its dialog, is
        // postponed, or is answered as unmatched. Only requests with an empty id can open
        // something new.
        if (!id.empty()) {
            if (DialogData* dialog = _shared._dialogs.findDialog(id)) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
                    s.message("Sip::Shared::requestHandler\nThe request matches an existing dialog.");
                    dialog->dump(s);
                }
                // An ACK repeats the CSeq number of its INVITE, which may be lower than that of a
                // later request, so it is neither checked nor stored.
                if (!(method == text("ACK"))) {
                    const text cseqText = headerText(*request, "CSeq");
                    const std::optional<std::uint32_t> cseq = parseUnsigned32(cseqText);
                    if (!cseq) {
                        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
                            s.message("Sip::Shared::requestHandler\nThe request's CSeq: %{} is not valid.\nIt's "
                                      "either greater than 2^32-1 or not an integer at all.",
                                      cseqText);
                        }
                        answer(transactionId, *request, "400", "Invalid CSeq Number", dialog);
                        return;
                    }
                    // Only a lower number is out of order. With 7 stored, 6 is refused with 500,
                    // while 7 and 9 pass, as gaps are allowed. Before the first request nothing is
                    // stored and any valid number is accepted.
                    if (dialog->remoteSeqNo && *cseq < *dialog->remoteSeqNo) {
                        if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
                            s.message("Sip::Shared::requestHandler\nThe request's CSeq: %{} is less than the "
                                      "dialog's Remote SeqNo: %{}.\n\"...the request is out of order and MUST be "
                                      "rejected\nwith a 500 (Server Internal Error) response.\" -- RFC3261",
                                      *cseq, *dialog->remoteSeqNo);
                        }
                        answer(transactionId, *request, "500", "Server Internal Error", dialog);
                        return;
                    }
                    // Stored before the owner and its queue are looked at, so a request refused
                    // below with 481 or 503 has still advanced the number.
                    dialog->remoteSeqNo = *cseq;
                }
                // The table can hold an entry whose owner object is gone. The entry is still
                // passed along, because its presence is what turns the answer to a BYE into 200.
                if (!dialog->dialog) {
                    answerUnmatchedRequest(transactionId, std::move(request), dialog);
                    return;
                }
                // The owner's queue is bounded: a peer must not grow it without end.
                if (dialog->dialog->queuedRequestCount() >= Dialog::maxQueuedRequests &&
                    !(method == text("ACK"))) {
                    // The limit does not apply to an ACK, which cannot be turned away with a
                    // response and is passed on to the owner.
                    answer(transactionId, *request, "503", "Service Unavailable", dialog);
                    return;
                }
                dialog->dialog->writeServerRequest(transactionId, std::move(request));
                return;
            }
            // The lookup uses the Call-ID alone, because the full dialog id matched nothing in the
            // table yet.
            if (DialogCreationInfo* creation = _shared._requests.creationOfCall(id.callId.view())) {
                if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
                    s.message("Sip::Shared::requestHandler\nRace condition detected!\nReceived in-dialog request "
                              "before final response to the dialog establishing request.\nPostponing handling of "
                              "the current request until a final response arrives.");
                    s.add_field("Call-ID", creation->callId);
                }
                // Kept under its transaction id, which is needed to answer it later. Its CSeq has
                // not been checked at this point.
                creation->postponedRequests[transactionId] = std::move(request);
                return;
            }
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId)) {
                s.message("Sip::Shared::requestHandler\nThe request didn't match any existing dialog.");
                s.add_field("Dialog Id", id.toText());
                const krel::string ids = _shared._dialogs.idsText();
                s.add_field("Existing Dialog Ids", ids.empty() ? krel::string("(None)") : ids);
            }
            answerUnmatchedRequest(transactionId, std::move(request), nullptr);
            return;
        }
    }

    // Subscriptions are chosen by event package, not by method. Each path in this block returns,
    // so a SUBSCRIBE never gets as far as the method tables below.
    if (method == text("SUBSCRIBE")) {
        const text package = attribute(child(child(*request, "Headers"), "Event"), "package");
        const auto it = _subscribeRequestHandlers.find(std::string(package.data(), static_cast<std::size_t>(package.size())));
        // The table holds weak references: a package whose handler has gone away is treated like
        // one that was never registered, and gets 489.
        krel::shared_ptr<DialogRequestInfo> handler = it == _subscribeRequestHandlers.end()
                                                          ? krel::shared_ptr<DialogRequestInfo>()
                                                          : it->second.lock();
        if (!handler) {
            answer(transactionId, *request, "489", "Bad Event");
            return;
        }
        // The dialog is given its own copy of the request, since the original moves on to the
        // handler.
        krel::auto_ptr<Dialog> dialog =
            _shared._dialogs.createDialogFromRequest(krel::auto_ptr<tree>(new tree(*request)));
        if (!dialog) {
            answer(transactionId, *request, "400", "Bad request");
            return;
        }
        // The handler is not called from here but posted to its own source, and it receives the
        // dialog and the request as their new owner.
        handler->source.post(
            detail::make_posted_call(handler->handler, std::move(dialog), transactionId, std::move(request)));
        return;
    }

    const auto it = _dialogRequestHandlers.find(std::string(method.data(), static_cast<std::size_t>(method.size())));
    if (krel::shared_ptr<DialogRequestInfo> handler =
            it == _dialogRequestHandlers.end() ? krel::shared_ptr<DialogRequestInfo>() : it->second.lock()) {
        // Each incoming call holds a dialog and a call of the layer above: past the bound, a flood of
        // INVITEs is turned away before it costs either.
        if (method == text("INVITE") && _shared.incomingCallCount() >= _shared._incomingCallLimit) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION, _shared._correlationId)) {
                s.message("Sip::Shared::requestHandler\nToo many incoming calls; the INVITE is refused.");
                s.add_field("Limit", _shared._incomingCallLimit);
            }
            answer(transactionId, *request, "486", "Busy Here");
            return;
        }
        krel::auto_ptr<Dialog> dialog =
            _shared._dialogs.createDialogFromRequest(krel::auto_ptr<tree>(new tree(*request)));
        if (!dialog) {
            answer(transactionId, *request, "400", "Bad request");
            return;
        }
        // The mark goes on the table's entry, found by id, and has to be set while the dialog is
        // still held here, before it moves into the posted call.
        if (method == text("INVITE"))
            _shared._dialogs.findDialog(dialog->id())->incomingInvite = true;
        // Removed only after the dialog has taken its copy of the request, so the copy keeps the
        // attribute and the handler's request arrives without it.
        child_add(child_add(child_add(*request, "Headers"), "To"), "Params").attributes.remove("pelso-tag");
        handler->source.post(
            detail::make_posted_call(handler->handler, std::move(dialog), transactionId, std::move(request)));
        return;
    }
    // These handlers take the request without a dialog. CANCEL and OPTIONS can arrive here too,
    // even when they belong to a known call.
    if (krel::shared_ptr<ServerRequestInfo> handler = findServerRequestHandler(method)) {
        handler->source.post(detail::make_posted_call(handler->handler, transactionId, std::move(request)));
        return;
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _shared._correlationId))
        s.message("Sip::Shared::requestHandler\nIgnoring unrecognized or unmatched request.");
    if (method == text("ACK"))
        return;
    // Only a NOTIFY with no dialog id gets this far. It succeeds if a body callback took its
    // content; otherwise 415 tells the sender that the content was not understood.
    if (method == text("NOTIFY"))
        answer(transactionId, *request, bodyTaken ? text("200") : text("415"),
               bodyTaken ? text("OK") : text("Unsupported Media Type"));
    else
        answer(transactionId, *request, "501", "Not Implemented");
}

} // namespace Sip
