#include "Sip_IncomingCall.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "krel_incident.h"
#include "krel_location.h"
#include "krel_random_fortuna.h"
#include "krel_sdp_writer.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

const tree& topVia(const tree& message) noexcept {
    const tree& list = child(child(message, "Headers"), "Via-List");
    const std::int32_t i = list.find_node_index("Via");
    return i >= 0 ? list.nodes[i] : tree::null_tree();
}

text callIdOf(const tree& message) noexcept {
    const tree& headers = child(message, "Headers");
    const std::int32_t at = headers.find_node_index("Call-ID");
    return at < 0 ? text() : headers.nodes[at].data.view();
}

text fromTagOf(const tree& message) noexcept {
    return attribute(child(child(child(message, "Headers"), "From"), "Params"), "tag");
}

std::optional<std::uint32_t> cseqNumberOf(const tree& message) noexcept {
    return parseUnsigned32(child(child(message, "Headers"), "CSeq").data.view());
}

bool isFinal(const tree& response) noexcept {
    const text code = attribute(response, "code");
    return code.empty() || code[0] != '1';
}

void appendHex(krel::string& out, std::uintptr_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    char buffer[2 * sizeof value];
    std::int32_t n = 0;
    do {
        buffer[n++] = digits[value & 15];
        value >>= 4;
    } while (value);
    while (n > 0)
        out.push_back(buffer[--n]);
}

void setSdpBody(tree& message, const krel::sdp::session_description& description) {
    tree& headers = child_add(message, "Headers");
    headers.remove_nodes("Content-Type");
    set_attribute(headers.add_node(shared_name("Content-Type")), "type", "application/sdp");
    const krel::string body = krel::sdp::to_string(description);
    child_add(message, "Body").data = krel::stable_array<char>(body.view());
}

} // namespace

const char* IncomingCall::stateName(State state) noexcept {
    switch (state) {
    case State::Offered: return "Offered";
    case State::Accepted: return "Accepted";
    case State::Rejected: return "Rejected";
    case State::Missed: return "Missed";
    case State::Ignored: return "Ignored";
    case State::Forwarded: return "Forwarded";
    case State::Unacceptable: return "Unacceptable";
    }
    return "!!!";
}

IncomingCall::IncomingCall(Shared& engine, krel::shared_ptr<List> liveCalls, krel::auto_ptr<Dialog> dialog,
                           Shared::id_type requestId, krel::auto_ptr<tree> request)
    : _engine(engine),
      _logContext(engine.correlationId()),
      _liveCalls(std::move(liveCalls)),
      _stateChanged(engine.dispatcher()),
      _talkRequested(engine.dispatcher()),
      _dialog(std::move(dialog)),
      _requestId(requestId),
      _request(std::move(request)) {
    _engine.addRef();
    _engine.incrementActiveCallCount();
    _logContext.append(text("SipIncomingCall["));
    appendHex(_logContext, reinterpret_cast<std::uintptr_t>(this));
    _logContext.push_back(']');
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::IncomingCall::IncomingCall\nINVITE received.");
        s.add_field("Request Id", _requestId);
        s.add_field("Call-ID", callIdOf(*_request));
    }
    StirVerification::fromRequest(_engine, _callerVerification, *_request);
    if (!child(*_request, "Body").data.empty() && !Call::readSessionDescription(_theirOffer, *_request, _engine)) {
        _theirOffer.reset();
        _state = State::Unacceptable;
    }
    if (_dialog)
        _dialogId = _dialog->id();
    if (_state == State::Unacceptable) {
        krel::auto_ptr<tree> response = Call::createResponse(_engine, "488", "Not Acceptable Here", *_request);
        Warning(text("Unable to parse the body. It is either a bug in our software or the body is not RFC 4566 "
                     "compliant."))
            .writeTo(*response);
        writeInviteResponse(std::move(response));
    } else {
        installRequestNotice();
    }
    if (_liveCalls)
        _liveCalls->push_back(this);
}

IncomingCall::~IncomingCall() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_target)
        _target->call = nullptr;
    // The caller must not ring on until its transaction times out.
    if (!_answered && _dialog)
        writeInviteResponse(Call::createResponse(_engine, "480", "Temporarily Unavailable", *_request));
    _stateChanged.reset();
    _talkRequested.reset();
    // Closing the dialog lets the engine answer what is still queued in it.
    _dialog.reset();
    if (_liveCalls)
        _liveCalls->erase(std::remove(_liveCalls->begin(), _liveCalls->end(), this), _liveCalls->end());
    if (_counted)
        _engine.decrementActiveCallCount();
    _engine.release();
}

// ---- notifications

void IncomingCall::notifyStateChanged(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChanged.reset();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _stateChanged = std::move(notice);
}

void IncomingCall::notifyTalkRequested(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _talkRequested.reset();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _talkRequested = std::move(notice);
}

void IncomingCall::setState(State next) {
    if (next == _state)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::IncomingCall::setState");
        s.add_field("Request Id", _requestId);
        s.add_field("Old State", text(stateName(_state)));
        s.add_field("New State", text(stateName(next)));
    }
    _state = next;
    _stateChanged.post(KREL_LOCATION);
}

