/*
 * Drives one call between a signalling layer, reached through the signalling... hooks, and an RTP
 * session that does the offer/answer work. Descriptions from the other side are passed into the
 * session; each change of the session's state comes back through rtpStateChanged, which sends our
 * offer or answer out or ends the call. The session may be replaced during the call and is gone
 * after terminate, so what must outlive it (energy periods, desired media, the SDK's messages, our
 * last offer) is kept in the call. State changes go through setState, which posts the SDK's
 * message, and the methods that assert _sequence must run on that one sequence.
 */
#include "Diriziv_BasicCall.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Diriziv::Private {

namespace {

using Session = Rtp::Session;
using RtpState = Rtp::Session::State;

// The constructor calls this on its parameter for some members and on *_session for others.
// Members initialise in the order the class declares them, so one that reads the parameter must
// stay declared before _session, which empties it, and one that reads *_session after it.
krel::shared_ptr<krel::message::dispatcher> dispatcherOf(const Session& session) {
    return session.shared().context()->dispatcher();
}

// Our offer is copied because the session's own description can change later, while an answer has
// to be applied against the offer it answers.
std::unique_ptr<krel::sdp::session_description> copyOf(const krel::sdp::session_description& d) {
    return std::make_unique<krel::sdp::session_description>(d);
}

} // namespace

// ---- names

const char* BasicCall::stateName(State state) noexcept {
    switch (state) {
    case State::IncomingActive:
        return "IncomingActive";
    case State::IncomingActiveStartingEarlySession:
        return "IncomingActiveStartingEarlySession";
    case State::IncomingActiveWithEarlySession:
        return "IncomingActiveWithEarlySession";
    case State::IncomingRejected:
        return "IncomingRejected";
    case State::IncomingMissed:
        return "IncomingMissed";
    case State::IncomingIgnored:
        return "IncomingIgnored";
    case State::IncomingForwarded:
        return "IncomingForwarded";
    case State::IncomingReplacedAnotherCall:
        return "IncomingReplacedAnotherCall";
    case State::Trying:
        return "Trying";
    case State::Ringing:
        return "Ringing";
    case State::Established:
        return "Established";
    case State::Terminated:
        return "Terminated";
    case State::Unauthorized:
        return "Unauthorized";
    case State::CalledPartyBusy:
        return "CalledPartyBusy";
    case State::RedirectedToAlternativeService:
        return "RedirectedToAlternativeService";
    case State::Error:
        return "Error";
    }
    // Reached only by a value that is no listed enumerator; the switch has no default, so a
    // compiler can warn when a new state is not named here.
    return "!!!";
}

// Tests the enumerators' numbers, so inserting or reordering a state changes the result without an
// error. Counted from 0 in the order of stateName, 3 to 7 run from IncomingRejected to
// IncomingReplacedAnotherCall and 11 to 15 from Terminated to Error; 0 to 2 and 8 to 10 are the
// states of a call still going on.
bool BasicCall::isFinal(State state) noexcept {
    const auto v = static_cast<std::int32_t>(state);
    return (v >= 3 && v <= 7) || (v >= 11 && v <= 15);
}

const char* BasicCall::terminationReasonText(TerminationReason reason) noexcept {
    switch (reason) {
    case TerminationReason::Terminated:
        return "Terminated.";
    case TerminationReason::Unauthorized:
        return "Unauthorized.";
    case TerminationReason::CalledPartyBusy:
        return "Called party busy.";
    case TerminationReason::RedirectedToAlternativeService:
        return "Redirected to alternative service.";
    case TerminationReason::IncomingRejected:
        return "Incoming call rejected.";
    case TerminationReason::IncomingMissed:
        return "Incoming call missed.";
    case TerminationReason::IncomingIgnored:
        return "Incoming call ignored.";
    case TerminationReason::IncomingForwarded:
        return "Incoming call forwarded.";
    case TerminationReason::IncomingReplacedAnotherCall:
        return "Incoming call replaced another call.";
    case TerminationReason::ReplacedByAnotherCall:
        return "Replaced by another call.";
    case TerminationReason::SignalingError:
        return "Signaling error.";
    case TerminationReason::LogicError:
        return "Logic error.";
    case TerminationReason::RtpError:
        return "RTP error.";
    case TerminationReason::BadRtpState:
        return "Bad RTP state.";
    case TerminationReason::RtpStartFailed:
        return "RTP start failed.";
    case TerminationReason::RtpUpdateFailed:
        return "RTP update failed.";
    }
    return "!!!";
}

