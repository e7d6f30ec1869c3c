#include "Sip_Call.h"

#include <optional>

#include "krel_incident.h"
#include "krel_net_socket_error.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip/sip_writer.h"

namespace Sip {

namespace {

constexpr std::int32_t noRetryLimit = 2147483647;

bool isProvisional(const tree& response) noexcept {
    const text_ref code = attribute(response, "code");
    return !code.empty() && code[0] == '1';
}

bool hasBody(const tree& message) noexcept { return !child(message, "Body").data.empty(); }

// Whether the request carries the CSeq number of the INVITE that the response answers.
bool isCopyOf(const tree& request, const tree& response) noexcept {
    const std::optional<std::uint32_t> answered = parseUnsigned32(child(child(response, "Headers"), "CSeq").data.view());
    return answered && parseUnsigned32(child(child(request, "Headers"), "CSeq").data.view()) == answered;
}

// Milliseconds of the monotonic clock through the process's clock source, so that a test's fake clock
// moves the re-INVITE retry window with the rest of its time.
std::int64_t monotonicMs() noexcept { return krel::time::performance_counter() / 1'000'000; }

// 1 to 9 seconds: spread out so that two agents refused at the same moment do not retry together.
std::int32_t randomRetryAfterSeconds() {
    krel::random::uniform::generator::shared_ref generator;
    return 1 + static_cast<std::int32_t>((*generator)(8));
}

} // namespace

// ---- offers of our side

void Call::makeOffer(const krel::sdp::session_description& offer, krel::auto_ptr<krel::message> completion) {
    trace("Sip::Call::makeOffer");
    privateMakeOffer(offer, std::move(completion));
}

void Call::privateMakeOffer(krel::sdp::session_description offer, krel::auto_ptr<krel::message> completion) {
    trace("Sip::Call::privateMakeOffer");
    _invite.retryKind = 0;
    _invite.retryLimitMs = noRetryLimit;
    _invite.retryAfterResends = 0;
    disableSdesIfNecessary(*_engine, offer);

    // The completion is in place before anything is sent, so that whatever answers the offer finds it.
    if (completion) {
        completion->stamp_origin(krel::location::current());
        _invite.ourOfferCompleted = std::move(completion);
    }

    if (_invite.state == InviteState::BeingForcedToOffer) {
        if (!_invite.heldRequest)
            return;
        _invite.pending2xx = createResponse(*_engine, "200", "OK", *_invite.heldRequest);
        writeSessionDescriptionBody(*_invite.pending2xx, offer);
        addRemoteControlHoldCallInfo(*_invite.pending2xx, offer);
        addSessionPersistenceCallInfo(*_invite.pending2xx);
        if (_dialog)
            _dialog->writeServerResponse(_invite.heldRequestId,
                                         krel::auto_ptr<tree>(new tree(*_invite.pending2xx)));
        _invite.heldRequest.reset();
        _invite.heldRequestId = 0;
        respStartRetransmission();
        _invite.state = InviteState::Offering;
        return;
    }

    krel::auto_ptr<tree> request = newRequest("INVITE");
    if (!request)
        return;
    writeSessionDescriptionBody(*request, offer);
    addRemoteControlHoldCallInfo(*request, offer);
    addSessionPersistenceCallInfo(*request);
    if (_invite.state == InviteState::BeingOffered) {
        // Their INVITE's 2xx still waits for its ACK: a second INVITE transaction now would cross it
        // (RFC 3261 section 14.1). The ACK sends this one.
        _invite.deferredReinvite = std::move(request);
        return;
    }
    sendReinvite(std::move(request));
}

void Call::sendReinvite(krel::auto_ptr<tree> request) {
    trace("Sip::Call::sendReinvite");
    _invite.reinvite.reset();
    if (_dialog)
        _invite.reinvite = _dialog->writeClientRequest(std::move(request),
                                                       Shared::ResponseHandler(this, &Call::reinviteResponseHandler),
                                                       Shared::ErrorHandler(this, &Call::reinviteErrorHandler));
    _invite.state = InviteState::Offering;
}

std::pair<std::int32_t, std::int32_t> Call::consumeReinviteRetryRequest() {
    trace("Sip::Call::consumeReinviteRetryRequest");
    const std::pair<std::int32_t, std::int32_t> out{_invite.retryKind, _invite.retryLimitMs};
    _invite.retryKind = 0;
    _invite.retryLimitMs = noRetryLimit;
    return out;
}

void Call::reinviteResponseHandler(krel::auto_ptr<tree> request, krel::auto_ptr<tree> response) {
    trace("Sip::Call::reinviteResponseHandler");
    if (!response)
        return;
    saveHeaders(child(*response, "Headers"));
    if (isProvisional(*response))
        return;

    _invite.reinvite.reset();
    _invite.resetRetry();
    const text_ref code = attribute(*response, "code");
    _statusLine.code = krel::string(code);
    _statusLine.phrase = krel::string(attribute(*response, "phrase"));

    // A server that keeps answering "Retry-After: 0" would otherwise hold us in an INVITE loop: after a
    // few resends the offer ends like any other refused one.
    if (code == text_ref("500") && request && _invite.retryAfterResends < retryAfterResendLimit) {
        const std::optional<std::int32_t> seconds = readRetryAfter(*response);
        if (seconds && *seconds >= 0 && *seconds < 31) {
            ++_invite.retryAfterResends;
            _invite.retrySource.post_delayed(
                detail::make_posted_call(RequestCallback(this, &Call::sendReinvite), std::move(request)),
                *seconds * 1000);
            return;
        }
    }

    const bool success = !code.empty() && code[0] == '2';
    krel::auto_ptr<MessageSessionDescription> answer;
    if (success && readSessionDescription(answer, *response, *_engine))
        _invite.theirAnswer = std::move(answer);
    else
        _invite.theirAnswer.reset();

    if (code == text_ref("481")) {
        krel::string text;
        write_message(text, *response, false);
        fail(Error::make(Error::ourOfferRejected), maskedText(text));
        return;
    }

    // Every 2xx is acknowledged, whatever became of the offer meanwhile: an unacknowledged 2xx is
    // retransmitted by the peer and then ends the dialog (RFC 3261 section 13.3.1.4).
    if (success && _dialog && request) {
        krel::auto_ptr<tree> ack = _dialog->createACK(*request, *response);
        if (ack)
            _dialog->writeACK(std::move(response), std::move(ack));
    }
    if (_invite.state == InviteState::Offering) {
        _invite.state = InviteState::Idle;
        if (code == text_ref("491"))
            _invite.retryKind = 1;
        _invite.ourOfferCompleted.post();
    }
}

void Call::reinviteErrorHandler(krel::shared_ptr<const krel::error_stack> errors) {
    trace("Sip::Call::reinviteErrorHandler");
    _invite.reinvite.reset();
    const std::int64_t now = monotonicMs();
    if (_invite.firstFailureMs == 0)
        _invite.firstFailureMs = now;
    const std::int64_t elapsed = now - _invite.firstFailureMs;
    const std::int32_t window = _engine->settings().Optional_.ReinviteRetryMaxTimeToWaitForWorkingNetwork;

    bool transient = false;
    if (errors) {
        for (const krel::error_value& e :
             {sip_error::make(sip_error::transaction_timed_out), sip_error::make(sip_error::transport_dead_channel),
              sip_error::make(sip_error::transport_disconnected),
              sip_error::make(sip_error::transport_failback_attempt),
              krel::error_value(krel::network::socket_error::host_name_not_found, krel::network::socket_error::domain()),
              krel::error_value(krel::network::socket_error::cannot_connect, krel::network::socket_error::domain())})
            if (errors->contains(e)) {
                transient = true;
                break;
            }
    }

    if (transient && _state == State::Established && _invite.state == InviteState::Offering &&
        _invite.ourOfferCompleted.holds() && elapsed < window) {
        ++_invite.attempts;
        _invite.retryKind = 2;
        _invite.retryLimitMs = static_cast<std::int32_t>(window - elapsed);
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
            s.message("Sip::Call::reinviteErrorHandler\nRetrying failed re-INVITE after transient transport error.");
            s.add_field("Attempt", _invite.attempts);
            s.add_formatted_field("Time Since First Failure", "%{} ms", elapsed);
            s.add_field("Error", *errors);
        }
        _invite.theirAnswer.reset();
        _invite.state = InviteState::Idle;
        _invite.ourOfferCompleted.post();
        return;
    }
    if (errors)
        fail(*errors);
    else
        fail(sip_error::make(sip_error::general), "The re-INVITE failed.");
}