// ---- responses

bool IncomingCall::writeInviteResponse(krel::auto_ptr<tree> response) {
    if (_answered || !_dialog) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
            s.message("Sip::IncomingCall::writeInviteResponse\nThe INVITE already had its final answer; nothing "
                      "is sent.");
            s.add_field("Code", attribute(*response, "code"));
        }
        return false;
    }
    if (isFinal(*response))
        _answered = true;
    _dialog->writeServerResponse(_requestId, std::move(response));
    return true;
}

void IncomingCall::writeResponse(Shared::id_type requestId, krel::auto_ptr<tree> response) {
    if (_dialog)
        _dialog->writeServerResponse(requestId, std::move(response));
    else
        _engine.writeServerResponse(requestId, std::move(response));
}

void IncomingCall::mergeHeaders(tree& response, const HeaderList& extraHeaders) {
    tree& headers = child_add(response, "Headers");
    for (const tree& extra : extraHeaders) {
        for (std::int32_t i = headers.nodes.size(); i-- > 0;)
            if (same_nocase(headers.nodes[i].name.view(), extra.name.view()))
                headers.remove_node(i);
    }
    for (const tree& extra : extraHeaders)
        headers.add_node(extra);
}

krel::auto_ptr<Call> IncomingCall::accept(const krel::sdp::session_description& answer, text_ref logPrefix,
                                          const HeaderList& extraHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_answered || !_dialog) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext))
            s.message("Sip::IncomingCall::accept\nThe INVITE already had its final answer; nothing is sent.");
        return {};
    }
    krel::auto_ptr<tree> response = Call::createResponse(_engine, "200", "OK", *_request);
    mergeHeaders(*response, extraHeaders);
    setSdpBody(*response, answer);
    setState(State::Accepted);
    writeInviteResponse(krel::auto_ptr<tree>(new tree(*response)));
    // The dialog is the call's from here on: a request notice posted for us must not serve it.
    _target->call = nullptr;
    _target.reset();
    _dialog->notifyServerRequest({});
    // The call counts itself among the engine's live calls from here on.
    _counted = false;
    _engine.decrementActiveCallCount();
    return krel::auto_ptr<Call>(
        new Call(std::move(_dialog), std::move(_theirOffer), *_request, std::move(response), logPrefix));
}

void IncomingCall::sendRinging() {
    KREL_ASSERT_SEQUENCE(_sequence);
    writeInviteResponse(Call::createResponse(_engine, "180", "Ringing", *_request));
}

void IncomingCall::sendSessionProgress(const krel::sdp::session_description& answer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::auto_ptr<tree> response = Call::createResponse(_engine, "183", "Session Progress", *_request);
    setSdpBody(*response, answer);
    writeInviteResponse(std::move(response));
}

void IncomingCall::reject(text_ref code, text_ref phrase, const Warning& warning, const HeaderList& extraHeaders) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::IncomingCall::reject");
        s.add_field("Code", code);
        s.add_field("Phrase", phrase);
        s.add_field("Warning Code", text(Warning::codeText(warning.code)));
        s.add_field("Warning Phrase", warning.phrase);
    }
    if (_answered || !_dialog) {
        (void)writeInviteResponse(Call::createResponse(_engine, code, phrase, *_request));
        return;
    }
    setState(State::Rejected);
    krel::auto_ptr<tree> response = Call::createResponse(_engine, code, phrase, *_request);
    mergeHeaders(*response, extraHeaders);
    warning.writeTo(*response);
    writeInviteResponse(std::move(response));
}

void IncomingCall::rejectBusy(const Warning& warning, const HeaderList& extraHeaders) {
    reject("486", "Busy Here", warning, extraHeaders);
}

void IncomingCall::rejectNotAcceptable(const Warning& warning) { reject("488", "Not Acceptable Here", warning); }

void IncomingCall::rejectTemporarilyUnavailable(const Warning& warning) {
    reject("480", "Temporarily Unavailable", warning);
}

void IncomingCall::redirect(const Uri& target) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::auto_ptr<tree> response = Call::createResponse(_engine, "302", "Moved Temporarily", *_request);
    if (_answered || !_dialog) {
        writeInviteResponse(std::move(response));
        return;
    }
    setState(State::Forwarded);
    Uri contact = target;
    if (contact.scheme.empty())
        contact.scheme = krel::stable_array<char>(_engine.sipScheme());
    if (contact.host.empty()) {
        contact.host = krel::stable_array<char>(_engine.settings().Domain.view());
        contact.port = krel::stable_array<char>(_engine.settings().Optional_.DomainPort.view());
    }
    tree& headers = child_add(*response, "Headers");
    headers.remove_nodes("Contact-List");
    contact.writeNameAddr(headers.add_node(shared_name("Contact-List")).add_node(shared_name("Contact")),
                          _engine.sipScheme());
    writeInviteResponse(std::move(response));
}

void IncomingCall::ignore() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_answered || !_dialog)
        return;
    _dialog->cancelServerRequest(_requestId);
    // Nothing may answer the dropped INVITE any more, not even the 480 of destruction.
    _answered = true;
    setState(State::Ignored);
}