// ---- construction

BasicCall::BasicCall(std::unique_ptr<Rtp::Session> session, krel::string logTag)
    : _sessionNumber(session->number()), _logTag(std::move(logTag)),
      _state(session->direction() == Rtp::Direction::Outgoing ? State::Trying : State::IncomingActive),
      _desiredMedia(session->pendingDesiredMedia()), _stateChanged(dispatcherOf(*session)),
      _holdChanged(dispatcherOf(*session)), _session(std::move(session)),
      _channel(*this, dispatcherOf(*_session), _logTag.view()), _messages(dispatcherOf(*_session)) {}

BasicCall::~BasicCall() {
    // Out of the conference while the session is still here, so that it leaves the mixing too.
    CallGroup::leave(*this);
    // Nothing this call or its session queued may run into a half-destroyed object; the members then
    // go from the last up (channel, offer, session, holders).
    _messages.cancel_all();
    _stateChanged.reset();
    _holdChanged.reset();
}

// ---- logging

SignallingChannel::StateFields BasicCall::stateFields() const {
    // The scratch string is a member because the returned CallState is only a view of it: the next
    // stateFields call overwrites the text, so the fields must be used before that.
    _signallingStateScratch.clear();
    signallingStateName(_signallingStateScratch);
    return {krel::string_ref(stateName(_state)),
            krel::string_ref(_session ? Session::stateName(_session->state()) : "nullptr"),
            _signallingStateScratch.view()};
}

void BasicCall::addStateFields(krel::incident::custom& statement) const {
    const SignallingChannel::StateFields fields = stateFields();
    statement.add_field("State", fields.State);
    statement.add_field("Rtp State", fields.RtpState);
    statement.add_field("Call State", fields.CallState);
}

// ---- state and termination

void BasicCall::setState(State next) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Setting the current state again is silent, so the SDK gets no message without a change. No
    // transition is refused here; the callers check what may follow what.
    if (next == _state)
        return;
    // Logged before the assignment, so that "State" still shows the state being left.
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag.view())) {
        s.message("Diriziv::Private::BasicCall::setState");
        addStateFields(s);
        s.add_field("Next State", krel::string_ref(stateName(next)));
    }
    // Assigned before the post, so that whoever handles the message reads the new state.
    _state = next;
    _stateChanged.post();
}

void BasicCall::setError(krel::error_stack errors) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The first error wins: once in Error, later ones are dropped, so follow-up failures do not
    // hide the cause. The errors are stored before setState, which announces them.
    if (_state == State::Error)
        return;
    _errors = std::move(errors);
    setState(State::Error);
}

void BasicCall::setError(krel::error_value error, const krel::location& where, krel::string_ref message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == State::Error)
        return;
    // Adds to whatever is already on the stack, whereas the other overload replaces it.
    _errors.push(error, where, message);
    setState(State::Error);
}

