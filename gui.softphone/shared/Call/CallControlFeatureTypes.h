// The value types of the call control features: an account's call feature level, the kinds of call
// forwarding, an enabled account with its auto-answer flag, and the two intermediate records of the
// forwarding pipeline. Their texts are what logs, screens and provisioning read.
//
// Plain values; any thread.
#pragma once

#include "krel_array_map.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::Call {

// How much call control an account offers: the call screens offer transfers only at "full".
KREL_STRING_ENUM(CallFeatureLevel, (basic, 0, "basic"), (no_transfer, 1, "no_transfer"), (full, 2, "full"));

// "Disabled" is only ever a summary; the others name when calls are forwarded.
KREL_STRING_ENUM(CallForwardingType, (Disabled, 0, "Disabled"), (Always, 1, "Always"), (Busy, 2, "Busy"),
                 (NoAnswer, 3, "NoAnswer"), (NotReachable, 4, "NotReachable"));

// In value order, without repeats: Always, Busy, NoAnswer, NotReachable.
using CallForwardingTypes = krel::array_set<CallForwardingType>;

struct AccountWithAutoAnswer {
    krel::stable_array<char> accountId;
    bool autoAnswer = false;

    friend bool operator==(const AccountWithAutoAnswer& a, const AccountWithAutoAnswer& b) noexcept {
        return a.accountId.view() == b.accountId.view() && a.autoAnswer == b.autoAnswer;
    }
};

// An account's unconditional forwarding target and its "dfks" flag.
struct AccountPropsPack {
    krel::optional<krel::generic_peer_address> forwardingTarget;
    bool dfks = false;
};

// An account's unconditional, on-busy and on-no-answer forwarding targets.
struct AccountDfksProps {
    krel::optional<krel::generic_peer_address> forwardingTarget;
    krel::optional<krel::generic_peer_address> forwardingBusyTarget;
    krel::optional<krel::generic_peer_address> forwardingNoAnswerTarget;
};

} // namespace Rurezizer::Call
