// The registration with active, standby and fallback servers behind the registration interface: its
// construction and reset, the interface operations, the four state variables and what changing them
// does, and its diagnostics (method history, logging XML, the state summary of its log entries).

#include "Sip_RegistrationCisco.h"

#include <algorithm>
#include <string_view>

#include "Sip_Shared.h"
#include "krel_formatter.h"
#include "krel_incident.h"
#include "krel_time.h"

namespace Sip {

namespace {

// N is deduced from the array, so the bound cannot drift from the table's length. With the seven
// controller names, 6 gives "Updating" while 7 and -1 give "!!!".
template <std::size_t N> const char* nameAt(const char* const (&names)[N], std::int32_t value) noexcept {
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "!!!";
}

} // namespace

const char* RegistrationCisco::controllerStateName(ControllerState state) noexcept {
    // The position in the table is the enumerator's value (FallingBack = 5 picks the sixth text),
    // so a new enumerator needs its text at the same place.
    static const char* const names[] = {"Idle",          "Selecting Active Server", "Selecting Active Server Paused",
                                        "Failing Over",  "Failing Over Paused",     "Falling Back",
                                        "Updating"};
    return nameAt(names, static_cast<std::int32_t>(state));
}

const char* RegistrationCisco::failoverStateName(FailoverState state) noexcept {
    // Indexed by value like the controller's table: GotStandbyServer = 3 picks the fourth text.
    static const char* const names[] = {"No Standby Server", "Selecting Standby Server",
                                        "Selecting Standby Server Paused", "Got Standby Server",
                                        "Verifying Standby Server"};
    return nameAt(names, static_cast<std::int32_t>(state));
}

const char* RegistrationCisco::fallbackStateName(FallbackState state) noexcept {
    static const char* const names[] = {"No Fallback Server", "Selecting Fallback Server",
                                        "Selecting Fallback Server Paused", "Got Fallback Server"};
    return nameAt(names, static_cast<std::int32_t>(state));
}

bool RegistrationCisco::isSelectedBy(const Settings& settings) noexcept {
    return settings.Optional_.Capabilities.find(textOf(deviceModelCapability)) != nullptr;
}

std::int64_t RegistrationCisco::monotonicNow() noexcept {
    // Split into whole seconds and the rest so that the product never overflows, whatever the
    // counter's frequency.
    const std::int64_t t = krel::time::performance_counter() - krel::time::process_start_counter();
    const std::int64_t f = krel::time::performance_frequency;
    // With f = 10000000 and t = 25000001 the rest gives 5000001 * 1000 / 10000000 = 500 and the
    // whole seconds give 2000, together 2500 ms.
    return (t % f) * 1000 / f + (t / f) * 1000;
}

// At now = 4200 a deadline of 5000 gives 800 and one of 4000 gives 0. The cap (about 24.8 days) is
// applied in 64 bits, before the cast, so a distant deadline cannot turn negative.
std::int32_t RegistrationCisco::millisecondsLeft(std::int64_t deadline) noexcept {
    const std::int64_t left = deadline - monotonicNow();
    return left <= 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(left, 2147483647));
}

// ---- construction and lifetime

RegistrationCisco::RegistrationCisco(Shared& engine, Owner* owner)
    : IRegistration(engine), _controllerTimer(engine.dispatcher()), _failoverTimer(engine.dispatcher()),
      _fallbackTimer(engine.dispatcher()), _registeredUpdate(engine.dispatcher()),
      _transportErrorTimer(engine.dispatcher()), _stateChanged(engine.dispatcher()),
      _observer(std::make_unique<SharedObserver>(engine)), _owner(owner) {
    constructorBody();
}