// Ends the call in a fixed order: the final state with its errors, then the signalling, then the
// session, then the channel. _session is null afterwards, so a caller must return or test it again
// before using it.
void BasicCall::terminate(TerminationReason reason) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag.view())) {
        s.message("Diriziv::Private::BasicCall::terminate");
        addStateFields(s);
        s.add_field("Terminated Reason", krel::string_ref(terminationReasonText(reason)));
    }
    const krel::string_ref text(terminationReasonText(reason));
    const auto subcomponent = krel::generic_error::make(krel::generic_error::subcomponent_failure);
    switch (reason) {
    case TerminationReason::Terminated:
        setState(State::Terminated);
        break;
    case TerminationReason::Unauthorized:
        setState(State::Unauthorized);
        break;
    case TerminationReason::CalledPartyBusy:
        setState(State::CalledPartyBusy);
        break;
    case TerminationReason::RedirectedToAlternativeService:
        setState(State::RedirectedToAlternativeService);
        break;
    case TerminationReason::IncomingRejected:
        setState(State::IncomingRejected);
        break;
    case TerminationReason::IncomingMissed:
        setState(State::IncomingMissed);
        break;
    case TerminationReason::IncomingIgnored:
        setState(State::IncomingIgnored);
        break;
    case TerminationReason::IncomingForwarded:
        setState(State::IncomingForwarded);
        break;
    case TerminationReason::IncomingReplacedAnotherCall:
        setState(State::IncomingReplacedAnotherCall);
        break;
    case TerminationReason::SignalingError: {
        // The signalling layer's own errors say more than the reason does; the generic error with
        // the reason's text is used only when it has none, so an Error state does not come without
        // an entry.
        krel::error_stack collected;
        collectSignallingErrors(collected);
        if (collected.empty())
            setError(subcomponent, KREL_LOCATION, text);
        else
            setError(std::move(collected));
        break;
    }
    case TerminationReason::LogicError:
        setError(krel::generic_error::make(krel::generic_error::precondition_violation), KREL_LOCATION, {});
        break;
    case TerminationReason::RtpError:
        // The session's errors are copied here because the session is destroyed at the end of this
        // method.
        if (_session && !_session->errors().empty())
            setError(krel::error_stack(_session->errors()));
        else
            setError(subcomponent, KREL_LOCATION, text);
        break;
    // These reasons have no state of their own and end in Error with their text: RtpStartFailed,
    // for example, leaves a subcomponent failure reading "RTP start failed."
    default:
        // 9 and 13 to 15, and any value outside the table.
        setError(subcomponent, KREL_LOCATION, text);
        break;
    }
    // Comes after the state is set and before the session goes, so the hook finds the final state
    // and can still reach the session.
    signallingTerminate(reason);
    _session.reset();
    _channel.terminate(KREL_LOCATION);
}

// ---- the session's state

bool BasicCall::checkSession() {
    // On false the call has already been terminated with LogicError, so the caller has nothing
    // left to do but leave.
    if (_session)
        return true;
    terminate(TerminationReason::LogicError);
    return false;
}

void BasicCall::installRtpStateRelay() {
    _session->notifyStateChanged(krel::make_message([this] { rtpStateChanged(); }));
}

// Runs from the session's notification and also directly, after the drivers below have changed the
// session. It acts on the state the session has now, not on the one that caused the notification,
// so several quick changes may be handled as one.
void BasicCall::rtpStateChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag.view())) {
        s.message("Diriziv::Private::BasicCall::rtpStateChanged");
        addStateFields(s);
    }
    // A terminated call has no session, so a notification that arrives late ends here.
    if (!_session)
        return;
    // Armed again before the state is handled, because the handling can change the session once
    // more or destroy it; arming afterwards could miss that change or use a null pointer.
    installRtpStateRelay();
    switch (_session->state()) {
    case RtpState::NotInitialized:
        // An untouched session is normal only while the call is Trying, before an offer was made
        // or taken.
        if (_state != State::Trying)
            terminate(TerminationReason::LogicError);
        break;
    case RtpState::OurOfferChanged:
        _ourOffer = copyOf(_session->ourDescription());
        // False means the offer could not be sent. The hook may also have terminated the call,
        // hence the test of _session before the session is told, and again after it. The
        // description is then copied anew, so that _ourOffer does not keep an offer that never
        // went out.
        if (!signallingMakeOffer(*_ourOffer) && _session) {
            _session->ourOfferFailed(*_ourOffer);
            if (_session)
                _ourOffer = copyOf(_session->ourDescription());
        }
        break;
    case RtpState::OurAnswerReady:
        // During an early session the answer is only a provisional one and the state stays.
        // Otherwise a Trying call becomes Established before its answer is sent, and a call in
        // another state sends it without a state change.
        if (_state == State::IncomingActiveWithEarlySession) {
            signallingEarlyAnswer(_session->takeOurAnswer());
        } else {
            if (_state == State::Trying)
                setState(State::Established);
            signallingAnswer(_session->takeOurAnswer());
        }
        break;
    case RtpState::Error:
        terminate(TerminationReason::RtpError);
        break;
    case RtpState::PreparingOurOffer:
    case RtpState::PreparingOurAnswer:
    case RtpState::NotInTransaction:
        break;
    }
}

