#include "Sip_IncomingCall.h"

#include <algorithm>
#include <optional>

#include "Sip_UserAgent.h"
#include "krel_incident.h"
#include "krel_location.h"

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

text branchOf(const tree& message) noexcept {
    return attribute(child(topVia(message), "Params"), "branch");
}

} // namespace

const char* IncomingCall::stateName(State state) noexcept {
    switch (state) {
    case State::New: return "New";
    case State::Cancelled: return "Cancelled";
    case State::Closed: return "Closed";
    }
    return "!!!";
}

IncomingCall::IncomingCall(UserAgent& userAgent, krel::shared_ptr<List> liveCalls, krel::auto_ptr<Dialog> dialog,
                           Shared::id_type requestId, krel::auto_ptr<tree> request)
    : _engine(userAgent.engine()),
      _liveCalls(std::move(liveCalls)),
      _dialog(std::move(dialog)),
      _requestId(requestId),
      _request(std::move(request)),
      _stateChanged(_engine.dispatcher()) {
    _engine.addRef();
    _engine.incrementActiveCallCount();
    StirVerification::fromRequest(_engine, _callerVerification, *_request);
    if (_liveCalls)
        _liveCalls->push_back(this);
}

IncomingCall::~IncomingCall() {
    close();
    _stateChanged.reset();
    if (_liveCalls)
        _liveCalls->erase(std::remove(_liveCalls->begin(), _liveCalls->end(), this), _liveCalls->end());
    _engine.decrementActiveCallCount();
    _engine.release();
}

void IncomingCall::notifyStateChanged(krel::auto_ptr<krel::message> notice) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _stateChanged.reset();
    if (notice)
        notice->stamp_origin(KREL_LOCATION);
    _stateChanged = std::move(notice);
}

void IncomingCall::setState(State next) {
    if (next == _state)
        return;
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _engine.correlationId())) {
        s.message("Sip::IncomingCall::setState");
        s.add_field("Request Id", _requestId);
        s.add_field("Old State", text(stateName(_state)));
        s.add_field("New State", text(stateName(next)));
    }
    _state = next;
    _stateChanged.post();
}

bool IncomingCall::writeResponse(text_ref code, text_ref phrase) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == State::Closed || _answered || !_dialog)
        return false;
    if (!code.empty() && code[0] >= '2')
        _answered = true;
    _dialog->writeServerResponse(_requestId, _engine.createServerResponse(*_request, code, phrase));
    return true;
}

bool IncomingCall::matchesCancel(const tree& cancel) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const std::optional<std::uint32_t> ours = cseqNumberOf(*_request);
    const std::optional<std::uint32_t> theirs = cseqNumberOf(cancel);
    if (!(callIdOf(cancel) == callIdOf(*_request)) || !(fromTagOf(cancel) == fromTagOf(*_request)) || !ours ||
        ours != theirs || !(branchOf(cancel) == branchOf(*_request)))
        return false;
    // A CANCEL that comes after the final answer changes nothing (RFC 3261 section 9.2).
    if (_state == State::New && !_answered) {
        _reason.fromMessage(cancel);
        setState(State::Cancelled);
        writeResponse("487", "Request Terminated");
    }
    return true;
}

void IncomingCall::close() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == State::Closed)
        return;
    if (!_answered)
        writeResponse("480", "Temporarily Unavailable");
    // Destroying the handle closes the dialog in the engine, which answers what the peer sent in it.
    _dialog.reset();
    setState(State::Closed);
}

} // namespace Sip