// ---- requests inside the dialog

void Call::serverRequestHandler() {
    trace("Sip::Call::serverRequestHandler");
    if (!_dialog)
        return;
    Dialog& dialog = *_dialog;
    const bool waiting = dialog.queuedRequestCount() > 0;
    std::pair<id_type, krel::auto_ptr<tree>> next;
    if (waiting)
        next = dialog.readServerRequest();
    dialog.notifyServerRequest(krel::make_message([this] { serverRequestHandler(); }));
    if (!waiting || !next.second)
        return;

    const id_type requestId = next.first;
    krel::auto_ptr<tree> request = std::move(next.second);
    const text_ref method = attribute(*request, "method");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::Call::serverRequestHandler");
        s.add_field("Request Id", requestId);
        s.add_field("Method", method);
        krel::string summary;
        if (format_trace(summary, trace_direction::received, *request))
            s.details(summary);
    }
    saveHeaders(child(*request, "Headers"));

    if (method == text_ref("BYE"))
        serverRequestBYE(requestId, std::move(request));
    else if (method == text_ref("ACK"))
        serverRequestACK(requestId, std::move(request));
    else if (method == text_ref("INVITE"))
        serverRequestINVITE(requestId, std::move(request));
    else if (method == text_ref("UPDATE"))
        serverRequestUPDATE(requestId, std::move(request));
    else if (method == text_ref("INFO"))
        serverRequestINFO(requestId, std::move(request));
    else if (method == text_ref("NOTIFY"))
        serverRequestNOTIFY(requestId, std::move(request));
    else if (method == text_ref("REFER"))
        serverRequestREFER(requestId, std::move(request));
    else
        answerRequest(requestId, *request, "501", "Not Implemented");
}