// ---- offer/answer drivers

void BasicCall::startOurOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != State::Trying) {
        terminate(TerminationReason::LogicError);
        return;
    }
    if (!checkSession())
        return;
    // Only a fresh session can start with our offer; one that has begun an exchange would have it
    // cut across.
    if (_session->state() != RtpState::NotInitialized) {
        terminate(TerminationReason::BadRtpState);
        return;
    }
    // The relay is taken off while the offer is prepared, and the direct call below handles the
    // result and arms it again. Otherwise the same change could be handled twice and the offer
    // sent twice.
    _session->cancelStateChanged();
    _session->prepareOurOffer();
    rtpStateChanged();
}

void BasicCall::takeTheirOffer(const krel::sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!checkSession())
        return;
    // Two starting points are allowed: a Trying call whose session is untouched, or an early
    // session whose answer is being prepared or is ready. Anything else ends the call.
    const RtpState rtp = _session->state();
    if (_state == State::Trying) {
        if (rtp != RtpState::NotInitialized) {
            terminate(TerminationReason::LogicError);
            return;
        }
    } else if (_state == State::IncomingActiveWithEarlySession) {
        if (rtp != RtpState::PreparingOurAnswer && rtp != RtpState::OurAnswerReady) {
            terminate(TerminationReason::BadRtpState);
            return;
        }
    } else {
        terminate(TerminationReason::LogicError);
        return;
    }
    // Must come before rtpStateChanged: from IncomingActiveWithEarlySession, a ready answer would
    // go out as another early answer. As Trying, OurAnswerReady leads to Established and
    // signallingAnswer.
    setState(State::Trying);
    _session->cancelStateChanged();
    _session->processTheirOffer(theirs);
    _session->concludeEarlySession(true);
    rtpStateChanged();
}

void BasicCall::takeTheirEarlyAnswer(const krel::sdp::session_description* theirs, bool final) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if ((_state != State::Trying && _state != State::Ringing) || !checkSession()) {
        terminate(TerminationReason::LogicError);
        return;
    }
    // A null description means the other side is ringing without media; the session is left alone
    // and only the state moves to Ringing.
    if (theirs) {
        // An answer to an offer we never made cannot be applied.
        if (!_ourOffer) {
            terminate(TerminationReason::LogicError);
            return;
        }
        _session->processTheirAnswer(*_ourOffer, *theirs, false, final);
        if (_session && _session->state() == RtpState::Error) {
            terminate(TerminationReason::RtpStartFailed);
            return;
        }
    }
    setState(State::Ringing);
}

void BasicCall::takeTheirAnswer(const krel::sdp::session_description& theirs) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if ((_state != State::Trying && _state != State::Ringing) || !checkSession()) {
        terminate(TerminationReason::LogicError);
        return;
    }
    // Example: an early answer with a description completed the exchange, then the final answer
    // arrives. The session is no longer in a transaction, so `theirs` is not applied and the early
    // session simply becomes the call's session.
    if (_session->state() == RtpState::NotInTransaction) {
        // An early answer already completed the exchange.
        _session->concludeEarlySession(true);
    } else {
        if (!_ourOffer) {
            terminate(TerminationReason::LogicError);
            return;
        }
        _session->processTheirAnswer(*_ourOffer, theirs, true, true);
    }
    if (_session && _session->state() == RtpState::Error)
        terminate(TerminationReason::RtpStartFailed);
    else
        setState(State::Established);
}