// Makes the servers and connects the observer. Every ServerIndexes value is a position in the list
// built here, so its order is the priority order and must not change afterwards.
void RegistrationCisco::constructorBody() {
    _history = Shared::TraceRing();
    trace("Sip::RegistrationCisco::constructorBody");
    Shared& e = engine();
    // The account's own route set gets index 0. Two redundant sets then take 1 and 2, and
    // serverCount() is 3.
    _servers.push_back(std::make_unique<SipServer>(e, e.settings().RouteSet));
    for (const tree& routes : e.settings().Optional_.Cisco_.RedundantRouteSets)
        _servers.push_back(std::make_unique<SipServer>(e, routes));
    // Both handlers capture `this`, so the observer must be gone before anything they reach is
    // taken down; the destructor sees to that.
    _observer->networkParametersChanged = [this] { networkParametersChanged(); };
    _observer->transportError = [this](krel::shared_ptr<const krel::error_stack> error) {
        onTransportError(std::move(error));
    };
}

RegistrationCisco::~RegistrationCisco() {
    trace("Sip::RegistrationCisco::~RegistrationCisco");
    // Member destruction would come too late for this: the servers are already removed in this
    // body, and an observer callback must not find the list half emptied.
    _observer.reset();
    // The last server first, as they were made in priority order.
    while (!_servers.empty())
        _servers.pop_back();
}

// Brings the object back to how the constructor left it, keeping only the servers, the observer
// and the history. Both public resets end here.
void RegistrationCisco::privateReset() {
    trace("Sip::RegistrationCisco::privateReset");
    // Set at once rather than through `_registeredUpdate`, whose queued messages are withdrawn
    // further down.
    engine().setRegistered(false);
    // Written directly: a reset is no transition, so nothing is told and nothing logged.
    _desiredRegistrationState = _realRegistrationState = _registrationPreState = State::NotRegistered;
    _controllerState = ControllerState::Idle;
    _failoverState = FailoverState::NoStandbyServer;
    _fallbackState = FallbackState::NoFallbackServer;
    // Default indexes hold `noServer`, so afterwards no server counts as active, standby or
    // fallback, and no request has a target.
    _indexOf = ServerIndexes();
    _indexOfDesired = ServerIndexes();
    // A timer message left in the queue would call its handler after the reset, in a state it was
    // not started for. The same holds for the request results withdrawn by cancelAll below.
    _controllerTimer.cancel_all();
    _failoverTimer.cancel_all();
    _fallbackTimer.cancel_all();
    _registeredUpdate.cancel_all();
    _transportErrorTimer.cancel_all();
    _stateChanged.cancel();
    for (auto it = _servers.rbegin(); it != _servers.rend(); ++it)
        (*it)->cancelAll();
    _lastResponseText = krel::string();
    _refreshHandle.reset();
    _redirection = tree();
    _unregisterWarning = Warning();
    _errorStack = krel::error_stack();
}

// ---- IRegistration

IRegistration::State RegistrationCisco::doRealState() const {
    trace("Sip::RegistrationCisco::doRealState");
    return _realRegistrationState;
}

IRegistration::State RegistrationCisco::doPreState() const {
    trace("Sip::RegistrationCisco::doPreState");
    return _registrationPreState;
}

// Derives the state shown to the outside from three variables: the controller's phase decides
// first, then the desired state, and the real state counts only in Idle and Updating.
IRegistration::State RegistrationCisco::doState() const {
    trace("Sip::RegistrationCisco::doState");
    const bool wanted = _desiredRegistrationState == State::Registered;
    switch (_controllerState) {
    // With no cycle under way the real state is the whole answer, whatever is desired.
    case ControllerState::Idle:
        return _realRegistrationState;
    case ControllerState::SelectingActiveServer:
    case ControllerState::SelectingActiveServerPaused:
    case ControllerState::FailingOver:
    case ControllerState::FailingOverPaused:
    case ControllerState::FallingBack:
        // Steps between servers are hidden here: while failing over with Registered desired the
        // answer is Registering, even if the real state is NotRegistered at that moment.
        return wanted ? State::Registering : State::Unregistering;
    case ControllerState::Updating:
        // A refresh keeps reporting the registration it refreshes.
        if (_realRegistrationState == State::Registering)
            return wanted ? State::Registered : State::Unregistering;
        // When registration is desired again while the real state is still Unregistering, the
        // answer is already Registering.
        if (_realRegistrationState == State::Unregistering)
            return wanted ? State::Registering : State::Unregistering;
        // Updating goes together with a request in progress, so a real state other than
        // Registering or Unregistering is a contradiction and is reported as Error.
        return State::Error;
    }
    // Reached only with a controller value outside the enumeration, since each enumerator returns
    // above.
    return State::Error;
}