void Call::answerRequest(id_type requestId, const tree& request, text_ref code, text_ref phrase) {
    trace("Sip::Call::answerRequest");
    krel::auto_ptr<tree> response = createResponse(*_engine, code, phrase, request);
    if (code == text_ref("415"))
        child_add(child_add(*response, "Headers"), "Accept").data = krel::stable_array<char>("application/sdp");
    if (_dialog)
        _dialog->writeServerResponse(requestId, std::move(response));
}

void Call::answerWithRetryAfter(id_type requestId, const tree& request) {
    trace("Sip::Call::answerWithRetryAfter");
    krel::auto_ptr<tree> response = _engine->createServerResponse500WithRetryAfter(request, randomRetryAfterSeconds());
    if (_dialog)
        _dialog->writeServerResponse(requestId, std::move(response));
}

void Call::holdTheirOffer(id_type requestId, krel::auto_ptr<tree> request) {
    trace("Sip::Call::holdTheirOffer");
    _invite.state = _invite.theirOffer ? InviteState::BeingOffered : InviteState::BeingForcedToOffer;
    _invite.heldRequest = std::move(request);
    _invite.heldRequestId = requestId;
    _invite.theirOfferChanged.post();
}

void Call::serverRequestINVITE(id_type requestId, krel::auto_ptr<tree> request) {
    trace("Sip::Call::serverRequestINVITE");
    serveTheirOffer(requestId, std::move(request), true);
}

void Call::serverRequestUPDATE(id_type requestId, krel::auto_ptr<tree> request) {
    trace("Sip::Call::serverRequestUPDATE");
    // An UPDATE without a body only refreshes the dialog (RFC 3311 section 5.2): no offer to hold.
    if (!hasBody(*request)) {
        answerRequest(requestId, *request, "200", "OK");
        refreshRemoteIdentities(*request);
        return;
    }
    serveTheirOffer(requestId, std::move(request), false);
}