void BasicCall::setRtpSession(std::unique_ptr<Rtp::Session> session, bool negotiating) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A negotiating session puts the call back to Trying, so that its answer leads to Established
    // again; otherwise the call waits as IncomingActive. A null session is accepted and leaves the
    // call without one.
    setState(negotiating ? State::Trying : State::IncomingActive);
    // The old session's queued notifications go with it.
    _session.reset();
    _session = std::move(session);
    if (!_session)
        return;
    CallGroup::sessionReplaced(*this);
    // The new session reports energy at the periods the SDK asked of this call.
    _session->setIncomingAudioEnergyUpdatePeriod(_incomingEnergyPeriod);
    _session->setOutgoingAudioEnergyUpdatePeriod(_outgoingEnergyPeriod);
    copyChannelAddressesInto(*_session);
    // The SDK's hold message listened on the old session: delivering it now makes the SDK install a
    // new one, which then listens on this session.
    _holdChanged.post();
    // Picks up the state the new session is already in and arms the relay. It is skipped for
    // IncomingActive, where a session still in NotInitialized would end the call with LogicError.
    if (_state == State::Trying)
        rtpStateChanged();
}

// ---- notifications of the SDK

void BasicCall::notifyStateChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The new message replaces the waiting one; a null message just ends the notification.
    _stateChanged.reset();
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _stateChanged = std::move(message);
}

void BasicCall::installHoldRelay() {
    // The session gets this relay rather than the SDK's message, which stays in the call and so
    // survives a change of session.
    _session->notifyHoldStateChanged(krel::make_message([this] { _holdChanged.post(); }));
}

void BasicCall::notifyHoldChanged(krel::auto_ptr<krel::message> message) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const bool heldBefore = _holdChanged.holds();
    _holdChanged.reset();
    if (message)
        message->stamp_origin(KREL_LOCATION);
    _holdChanged = std::move(message);
    // If a message was already waiting, its relay is still on the session and serves the new one
    // too. After a delivery the holder is empty, so the next message installs a fresh relay, on
    // whatever session the call has by then.
    if (_session && !heldBefore && _holdChanged.holds())
        installHoldRelay();
}

// ---- media settings

void BasicCall::hold() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_session)
        _session->setHoldState(Rtp::HoldState::Held);
}

void BasicCall::unhold() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_session)
        _session->setHoldState(Rtp::HoldState::Active);
}

void BasicCall::forceOffer() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_session)
        _session->forceOurOffer();
}

std::uint64_t BasicCall::holdState() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Our side comes first, theirs second. Ours is the pending value, so hold() shows here at
    // once, before it is negotiated. Without a session the pair reads Held and Active.
    Session::HoldPair pair{Rtp::HoldState::Held, Rtp::HoldState::Active};
    if (_session)
        pair = {_session->pendingHoldState(), _session->holdState().Theirs};
    return pair.value();
}

void BasicCall::setIncomingAudioEnergyUpdatePeriod(double seconds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Kept even without a session, because setRtpSession hands it to the next one.
    _incomingEnergyPeriod = seconds;
    if (_session)
        _session->setIncomingAudioEnergyUpdatePeriod(seconds);
}

void BasicCall::setOutgoingAudioEnergyUpdatePeriod(double seconds) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _outgoingEnergyPeriod = seconds;
    if (_session)
        _session->setOutgoingAudioEnergyUpdatePeriod(seconds);
}

double BasicCall::incomingAudioEnergy() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _session ? _session->incomingAudioEnergy() : 0;
}

double BasicCall::outgoingAudioEnergy() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _session ? _session->outgoingAudioEnergy() : 0;
}

