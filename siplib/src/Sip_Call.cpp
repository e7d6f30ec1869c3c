#include "Sip_Call.h"

namespace Sip {

// ---- names

const char* Call::stateName(State state) noexcept {
    switch (state) {
    case State::Trying: return "Trying";
    case State::Ringing: return "Ringing";
    case State::Established: return "Established";
    case State::Terminated: return "Terminated";
    case State::Unauthorized: return "Unauthorized";
    case State::CalledPartyBusy: return "CalledPartyBusy";
    case State::RedirectedToAlternativeService: return "RedirectedToAlternativeService";
    case State::Error: return "Error";
    }
    return "!!!";
}

const char* Call::inviteStateName(InviteState state) noexcept {
    switch (state) {
    case InviteState::Idle: return "Idle";
    case InviteState::Offering: return "Offering";
    case InviteState::ForcingTheirOffer: return "ForcingTheirOffer";
    case InviteState::BeingOffered: return "BeingOffered";
    case InviteState::BeingForcedToOffer: return "BeingForcedToOffer";
    }
    return "!!!";
}

krel::array_const_ref<char> Call::Error::Domain::name() const noexcept { return "SIP-CALL"; }

void Call::Error::Domain::code_text(krel::string& out, std::int32_t code) const {
    out.append(code == ourOfferRejected ? krel::array_const_ref<char>("Our Offer Rejected")
                                        : krel::array_const_ref<char>("!!!"));
}

const krel::error_domain& Call::Error::domain() noexcept {
    static const Domain instance;
    return instance;
}

// ---- the trace ring

void Call::TraceRing::record(const char* name) noexcept {
    slots[next] = name;
    next = (next + 1) % capacity;
    if (count < capacity)
        ++count;
}

const char* Call::TraceRing::at(std::int32_t i) const noexcept {
    return slots[(next - count + i + capacity) % capacity];
}

void Call::Invite::resetRetry() noexcept {
    retryKind = 0;
    retryLimitMs = 2147483647;
    firstFailureMs = 0;
    attempts = 0;
}

Call::LiveCallReference::LiveCallReference(Shared& e) : engine(&e) {
    engine->addRef();
    engine->incrementActiveCallCount();
}

Call::LiveCallReference::~LiveCallReference() {
    engine->decrementActiveCallCount();
    engine->release();
}

// ---- construction and destruction (skeleton: filled in with the call model)

Call::Call(Shared& engine, krel::auto_ptr<Parameters> parameters, text_ref logPrefix,
           std::optional<TransferContext> origin)
    : _engineReference(engine),
      _engine(&engine),
      _logContext(logPrefix),
      _stateChanged(engine.dispatcher()),
      _remoteControlHoldRequest(engine.dispatcher()),
      _remoteControlUnholdRequest(engine.dispatcher()),
      _parameters(std::move(parameters)),
      _origin(std::move(origin)),
      _invite(engine.dispatcher()),
      _transfer(engine.dispatcher()),
      _infoSource(engine.dispatcher()),
      _notifySource(engine.dispatcher()),
      _remoteContactChanged(engine.dispatcher()),
      _liveCall(engine),
      _source(engine.dispatcher()) {}

Call::~Call() {
    if (_link)
        _link->call = nullptr;
}

void Call::destroyWithWarning(krel::auto_ptr<Call> call, const Warning& warning) {
    call->_warning = warning;
    call.reset();
}

void Call::destroyWithoutBye(krel::auto_ptr<Call> call) { call.reset(); }

void Call::setReason(const Reason& reason) { _reason = reason; }
void Call::setWarning(const Warning& warning) { _warning = warning; }

// ---- accessors

Call::State Call::state() { return _state; }
const krel::error_stack& Call::error() { return _error; }
const Call::StatusLine& Call::inviteResponseStatusLine() { return _statusLine; }
Call::InviteState Call::inviteState() { return _invite.state; }
bool Call::canWriteINFO() { return _state == State::Established; }
bool Call::canMakeOffer() { return false; }
const DialogId& Call::dialogId() { return _dialogId; }
Dialog* Call::dialog() { return _dialog.get(); }
const tree& Call::sipHeaders() { return _savedHeaders; }
const tree* Call::findSipHeader(text_ref) { return nullptr; }
const krel::sdp::session_description* Call::theirOffer() { return nullptr; }
const krel::sdp::session_description* Call::theirAnswer() { return nullptr; }
const Call::RemoteIdentities& Call::remoteIdentities() { return _remoteIdentities; }
const Uri& Call::remoteContact() { return _remoteContact; }
Call::LinkRef Call::link() { return _link; }

// ---- observers

void Call::notifyStateChanged(krel::auto_ptr<krel::message>) {}
void Call::cancelStateChanged() {}
void Call::notifyTheirOfferChanged(krel::auto_ptr<krel::message>) {}
void Call::cancelTheirOfferChanged() {}
void Call::notifyRemoteContactChanged(krel::auto_ptr<krel::message>) {}
void Call::cancelRemoteContactChanged() {}

// ---- internal operations

void Call::registerNetworkObserver() {}
void Call::setState(State) {}
void Call::enteredState() {}
void Call::fail(const krel::error_stack&) {}
void Call::fail(const krel::error_value&, text_ref, const krel::location&) {}
void Call::saveHeaders(const tree&) {}
void Call::createDialog() {}
krel::auto_ptr<tree> Call::newRequest(text_ref) { return {}; }
void Call::adoptDialog(krel::auto_ptr<Dialog>) {}
void Call::releaseDialog() {}
krel::string Call::maskedText(text_ref) { return {}; }
void Call::terminate() {}

} // namespace Sip
