// Which call actions the call screen's bottom banner offers, decided from what is known about the
// shown call group at one moment. A pure function of its inputs, so that the screen can gather them
// from the SDK and tests can give them directly.
//
// The inputs are the account's call-control level, the shape of the group (how many live calls,
// whether one is established or still ringing in, how many other groups are live), the redirection
// manager's flow and what it allows for the group's first call, and whether the far end has offered
// a transfer of that call.
//
// Outline of the result, level `full`, one established call, nothing in flight: DTMF, join (when
// another group is live), add call, attended transfer (unless the manager says it is not
// available) and blind transfer (when possible). `no_transfer` drops the transfers; `basic` leaves
// DTMF alone. While a redirect waits for its target the banner offers cancelling it (and completing
// an attended transfer whose target is assigned) instead of starting another; while one is in
// progress nothing can be started. An offered transfer shows accept and reject.
#pragma once

#include "shared/Call/CallState.h"
#include "shared/Call/RedirectionData.h"

#include <cstdint>
#include <optional>

namespace CallActionRules {

// The account's call-control level. Every account is `full` while no call-control service tells
// otherwise.
enum class FeatureLevel : std::int32_t { basic = 0, no_transfer = 1, full = 2 };

struct Situation {
    // Calls of the group not in a terminal state.
    std::int32_t liveCallsInGroup = 0;
    // Groups, this one included, that have a call not in a terminal state.
    std::int32_t liveGroups = 0;
    // The state of the group's first call (what a single call's participant view shows).
    Call::State::Type firstCallState = Call::State::Terminated;
    bool establishedCallInGroup = false;
    // Some call anywhere is Ringing or Established.
    bool ringingOrEstablishedCall = false;
    // The far end offered a transfer of the first call, which waits for an answer.
    bool transferOffered = false;
    // What the redirection manager allows for the first call.
    bool blindTransferPossible = false;
    Call::Redirection::AttendedTransferCapability attendedTransferCapability =
        Call::Redirection::AttendedTransferCapability::NotAvailable();
    Call::Redirection::RedirectState redirectState = Call::Redirection::RedirectState::Inactive();
    Call::Redirection::RedirectType redirectType = Call::Redirection::RedirectType::None();
    // The shared preference "norec": recording is not offered.
    bool recordingForbidden = false;
    // The first call is being recorded.
    bool recording = false;
};

// The ten default buttons, in the banner's row order.
struct Buttons {
    bool dtmf = true;
    bool acceptTransfer = false;
    bool rejectTransfer = false;
    bool completeAttendedTransfer = false;
    bool cancelRedirect = false;
    bool join = false;
    bool split = false;
    bool addCall = false;
    bool attendedTransfer = false;
    bool blindTransfer = false;

    friend bool operator==(const Buttons&, const Buttons&) = default;
};

struct Outcome {
    Buttons buttons;
    // The call screen's top-banner buttons; an empty value leaves the button as it is.
    std::optional<bool> recordVisible;
    std::optional<bool> switchToWindowVisible;
    // The group has no call to record: the record button looks and acts disabled.
    bool recordDisabled = false;
    // The record button's "selected" mark; only meaningful with a call.
    bool recordSelected = false;
};

Outcome decide(FeatureLevel level, const Situation& situation);

} // namespace CallActionRules