krel::error_stack RegistrationCisco::doError() const {
    trace("Sip::RegistrationCisco::doError");
    return _errorStack;
}

// The view points into `_lastResponseText`, so a caller must not keep it across a later response
// or a reset.
krel::array_const_ref<char> RegistrationCisco::doLastResponseCodeAndPhrase() const {
    trace("Sip::RegistrationCisco::doLastResponseCodeAndPhrase");
    return _lastResponseText.view();
}

const tree& RegistrationCisco::doRedirectionContact() const {
    trace("Sip::RegistrationCisco::doRedirectionContact");
    return _redirection;
}

// Gives the milliseconds left of the active server's registration. `noServer` is larger than any
// server count, so the one comparison covers both a missing and an out-of-range index before the
// list is accessed.
std::int32_t RegistrationCisco::doActualExpires() const {
    trace("Sip::RegistrationCisco::doActualExpires");
    if (_realRegistrationState != State::Registered || _indexOf.ActiveServer >= serverCount())
        return 0;
    return millisecondsLeft(_servers[static_cast<std::size_t>(_indexOf.ActiveServer)]->expiryDeadline());
}

void RegistrationCisco::doNotifyStateChanged(krel::auto_ptr<krel::message> message) {
    trace("Sip::RegistrationCisco::doNotifyStateChanged");
    _stateChanged.arm(std::move(message), KREL_LOCATION);
}

void RegistrationCisco::doCancelStateChanged() {
    trace("Sip::RegistrationCisco::doCancelStateChanged");
    _stateChanged.cancel();
}

void RegistrationCisco::doRegisterWithServer() {
    trace("Sip::RegistrationCisco::doRegisterWithServer");
    doRegisterWithServer(Hint::Foreground);
}

void RegistrationCisco::doUnregisterFromServer(const Warning& warning) {
    trace("Sip::RegistrationCisco::doUnregisterFromServer");
    // Stored before the unregistering starts, so that it is there for the whole operation. Leaving
    // the Unregistering state or a reset clears it again.
    _unregisterWarning = warning;
    doUnregisterFromServer();
}

void RegistrationCisco::doReset(const Settings::RegistrationState&) {
    trace("Sip::RegistrationCisco::doReset");
    privateReset();
}

void RegistrationCisco::doReset() {
    trace("Sip::RegistrationCisco::doReset");
    privateReset();
}

const Settings::RegistrationState& RegistrationCisco::doRegistrationState() const {
    trace("Sip::RegistrationCisco::doRegistrationState");
    return engine().settings().Optional_.RegistrationState_;
}

void RegistrationCisco::doSetPresence(Presence*) {
    trace("Sip::RegistrationCisco::doSetPresence");
}

