// Standby and fallback selection beside the controller: keep-alive probes of the servers after the
// active one, and token requests to the servers before it.

#include "Sip_RegistrationCisco.h"

#include <algorithm>

#include "Sip_Shared.h"

namespace Sip {

// Looks for a standby by probing the servers after the active one in turn, and for a fallback by
// asking the servers from index 0 for a token. For both searches _indexOfDesired holds the
// candidate being asked and _indexOf the server found. Timers restart a search after a pause or
// check a known standby again. The searches run beside the controller, but when it is failing
// over, a probe result or a token leads directly to a REGISTER, so both handlers read
// _controllerState.
void RegistrationCisco::pingStandbyServer() {
    trace("Sip::RegistrationCisco::pingStandbyServer");
    logState("Sip::RegistrationCisco::pingStandbyServer");
    SipServer& server = *_servers[static_cast<std::size_t>(_indexOfDesired.StandbyServer)];
    server.setPingCallback([this](RegisterResult r) { pingFinished(r); });
    server.writePingRequest();
}

// Selecting looks for a first standby, verifying checks the known one and those before it. Each
// outcome either sends the next probe, arms the timer or, when failing over, hands over to a
// REGISTER.
void RegistrationCisco::pingFinished(RegisterResult result) {
    trace("Sip::RegistrationCisco::pingFinished");
    logState("Sip::RegistrationCisco::pingFinished", "Result", textOf(SipServer::resultName(result)));
    const bool selecting = _failoverState == FailoverState::SelectingStandbyServer;
    // The search was ended while the probe was in flight, so its result no longer matters.
    if (!selecting && _failoverState != FailoverState::VerifyingStandbyServer)
        return;
    const std::int32_t c = _indexOfDesired.StandbyServer;
    const std::int32_t count = serverCount();
    const std::int32_t active = _indexOf.ActiveServer;
    const bool failingOver = _controllerState == ControllerState::FailingOver;
    // After the last candidate the search wraps round to the server that follows the active one.
    const std::int32_t next = c + 1 == count ? active : c + 1;

    if (result == RegisterResult::Ok) {
        _indexOf.StandbyServer = c;
        arm(_failoverTimer, &RegistrationCisco::failoverStateExpired,
            engine().settings().Optional_.Cisco_.PauseBetweenStandbyServerVerificationCyclesInMilliseconds);
        setState(FailoverState::GotStandbyServer);
        if (failingOver) {
            switchToStandbyServer();
            privateRegisterWithServer();
        }
        return;
    }
    if (selecting) {
        if (failingOver) {
            // With four servers and server 1 active, a failed probe of 2 leads to a REGISTER at 3,
            // and a failed probe of 3 to one at the active server 1.
            setDesiredActiveServer(next);
            setState(FailoverState::NoStandbyServer);
            privateRegisterWithServer();
        } else if (c + 1 == count) {
            // The whole list has failed. A final timeout restarts the search with a 0 ms pause
            // instead of the configured one.
            setState(FailoverState::SelectingStandbyServerPaused);
            arm(_failoverTimer, &RegistrationCisco::failoverStateExpired,
                result == RegisterResult::Timeout
                    ? 0
                    : engine().settings().Optional_.Cisco_.PauseBetweenStandbyServerSelectionCyclesInMilliseconds);
        } else {
            _indexOfDesired.StandbyServer = c + 1;
            pingStandbyServer();
        }
        return;
    }
    // Verifying: a server before the standby failed, or the standby itself.
    const std::int32_t s = _indexOf.StandbyServer;
    // With server 0 active and standby 2, verifying probes 1, then 2. A failure of 2 lands here
    // and loses the standby; a failure of 1 leaves it in place.
    if (c >= s) {
        _indexOf.StandbyServer = noServer;
        if (failingOver) {
            setDesiredActiveServer(next);
            setState(FailoverState::NoStandbyServer);
            privateRegisterWithServer();
        } else {
            setState(FailoverState::SelectingStandbyServer);
            // The search goes on behind the failed standby: with four servers and server 0 active,
            // a failure of 2 leads to 3, and a failure of 3 back to 1.
            _indexOfDesired.StandbyServer = c + 1 == count ? active + 1 : c + 1;
            pingStandbyServer();
        }
    } else if (failingOver) {
        // Only a better candidate failed, so the fail-over uses the known standby without waiting
        // for its probe.
        setState(FailoverState::GotStandbyServer);
        switchToStandbyServer();
        privateRegisterWithServer();
    } else {
        _indexOfDesired.StandbyServer = c + 1;
        pingStandbyServer();
    }
}

// Does nothing outside the two waiting states, so a timer that fires after the standby was used
// starts no probe.
void RegistrationCisco::failoverStateExpired() {
    trace("Sip::RegistrationCisco::failoverStateExpired");
    if (_failoverState == FailoverState::SelectingStandbyServerPaused)
        setState(FailoverState::SelectingStandbyServer);
    else if (_failoverState == FailoverState::GotStandbyServer)
        setState(FailoverState::VerifyingStandbyServer);
    else
        return;
    if (!serverFollowsActive()) {
        setState(FailoverState::NoStandbyServer);
        return;
    }
    // A check probes from the server after the active one up to the standby: the first that answers
    // becomes the standby, so a better one replaces it.
    _indexOfDesired.StandbyServer = _indexOf.ActiveServer + 1;
    pingStandbyServer();
}

// Needs a known standby, because its index is used unchecked, and must be followed by
// privateRegisterWithServer. Clearing the standby makes the next search start from the new active
// server.
void RegistrationCisco::switchToStandbyServer() {
    trace("Sip::RegistrationCisco::switchToStandbyServer");
    setDesiredActiveServer(_indexOf.StandbyServer);
    _indexOf.StandbyServer = noServer;
    setState(FailoverState::NoStandbyServer);
}

bool RegistrationCisco::noCall() {
    return engine().activeCallCount() == 0;
}

// Each search starts again at index 0, so the earliest server gets the first chance. During a call
// no token is requested, and the attempt is repeated after the pause.
void RegistrationCisco::startSelectingFallbackServerIfPossible() {
    trace("Sip::RegistrationCisco::startSelectingFallbackServerIfPossible");
    if (noCall()) {
        setState(FallbackState::SelectingFallbackServer);
        _indexOfDesired.FallbackServer = 0;
        requestTokenFromFallbackServer();
    } else {
        setState(FallbackState::SelectingFallbackServerPaused);
        arm(_fallbackTimer, &RegistrationCisco::fallbackStateExpired,
            engine().settings().Optional_.Cisco_.PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
    }
}

void RegistrationCisco::requestTokenFromFallbackServer() {
    trace("Sip::RegistrationCisco::requestTokenFromFallbackServer");
    logState("Sip::RegistrationCisco::requestTokenFromFallbackServer");
    SipServer& server = *_servers[static_cast<std::size_t>(_indexOfDesired.FallbackServer)];
    server.setRequestTokenCallback([this](RequestTokenResult r) { requestTokenFinished(r); });
    server.writeRequestTokenRequest();
}

void RegistrationCisco::requestTokenFinished(RequestTokenResult result) {
    trace("Sip::RegistrationCisco::requestTokenFinished");
    logState("Sip::RegistrationCisco::requestTokenFinished", "Result", textOf(SipServer::resultName(result)));
    const std::int32_t f = _indexOfDesired.FallbackServer;
    const std::int32_t pause = engine().settings().Optional_.Cisco_.PauseBetweenFallbackServerSelectionCyclesInMilliseconds;
    switch (result) {
    case RequestTokenResult::Token:
        _indexOf.FallbackServer = f;
        setState(FallbackState::GotFallbackServer);
        // canFallback comes first, so during a call the token is given up even if registration is
        // not wanted. Without a call an unwanted token is kept for a later doRegisterWithServer.
        if (!canFallback() || _desiredRegistrationState != State::Registered)
            return;
        // The active server is unregistered first, and unregisterFinished then switches to the
        // fallback server.
        if (_controllerState == ControllerState::Idle) {
            setState(ControllerState::FallingBack);
            privateUnregisterFromServer();
        } else if ((_controllerState == ControllerState::FailingOver &&
                    (_failoverState == FailoverState::SelectingStandbyServer ||
                     _failoverState == FailoverState::VerifyingStandbyServer)) ||
                   _controllerState == ControllerState::FailingOverPaused) {
            // No REGISTER is in flight here, only a probe or a pause, so the fallback server is
            // tried at once. In other busy states the token waits, and registerFinished looks at
            // it after an update or a fail-over attempt.
            setState(ControllerState::FallingBack);
            switchToFallbackServer();
            privateRegisterWithServer();
        }
        return;
    case RequestTokenResult::TryLater: {
        // With a pause of 60000 ms, a Retry-After of 90000 ms is kept for server 0 but cut to
        // 60000 for server 1. Either way the next search begins at 0, not at f.
        std::int32_t wait = millisecondsLeft(_servers[static_cast<std::size_t>(f)]->retryAfterDeadline());
        // Only the first server's Retry-After is waited out in full: the servers between it and the
        // active one may grant a token sooner.
        if (f != 0)
            wait = std::min(wait, pause);
        setState(FallbackState::SelectingFallbackServerPaused);
        arm(_fallbackTimer, &RegistrationCisco::fallbackStateExpired, wait);
        return;
    }
    case RequestTokenResult::Error:
        // With server 2 active, an error from 0 leads to 1; an error from 1 gives 2 < 2, which is
        // false, and the pause begins. A call that started in the meantime also stops the search.
        _indexOfDesired.FallbackServer = f + 1;
        // Only servers of higher priority than the active one are candidates; the active one is never asked.
        if (f + 1 < _indexOf.ActiveServer && f + 1 < serverCount() && noCall()) {
            requestTokenFromFallbackServer();
        } else {
            setState(FallbackState::SelectingFallbackServerPaused);
            arm(_fallbackTimer, &RegistrationCisco::fallbackStateExpired, pause);
        }
        return;
    }
}

void RegistrationCisco::fallbackStateExpired() {
    trace("Sip::RegistrationCisco::fallbackStateExpired");
    startSelectingFallbackServerIfPossible();
}

// Not a plain query: during a call it discards the token and arms the timer. A true result leaves
// the token in place for switchToFallbackServer.
bool RegistrationCisco::canFallback() {
    trace("Sip::RegistrationCisco::canFallback");
    if (_fallbackState != FallbackState::GotFallbackServer)
        return false;
    if (noCall())
        return true;
    // A token that cannot be used at once is given up, and asked for again after the pause.
    _indexOf.FallbackServer = noServer;
    setState(FallbackState::SelectingFallbackServerPaused);
    arm(_fallbackTimer, &RegistrationCisco::fallbackStateExpired,
        engine().settings().Optional_.Cisco_.PauseBetweenFallbackServerSelectionCyclesInMilliseconds);
    return false;
}

// Requires GotFallbackServer, since the index is used unchecked. The token counts as spent even if
// the REGISTER that follows fails.
void RegistrationCisco::switchToFallbackServer() {
    trace("Sip::RegistrationCisco::switchToFallbackServer");
    setDesiredActiveServer(_indexOf.FallbackServer);
    _indexOf.FallbackServer = noServer;
    setState(FallbackState::NoFallbackServer);
}

} // namespace Sip