// ---- CANCEL

bool IncomingCall::serverRequestCANCEL(const tree& cancel) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const tree& theirs = topVia(cancel);
    const tree& ours = topVia(*_request);
    const std::optional<std::uint32_t> ourCSeq = cseqNumberOf(*_request);
    // The branch is compared exactly: RFC 3261 section 17.2.3 matches it as an opaque token.
    if (!(attribute(child(theirs, "Params"), "branch") == attribute(child(ours, "Params"), "branch")) ||
        !(attribute(theirs, "host") == attribute(ours, "host")) ||
        !(attribute(theirs, "port") == attribute(ours, "port")) || !(callIdOf(cancel) == callIdOf(*_request)) ||
        !(fromTagOf(cancel) == fromTagOf(*_request)) || !ourCSeq || ourCSeq != cseqNumberOf(cancel))
        return false;
    // A CANCEL that comes after the decision changes nothing (RFC 3261 section 9.2).
    if (_state != State::Offered || _answered)
        return true;
    _reason.fromMessage(cancel);
    setState(State::Missed);
    writeInviteResponse(Call::createResponse(_engine, "487", "Request Terminated", *_request));
    return true;
}

// ---- requests in the pending dialog

void IncomingCall::installRequestNotice() {
    if (!_target) {
        _target = krel::make_shared<Target>();
        _target->call = this;
    }
    _dialog->notifyServerRequest(krel::make_message([target = _target] {
        if (target->call)
            target->call->serverRequestHandler();
    }));
}

void IncomingCall::serverRequestHandler() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_dialog || _dialog->queuedRequestCount() == 0)
        return;
    auto [requestId, request] = _dialog->readServerRequest();
    installRequestNotice();
    const text method = attribute(*request, "method");
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logContext)) {
        s.message("Sip::IncomingCall::serverRequestHandler");
        s.add_field("Request Id", requestId);
        s.add_field("Method", method);
    }
    if (method == text("BYE")) {
        if (_state == State::Offered && !_answered) {
            _reason.fromMessage(*request);
            setState(State::Missed);
            writeInviteResponse(Call::createResponse(_engine, "487", "Request Terminated", *_request));
        }
        writeResponse(requestId, Call::createResponse(_engine, "200", "OK", *request));
    } else if (method == text("INVITE")) {
        // The caller may try again shortly, once the decision is made (RFC 3261 section 14.2).
        std::int32_t seconds = 1;
        {
            auto& shared = krel::random::uniform::shared_generator();
            krel::scoped_lock lock(shared.lock);
            seconds += static_cast<std::int32_t>(shared.value(8));
        }
        writeResponse(requestId, _engine.createServerResponse500WithRetryAfter(*request, seconds));
    } else if (method == text("NOTIFY")) {
        const text package = attribute(child(child(*request, "Headers"), "Event"), "package");
        if (same_nocase(package, "talk") && _engine.settings().Optional_.EnableRemoteControlViaNotify) {
            writeResponse(requestId, Call::createResponse(_engine, "200", "OK", *request));
            if (_state == State::Offered)
                _talkRequested.post(KREL_LOCATION);
        } else {
            writeResponse(requestId, Call::createResponse(_engine, "489", "Bad Event", *request));
        }
    } else if (method == text("ACK")) {
        // An ACK takes no answer; the one for our final failure response ends in the transaction.
    } else {
        writeResponse(requestId, Call::createResponse(_engine, "501", "Not Implemented", *request));
    }
}

// ---- accessors

const tree* IncomingCall::findSipHeader(text_ref name) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const tree& headers = child(*_request, "Headers");
    const std::int32_t at = headers.find_node_index(name);
    return at < 0 ? nullptr : &headers.nodes[at];
}

Call::RemoteIdentities IncomingCall::remoteIdentities() {
    KREL_ASSERT_SEQUENCE(_sequence);
    Call::RemoteIdentities identities;
    identities.fromRequestFrom(*_request, _engine.sipScheme());
    return identities;
}

Uri IncomingCall::remoteContact() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _engine.getRemoteContactForIncomingCall(*_request);
}

Call::ReplacesKey IncomingCall::replacesKey() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const tree& replaces = child(child(*_request, "Headers"), "Replaces");
    const tree& params = child(replaces, "Params");
    if (!has_attribute(replaces, "call-id") || !has_attribute(params, "to-tag") || !has_attribute(params, "from-tag"))
        return {};
    Call::ReplacesKey key;
    key.callId = krel::string(attribute(replaces, "call-id"));
    key.toTag = krel::string(attribute(params, "to-tag"));
    key.fromTag = krel::string(attribute(params, "from-tag"));
    return key;
}

bool IncomingCall::replacesMatch(const Call::ReplacesKey& key) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_dialog)
        return false;
    const DialogId& id = _dialog->id();
    return id.callId.view() == key.callId.view() && id.localTag.view() == key.toTag.view() &&
           id.remoteTag.view() == key.fromTag.view();
}

} // namespace Sip
