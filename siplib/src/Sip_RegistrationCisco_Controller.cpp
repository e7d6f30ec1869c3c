// The controller of the registration with active, standby and fallback servers: choosing the active
// server, registering and refreshing there, failing over and falling back, unregistering, and
// reacting to network changes and transport errors.

#include "Sip_RegistrationCisco.h"

#include <algorithm>

#include "Sip_Shared.h"
#include "krel_incident.h"

namespace Sip {

// Drives one registration as a state machine over an ordered server list. A step stores the server
// to try in _indexOfDesired.ActiveServer and sends the REGISTER; registerFinished copies that
// index to _indexOf.ActiveServer once the server has accepted it or refused the credentials, so an
// error or timeout leaves the previous active server known. _controllerState tells why a request
// was sent and must be set before sending, because completion handlers and timers choose the next
// step from it. _desiredRegistrationState holds the caller's latest wish, which the handlers check
// when a request ends. Success can also start the standby and fallback searches.
void RegistrationCisco::setDesiredActiveServer(std::int32_t index) {
    trace("Sip::RegistrationCisco::setDesiredActiveServer");
    _indexOfDesired.ActiveServer = index;
    // The engine's own requests follow the server being registered at.
    engine().setCurrentRouteSet(_servers[static_cast<std::size_t>(index)]->routeSet());
}

// Sends to _indexOfDesired.ActiveServer, so the caller must have chosen the target and set
// _controllerState first. Only in a busy controller state does registerFinished act on the result
// beyond recording it.
void RegistrationCisco::privateRegisterWithServer() {
    trace("Sip::RegistrationCisco::privateRegisterWithServer");
    logState("Sip::RegistrationCisco::privateRegisterWithServer");
    setState(State::Registering);
    SipServer& server = *_servers[static_cast<std::size_t>(_indexOfDesired.ActiveServer)];
    server.setRegisterCallback([this](RegisterResult r) { registerFinished(r); });
    server.setExpiresText(engine().settings().Optional_.PreferredRegistrationExpires.view());
    server.writeRegisterRequest();
}

// Addresses the confirmed _indexOf.ActiveServer, not the desired one, because the registration to
// remove is held there. That index must not be noServer.
void RegistrationCisco::privateUnregisterFromServer() {
    trace("Sip::RegistrationCisco::privateUnregisterFromServer");
    logState("Sip::RegistrationCisco::privateUnregisterFromServer");
    setState(State::Unregistering);
    SipServer& server = *_servers[static_cast<std::size_t>(_indexOf.ActiveServer)];
    server.setUnregisterCallback([this](RegisterResult r) { unregisterFinished(r); });
    server.writeUnregisterRequest(_unregisterWarning);
}

// False without an active server and at the end of the list: with three servers, index 1 gives 2 <
// 3 and true, index 2 gives 3 < 3 and false.
bool RegistrationCisco::serverFollowsActive() const noexcept {
    return _indexOf.ActiveServer != noServer && _indexOf.ActiveServer + 1 < serverCount();
}

// Requires serverFollowsActive(), since the index after the active one is used unchecked. The
// state is set before the probe because pingFinished drops results that arrive in other states.
void RegistrationCisco::startSelectingStandbyServer() {
    trace("Sip::RegistrationCisco::startSelectingStandbyServer");
    setState(FailoverState::SelectingStandbyServer);
    _indexOfDesired.StandbyServer = _indexOf.ActiveServer + 1;
    pingStandbyServer();
}

bool RegistrationCisco::isPaused(ControllerState state) noexcept {
    return state == ControllerState::SelectingActiveServerPaused || state == ControllerState::FailingOverPaused;
}

// In these states a request or probe is under way and its completion handler moves the controller
// on. In Idle and the paused states a timer or a caller has to act instead.
bool RegistrationCisco::isBusy(ControllerState state) noexcept {
    return state == ControllerState::SelectingActiveServer || state == ControllerState::FailingOver ||
           state == ControllerState::FallingBack || state == ControllerState::Updating;
}

// The wish is recorded before any early return, so a request in flight ends with the right
// follow-up: if an unregister is running in Updating, unregisterFinished sees the new wish and
// registers again.
void RegistrationCisco::doRegisterWithServer(Hint) {
    trace("Sip::RegistrationCisco::doRegisterWithServer");
    _desiredRegistrationState = State::Registered;
    if (isPaused(_controllerState)) {
        // The pause is cut short.
        controllerStateExpired();
        return;
    }
    // Busy: the request in flight decides.
    if (_controllerState != ControllerState::Idle)
        return;
    if (_indexOf.ActiveServer == noServer) {
        setState(ControllerState::SelectingActiveServer);
        setDesiredActiveServer(0);
    } else if (canFallback()) {
        setState(ControllerState::FallingBack);
        switchToFallbackServer();
    } else {
        // The state decides what a failure does. Without a standby, FailingOver moves straight on
        // to the next server, whereas Updating would first repeat the REGISTER at the active one.
        // In the other standby states Updating lets registerFinished use the standby or the probe
        // in flight.
        setState(_failoverState == FailoverState::NoStandbyServer ? ControllerState::FailingOver
                                                                  : ControllerState::Updating);
        setDesiredActiveServer(_indexOf.ActiveServer);
    }
    privateRegisterWithServer();
}

// Sends a request only from Idle with a live registration; after an error or a refusal
// NotRegistered is simply set. While a REGISTER is in flight only the wish is stored, and
// registerFinished unregisters on success or settles in NotRegistered on failure.
void RegistrationCisco::doUnregisterFromServer() {
    trace("Sip::RegistrationCisco::doUnregisterFromServer");
    _desiredRegistrationState = State::NotRegistered;
    if (_controllerState == ControllerState::Idle) {
        if (_realRegistrationState == State::Registered) {
            setState(ControllerState::Updating);
            privateUnregisterFromServer();
        } else if (_realRegistrationState != State::Registering && _realRegistrationState != State::Unregistering) {
            setState(State::NotRegistered);
        }
        return;
    }
    // While paused, or failing over with only a probe in flight (not a REGISTER), nothing is left to
    // wait for; otherwise the request in flight decides.
    if (isPaused(_controllerState) ||
        (_controllerState == ControllerState::FailingOver &&
         (_failoverState == FailoverState::SelectingStandbyServer ||
          _failoverState == FailoverState::VerifyingStandbyServer))) {
        setState(State::NotRegistered);
        setState(ControllerState::Idle);
    }
}

// Reads the expiry deadline of _indexOf.ActiveServer, which must therefore be up to date. An
// owner's scheduler takes over the refresh if there is one; otherwise _controllerTimer runs
// controllerStateExpired, which refreshes when Idle.
void RegistrationCisco::scheduleRefresh() {
    trace("Sip::RegistrationCisco::scheduleRefresh");
    const std::int32_t left = millisecondsLeft(_servers[static_cast<std::size_t>(_indexOf.ActiveServer)]->expiryDeadline());
    if (_owner && _owner->scheduler) {
        _refreshHandle = _owner->scheduler->schedule(engine().effectiveExpires(left));
        return;
    }
    arm(_controllerTimer, &RegistrationCisco::controllerStateExpired, engine().timeoutFromExpires(left));
}

// Records the outcome, then handles success, refusal and failure in turn. A timeout also becomes
// State::Error, but the raw result is still needed for the pause length. Each outcome takes
// account of a wish that changed while the request was in flight.
void RegistrationCisco::registerFinished(RegisterResult result) {
    trace("Sip::RegistrationCisco::registerFinished");
    logState("Sip::RegistrationCisco::registerFinished", "Result", textOf(SipServer::resultName(result)));
    setState(result == RegisterResult::Ok             ? State::Registered
             : result == RegisterResult::Unauthorized ? State::Unauthorized
                                                      : State::Error);
    // Kept in a local because success sets Idle before the follow-up is chosen, and that choice
    // depends on what the REGISTER was for.
    const ControllerState in = _controllerState;
    if (!isBusy(in))
        return;
    const bool wanted = _desiredRegistrationState == State::Registered;
    const std::int32_t target = _indexOfDesired.ActiveServer;
    const std::int32_t count = serverCount();
    // After a timeout the next cycle starts with a pause of 0 ms; other errors use the configured
    // pause.
    const std::int32_t pause =
        result == RegisterResult::Timeout
            ? 0
            : engine().settings().Optional_.Cisco_.PauseBetweenActiveServerSelectionCyclesInMilliseconds;

    if (_realRegistrationState == State::Registered) {
        // An update registers at the active server itself, so only the other states move the
        // index. This must precede scheduleRefresh, which would otherwise read the old server's
        // deadline.
        if (in != ControllerState::Updating)
            _indexOf.ActiveServer = target;
        scheduleRefresh();
        setState(ControllerState::Idle);
        if (!wanted) {
            // Updating must be set again after Idle, since unregisterFinished returns the
            // controller to Idle only from Updating or FallingBack.
            setState(ControllerState::Updating);
            privateUnregisterFromServer();
            return;
        }
        switch (in) {
        // Registering at index 2 of four servers starts standby probes at 3 and token requests at
        // 0. Index 0 has nothing to fall back to, and the last index has no standby.
        case ControllerState::SelectingActiveServer:
            if (serverFollowsActive())
                startSelectingStandbyServer();
            if (_indexOf.ActiveServer != 0)
                startSelectingFallbackServerIfPossible();
            break;
        case ControllerState::FailingOver:
        case ControllerState::Updating:
            // A token obtained in the meantime is used now: the active server is unregistered
            // first, and unregisterFinished then registers at the fallback server.
            if (canFallback()) {
                setState(ControllerState::FallingBack);
                privateUnregisterFromServer();
                break;
            }
            // After a fail-over the standby search starts over, because the active server may have
            // changed. After a plain refresh it starts only if no standby is known or being
            // sought.
            if (serverFollowsActive() && (in == ControllerState::FailingOver ||
                                          _failoverState == FailoverState::NoStandbyServer))
                startSelectingStandbyServer();
            // switchToFallbackServer leaves NoFallbackServer behind, so after a failed fallback
            // this is where the token search starts again.
            if (_fallbackState == FallbackState::NoFallbackServer && _indexOf.ActiveServer != 0)
                startSelectingFallbackServerIfPossible();
            break;
        case ControllerState::FallingBack:
            // The fallback server lies before the server that was active, so a server follows it.
            if (_failoverState == FailoverState::NoStandbyServer && serverFollowsActive())
                startSelectingStandbyServer();
            if (_indexOf.ActiveServer != 0)
                startSelectingFallbackServerIfPossible();
            break;
        default:
            break;
        }
        return;
    }

    // The refusing server still becomes the active one, so a later doRegisterWithServer tries it
    // again instead of starting at index 0. This branch arms no retry timer.
    if (_realRegistrationState == State::Unauthorized) {
        // Other servers would refuse the same credentials: the cycle ends here.
        if (in != ControllerState::Updating)
            _indexOf.ActiveServer = target;
        if (!wanted)
            setState(State::NotRegistered);
        setState(ControllerState::Idle);
        return;
    }

    // Error or Timeout.
    if (!wanted) {
        setState(State::NotRegistered);
        setState(ControllerState::Idle);
        return;
    }
    switch (in) {
    case ControllerState::SelectingActiveServer:
        // With three servers a cycle tries 0, 1 and 2. When 2 fails, 3 < 3 is false and the pause
        // begins, after which controllerStateExpired starts again at 0.
        if (target + 1 < count) {
            setDesiredActiveServer(target + 1);
            privateRegisterWithServer();
        } else {
            setState(ControllerState::SelectingActiveServerPaused);
            arm(_controllerTimer, &RegistrationCisco::controllerStateExpired, pause);
        }
        break;
    case ControllerState::FailingOver:
        // A granted token takes precedence over the next server. Without one, and with server 1 of
        // three active, the cycle is 1, 2, pause, then 1 again; server 0 is not part of it.
        if (canFallback()) {
            setState(ControllerState::FallingBack);
            switchToFallbackServer();
            privateRegisterWithServer();
        } else if (target + 1 == count) {
            setState(ControllerState::FailingOverPaused);
            arm(_controllerTimer, &RegistrationCisco::controllerStateExpired, pause);
        } else {
            setDesiredActiveServer(target + 1);
            privateRegisterWithServer();
        }
        break;
    case ControllerState::FallingBack:
        // The fallback server failed, so the controller returns to the old active server, whose
        // index was never overwritten.
        setState(_failoverState == FailoverState::NoStandbyServer ? ControllerState::FailingOver
                                                                  : ControllerState::Updating);
        setDesiredActiveServer(_indexOf.ActiveServer);
        privateRegisterWithServer();
        break;
    case ControllerState::Updating:
        if (canFallback()) {
            setState(ControllerState::FallingBack);
            switchToFallbackServer();
            privateRegisterWithServer();
            break;
        }
        // Set before the standby is looked at, because pingFinished tests for FailingOver to
        // decide whether to register or just go on probing.
        setState(ControllerState::FailingOver);
        switch (_failoverState) {
        // A paused search has no probe in flight that could continue the fail-over, so it is
        // dropped and handled as if no standby were known.
        case FailoverState::SelectingStandbyServerPaused:
            setState(FailoverState::NoStandbyServer);
            [[fallthrough]];
        case FailoverState::NoStandbyServer:
            setDesiredActiveServer(_indexOf.ActiveServer);
            privateRegisterWithServer();
            break;
        case FailoverState::GotStandbyServer:
            switchToStandbyServer();
            privateRegisterWithServer();
            break;
        case FailoverState::SelectingStandbyServer:
        case FailoverState::VerifyingStandbyServer:
            // The probe's result continues the fail-over.
            break;
        }
        break;
    default:
        break;
    }
}

// The result sets the registration state but not the next step: a failed unregister still leads on
// to the fallback server, or back to the active one, if registration is wanted.
void RegistrationCisco::unregisterFinished(RegisterResult result) {
    trace("Sip::RegistrationCisco::unregisterFinished");
    logState("Sip::RegistrationCisco::unregisterFinished", "Result", textOf(SipServer::resultName(result)));
    setState(result == RegisterResult::Ok             ? State::NotRegistered
             : result == RegisterResult::Unauthorized ? State::Unauthorized
                                                      : State::Error);
    const bool wanted = _desiredRegistrationState == State::Registered;
    if (_controllerState == ControllerState::FallingBack) {
        if (wanted) {
            switchToFallbackServer();
            privateRegisterWithServer();
        } else {
            // The token is kept, so a later doRegisterWithServer can still use it through
            // canFallback.
            setState(ControllerState::Idle);
        }
    } else if (_controllerState == ControllerState::Updating) {
        if (wanted) {
            setDesiredActiveServer(_indexOf.ActiveServer);
            privateRegisterWithServer();
        } else {
            setState(ControllerState::Idle);
        }
    }
}

// Runs from _controllerTimer and is also called directly to refresh early or end a pause, so it
// goes by the state alone. In a busy state it does nothing and leaves the request in flight alone.
void RegistrationCisco::controllerStateExpired() {
    trace("Sip::RegistrationCisco::controllerStateExpired");
    switch (_controllerState) {
    case ControllerState::Idle:
        // The refresh is due.
        setState(ControllerState::Updating);
        setDesiredActiveServer(_indexOf.ActiveServer);
        privateRegisterWithServer();
        break;
    case ControllerState::SelectingActiveServerPaused:
        setState(ControllerState::SelectingActiveServer);
        setDesiredActiveServer(0);
        privateRegisterWithServer();
        break;
    case ControllerState::FailingOverPaused:
        setState(ControllerState::FailingOver);
        setDesiredActiveServer(_indexOf.ActiveServer);
        privateRegisterWithServer();
        break;
    default:
        break;
    }
}

// Also runs when _transportErrorTimer expires. If the controller is busy with only a standby probe
// in flight, neither branch at the end applies and the probe's result carries on.
void RegistrationCisco::networkParametersChanged() {
    trace("Sip::RegistrationCisco::networkParametersChanged");
    if (isPaused(_controllerState) ||
        (_controllerState == ControllerState::Idle && _realRegistrationState == State::Registered)) {
        // Refresh at once, or cut the pause short.
        controllerStateExpired();
        return;
    }
    if (!isBusy(_controllerState))
        return;
    if (_realRegistrationState == State::Registering) {
        // The REGISTER in flight went out over the old network: send it again to the same server.
        _servers[static_cast<std::size_t>(_indexOfDesired.ActiveServer)]->cancelAll();
        setState(State::Error);
        privateRegisterWithServer();
    } else if (_realRegistrationState == State::Unregistering) {
        // The unregister is treated as completed: Ok gives NotRegistered, and unregisterFinished
        // then registers at the next server if that is still wanted.
        _servers[static_cast<std::size_t>(_indexOf.ActiveServer)]->cancelAll();
        unregisterFinished(RegisterResult::Ok);
    }
}

// Errors during a request or a pause are ignored, since their own results and timers already lead
// to the next step. When the delay ends, networkParametersChanged judges the state anew.
void RegistrationCisco::onTransportError(krel::shared_ptr<const krel::error_stack> error) {
    trace("Sip::RegistrationCisco::onTransportError");
    if (_controllerState != ControllerState::Idle || _realRegistrationState != State::Registered)
        return;
    const Settings::Cisco& cisco = engine().settings().Optional_.Cisco_;
    const std::int32_t a = cisco.TransportErrorMinReactionDelayInMilliseconds;
    const std::int32_t b = cisco.TransportErrorMaxReactionDelayInMilliseconds;
    // The two settings may come in either order: 5000 and 1000 give lo = 1000 and hi = 5000, and
    // the generator is called with 4000. The difference is taken in 64 bits because it can exceed
    // the signed 32-bit range: -1 and 2147483647 give 2147483648.
    const std::int32_t lo = std::min(a, b);
    const std::int32_t hi = std::max(a, b);
    const std::int32_t delay =
        lo + static_cast<std::int32_t>((*_random)(static_cast<std::uint32_t>(static_cast<std::int64_t>(hi) - lo)));
    if (auto s = krel::incident::log_debug(KREL_LOCATION, engine().correlationId())) {
        addStateSummary(s);
        s.message("Sip::RegistrationCisco::onTransportError");
        s.add_field("Error", *error);
        s.add_formatted_field("Configured Reaction Delay Range", "%{} ms - %{} ms", a, b);
        s.add_formatted_field("Selected Reaction Delay", "%{} ms", delay);
    }
    arm(_transportErrorTimer, &RegistrationCisco::networkParametersChanged, delay);
}

} // namespace Sip