// Writes states as their display texts and indexes as decimal numbers, so a role without a server
// appears as 2147483647.
void RegistrationCisco::doToLoggingXml(tree& node) const {
    trace("Sip::RegistrationCisco::doToLoggingXml");
    set_attribute(node, "DesiredRegistrationState", textOf(stateName(_desiredRegistrationState)));
    set_attribute(node, "RegistrationState", textOf(stateName(_realRegistrationState)));
    set_attribute(node, "RegistrationPreState", textOf(stateName(_registrationPreState)));
    set_attribute(node, "ControllerState", textOf(controllerStateName(_controllerState)));
    set_attribute(node, "FailoverState", textOf(failoverStateName(_failoverState)));
    set_attribute(node, "FallbackState", textOf(fallbackStateName(_fallbackState)));
    set_attribute(node, "StateChanged", textOf(_stateChanged.text()));
    set_attribute(node, "LastResponseCodeAndPhrase", _lastResponseText.view());
    // Shared by the current and the desired indexes, which keeps the two child nodes identical in
    // form and easy to compare.
    auto indexes = [&node](const char* name, const ServerIndexes& at) {
        tree& child = child_add(node, textOf(name));
        set_attribute(child, "ActiveServer", textOf(std::to_string(at.ActiveServer).c_str()));
        set_attribute(child, "StandbyServer", textOf(std::to_string(at.StandbyServer).c_str()));
        set_attribute(child, "FallbackServer", textOf(std::to_string(at.FallbackServer).c_str()));
    };
    indexes("IndexOf", _indexOf);
    indexes("IndexOfDesired", _indexOfDesired);
    krel::string errors;
    _errorStack.to_string(errors);
    node.add_node(shared_name("Error")).data = krel::stable_array<char>(errors.view());
    tree& history = child_add(node, "ExecutionHistory");
    for (std::int32_t i = 0; i < _history.size(); ++i)
        history.add_node(shared_name("I")).data = krel::stable_array<char>(textOf(_history.at(i)));
}

// ---- state changes

void RegistrationCisco::logState(const char* message, const char* field, text_ref value,
                                 const krel::location& where) const {
    // The fields are built only when the debug entry converts to true. `value` is ignored while
    // `field` is null.
    if (auto s = krel::incident::log_debug(where, engine().correlationId())) {
        addStateSummary(s);
        s.message(textOf(message));
        if (field)
            s.add_field(textOf(field), value);
    }
}

void RegistrationCisco::addStateSummary(krel::incident::custom& s) const {
    {
        // The order is registration, controller, failover, fallback; the last three may read "Idle
        // * Got Standby Server * No Fallback Server".
        s.add_formatted_field("State", "%{} * %{} * %{} * %{}", stateName(_realRegistrationState),
                              controllerStateName(_controllerState), failoverStateName(_failoverState),
                              fallbackStateName(_fallbackState));
        // The headings are padded to match columns of ten characters and a space. 2147483647, the
        // value for no server, has exactly ten digits and still fits.
        s.add_formatted_field("Index Of Server", "Active     Standby    Fallback\n%{-10d} %{-10d} %{-10d}",
                              _indexOf.ActiveServer, _indexOf.StandbyServer, _indexOf.FallbackServer);
        s.add_formatted_field("Index Of Desired Server", "%{-10d} %{-10d} %{-10d}", _indexOfDesired.ActiveServer,
                              _indexOfDesired.StandbyServer, _indexOfDesired.FallbackServer);
    }
}

// Runs after the new value is in place, so both the log entry and whoever receives the notice see
// the state that was entered.
void RegistrationCisco::enteredState(bool updatesRegistered, const char* which, const krel::location& where) {
    // One notice for a burst of changes: posting empties the holder until the receiver arms it again.
    _stateChanged.post();
    trace("Sip::RegistrationCisco::enteredState");
    // The flag is worked out when the message runs, not now. A change of two variables in a row
    // therefore never publishes the combination in between, and several queued updates all read
    // the latest state.
    if (updatesRegistered)
        _registeredUpdate.post(krel::make_message([this] { engine().setRegistered(doState() == State::Registered); }));
    krel::string location;
    krel::format(location, "%{}", where);
    logState(which, "Location", location.view(), where);
}

// The order matters to callers: the leaving actions run inside the change and clean up what
// belongs to the old state. A timer or desired index meant for the new state must be set after
// setState, or those actions may wipe it out.
template <class T, class Leave>
void RegistrationCisco::changeState(T& field, T state, const char* (*name)(T) noexcept, Leave leave,
                                    bool updatesRegistered, const char* which, const krel::location& where) {
    trace("Sip::RegistrationCisco::setState");
    // Setting the current value again runs no leaving action and sends no notice, so running
    // timers and desired indexes survive it. Only the attempt is recorded.
    if (state == field)
        return;
    trace("Sip::RegistrationCisco::leavingState");
    leave(field);
    trace(name(field));
    field = state;
    trace(name(field));
    enteredState(updatesRegistered, which, where);
}