void BasicCall::setDesiredMedia(std::uint32_t media) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_session) {
        _session->setDesiredMedia(media);
        // Read back rather than copied from the argument, so that the call keeps what the session
        // really accepted.
        _desiredMedia = _session->pendingDesiredMedia();
    } else {
        _desiredMedia = media;
    }
}

std::int32_t BasicCall::audioEnergyReportGranularity(double seconds) noexcept {
    // The result counts steps of 1/500 s (2 ms), rounded down, and is the smallest over the three
    // sample rates. For 0.025 s, 48000 gives 1200 samples and 1200 * 500 / 48000 = 12; 16000 gives
    // 400 and 8000 gives 200, also 12. A period under 2 ms gives 0.
    std::int64_t smallest = INT64_MAX;
    for (const std::int64_t rate : {48000, 16000, 8000}) {
        const auto samples = static_cast<std::int64_t>(std::floor(seconds * static_cast<double>(rate)));
        smallest = std::min(smallest, samples * 500 / rate);
    }
    return static_cast<std::int32_t>(smallest);
}

bool BasicCall::isMediaEncrypted(bool fallback) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_session)
        return fallback;
    // The modes are judged by number: a single 2 means encrypted, all 0 means not encrypted
    // whatever the fallback says, and any other mix leaves it to the fallback. So 0, 1, 2 gives
    // true, 0, 0, 0 false, and 0, 1, 0 the fallback.
    const Session::KeyExchangeMode modes[] = {_session->sdesMode(), _session->dtlsMode(),
                                              _session->zrtpMode()};
    bool allDisabled = true;
    for (const Session::KeyExchangeMode m : modes) {
        if (static_cast<std::int32_t>(m) == 2)
            return true;
        if (static_cast<std::int32_t>(m) != 0)
            allDisabled = false;
    }
    return allDisabled ? false : fallback;
}

// ---- signalling channel and network changes

krel::handle2 BasicCall::doSignallingChannelAddresses(SignallingChannelCompletion) {
    // The completion is dropped uncalled, so the empty handle is the only sign that no addresses
    // will follow.
    return krel::handle2();
}

void BasicCall::signallingPictureFastUpdate() {}

void BasicCall::copyChannelAddressesInto(Rtp::Session& session) const {
    // Writes straight into the session's hints, which
    // networkParametersChangedWithUpdatedHintAddresses later reads back for its decision.
    session.interfaceHints().SignallingChannel_.Local = _channel.addresses().Local;
    session.interfaceHints().SignallingChannel_.Remote = _channel.addresses().Remote;
}

void BasicCall::signallingChannelAddressesChanged(const SignallingChannelAddresses&) {
    // The addresses are taken from _channel, not from the argument, so the channel must have
    // stored the new ones before it calls this.
    if (_session)
        copyChannelAddressesInto(*_session);
}

void BasicCall::networkParametersChanged() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Only the channel is told here; the session hears of the change from
    // networkParametersChangedWithUpdatedHintAddresses, once its hints are current.
    _channel.networkParametersChanged();
}

void BasicCall::setNetworkChangeVeto(NetworkChangeVeto veto) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _networkChangeVeto = std::move(veto);
}

void BasicCall::networkParametersChangedWithUpdatedHintAddresses() {
    Rtp::HintAddresses hints;
    if (_session)
        hints = _session->interfaceHints();
    // A null pointer stands for "no session". The session is used below without a test of its own,
    // so the report must be negative in that case.
    const NetworkChangeReport report = networkChangeReport(_session ? &hints : nullptr, _networkChangeVeto);
    if (auto s = krel::incident::log_debug(KREL_LOCATION, _logTag.view())) {
        s.message("Diriziv::Private::BasicCall::networkParametersChangedWithUpdatedHintAddresses");
        addStateFields(s);
        s.add_field("Reporting", krel::string_ref(report.Report ? "Yes" : "No"));
        if (!report.Report)
            s.add_field("Reason", krel::string_ref(report.Reason));
    }
    if (report.Report)
        _session->networkParametersChanged();
}

} // namespace Diriziv::Private