void Call::serveTheirOffer(id_type requestId, krel::auto_ptr<tree> request, bool invite) {
    trace("Sip::Call::serveTheirOffer");
    switch (_invite.state) {
    case InviteState::Idle:
        // Only an INVITE comes here without a body: it asks for our offer.
        if (!hasBody(*request)) {
            _invite.theirOffer.reset();
        } else if (!readSessionDescription(_invite.theirOffer, *request, *_engine)) {
            answerRequest(requestId, *request, "415", "Unsupported Media Type");
            return;
        }
        holdTheirOffer(requestId, std::move(request));
        return;
    case InviteState::Offering:
    case InviteState::ForcingTheirOffer:
        answerRequest(requestId, *request, "491", "Request Pending");
        return;
    case InviteState::BeingOffered:
    case InviteState::BeingForcedToOffer:
        // Over UDP the peer retransmits its INVITE until our 2xx is acknowledged; answering each copy
        // would only add to the crossing. A copy has the CSeq of the INVITE our 2xx answers; any other
        // INVITE is a new transaction that must end, as must everything on a reliable transport, which
        // never repeats: they get the 500.
        if (invite && _invite.pending2xx && attribute(*request, "transport") == text_ref("udp") &&
            isCopyOf(*request, *_invite.pending2xx)) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
                s.message("Sip::Call::serverRequestINVITE\nIgnoring unexpected re-INVITE message.");
                s.add_field("Reason", text_ref("We didn't receive ACK message for the previous INVITE yet."));
            }
            if (_dialog)
                _dialog->cancelServerRequest(requestId);
            return;
        }
        answerWithRetryAfter(requestId, *request);
        return;
    }
    answerRequest(requestId, *request, "500", "Server Internal Error");
}

// ---- offers of the peer

void Call::acceptTheirOffer(const krel::sdp::session_description& answer) {
    trace("Sip::Call::acceptTheirOffer");
    privateAcceptTheirOffer(answer);
}

void Call::privateAcceptTheirOffer(krel::sdp::session_description answer) {
    trace("Sip::Call::privateAcceptTheirOffer");
    // Their re-INVITE had no offer, so what the layer above hands over is ours: it goes in the 200
    // and the ACK brings their answer, as with `makeOffer`.
    if (_invite.state == InviteState::BeingForcedToOffer) {
        privateMakeOffer(std::move(answer), {});
        return;
    }
    disableSdesIfNecessary(*_engine, answer);

    if (_invite.heldRequest) {
        krel::auto_ptr<tree> request = std::move(_invite.heldRequest);
        const id_type requestId = _invite.heldRequestId;
        _invite.heldRequestId = 0;
        krel::auto_ptr<tree> response = createResponse(*_engine, "200", "OK", *request);
        writeSessionDescriptionBody(*response, answer);
        const bool update = attribute(*request, "method") == text_ref("UPDATE");
        if (update) {
            if (_dialog)
                _dialog->writeServerResponse(requestId, std::move(response));
        } else {
            if (_dialog)
                _dialog->writeServerResponse(requestId, krel::auto_ptr<tree>(new tree(*response)));
            _invite.pending2xx = std::move(response);
        }
        refreshRemoteIdentities(*request);
        if (update)
            _invite.state = InviteState::Idle;
        else
            respStartRetransmission();
        return;
    }

    // Their offer came in the 2xx of our offerless INVITE: our answer travels in its ACK.
    if (!_invite.heldAck)
        return;
    _invite.state = InviteState::Idle;
    writeSessionDescriptionBody(*_invite.heldAck, answer);
    if (_dialog)
        _dialog->writeACK(std::move(_invite.held2xx), std::move(_invite.heldAck));
    _invite.held2xx.reset();
    _invite.heldAck.reset();
    if (_state == State::Trying || _state == State::Ringing) {
        setState(State::Established);
        if (_origin && _origin->call && _origin->call->call)
            _origin->call->call->terminate();
    }
}

void Call::rejectTheirOffer() {
    trace("Sip::Call::rejectTheirOffer");
    rejectTheirOffer("488", "Not Acceptable Here");
}

void Call::rejectTheirOffer(text_ref code, text_ref phrase) {
    trace("Sip::Call::rejectTheirOffer");
    _invite.state = InviteState::Idle;
    if (_invite.heldRequest) {
        krel::auto_ptr<tree> request = std::move(_invite.heldRequest);
        const id_type requestId = _invite.heldRequestId;
        _invite.heldRequestId = 0;
        answerRequest(requestId, *request, code, phrase);
    } else if (_invite.heldAck) {
        // The 2xx of our offerless INVITE must still be acknowledged; the ACK goes without a body.
        if (_dialog)
            _dialog->writeACK(std::move(_invite.held2xx), std::move(_invite.heldAck));
        _invite.held2xx.reset();
        _invite.heldAck.reset();
    }
    if (_state == State::Trying || _state == State::Ringing)
        fail(sip_error::make(sip_error::general), "The remote party's offer was rejected.");
}

} // namespace Sip