// Leaving a waiting state stops what would have woken it; leaving a state with a request under way
// forgets which server the request was for.
void RegistrationCisco::setState(ControllerState state, const krel::location& where) {
    auto leave = [this](ControllerState old) {
        switch (old) {
        case ControllerState::Idle:
            // Only Idle also drops the transport error timer. The paused states leave it running.
            _transportErrorTimer.cancel_all();
            _controllerTimer.cancel_all();
            _refreshHandle.reset();
            break;
        case ControllerState::SelectingActiveServerPaused:
        case ControllerState::FailingOverPaused:
            _controllerTimer.cancel_all();
            _refreshHandle.reset();
            break;
        case ControllerState::SelectingActiveServer:
        case ControllerState::FailingOver:
        case ControllerState::FallingBack:
        case ControllerState::Updating:
            // A caller that wants to make the desired server the active one must read this index
            // before it changes the state.
            _indexOfDesired.ActiveServer = noServer;
            break;
        }
    };
    // doState depends on the controller's state, so the engine's registered flag has to be worked
    // out again.
    changeState(_controllerState, state, &controllerStateName, leave, true,
                "Sip::RegistrationCisco::setState (Controller)", where);
}

// Leaving either probing state clears the desired standby, leaving either waiting state stops the
// failover timer, and leaving NoStandbyServer needs nothing.
void RegistrationCisco::setState(FailoverState state, const krel::location& where) {
    auto leave = [this](FailoverState old) {
        if (old == FailoverState::SelectingStandbyServer || old == FailoverState::VerifyingStandbyServer)
            _indexOfDesired.StandbyServer = noServer;
        else if (old == FailoverState::SelectingStandbyServerPaused || old == FailoverState::GotStandbyServer)
            _failoverTimer.cancel_all();
    };
    // doState does not read the failover state, so a change here cannot alter the registered flag;
    // the notice and the log entry still follow.
    changeState(_failoverState, state, &failoverStateName, leave, false,
                "Sip::RegistrationCisco::setState (Failover)", where);
}

// Works like the failover variant, except that leaving GotFallbackServer cancels nothing: the
// fallback timer is stopped only on leaving the paused state.
void RegistrationCisco::setState(FallbackState state, const krel::location& where) {
    auto leave = [this](FallbackState old) {
        if (old == FallbackState::SelectingFallbackServer)
            _indexOfDesired.FallbackServer = noServer;
        else if (old == FallbackState::SelectingFallbackServerPaused)
            _fallbackTimer.cancel_all();
    };
    changeState(_fallbackState, state, &fallbackStateName, leave, false,
                "Sip::RegistrationCisco::setState (Fallback)", where);
}

void RegistrationCisco::setState(State state, const krel::location& where) {
    auto leave = [this](State old) {
        if (old == State::Registered)
            _transportErrorTimer.cancel_all();
        else if (old == State::Unregistering)
            _unregisterWarning = Warning();
        // Recorded on every real transition: NotRegistered, Registering, Registered ends with
        // Registering here. Since an unchanged state returns early, this never equals the current
        // state after a change.
        _registrationPreState = old;
    };
    changeState(_realRegistrationState, state, &stateName, leave, true,
                "Sip::RegistrationCisco::setState (Registration)", where);
}

// The message holds a bare `this`, so `timer` must be one of this object's own sources, which
// withdraw their messages when it is destroyed. A delay below zero, such as -5, is posted as 0.
void RegistrationCisco::arm(krel::message::source& timer, void (RegistrationCisco::*method)(), std::int32_t delayMs) {
    timer.post_delayed(krel::make_message([this, method] { (this->*method)(); }), std::max(delayMs, 0));
}

} // namespace Sip
