// The vocabulary of call redirection: the kinds of redirect flow, their states, what an attended
// transfer can offer for a call, and the records that the redirection manager hands its observers.
// Their texts are the names that logs, screens and function triggers read.
//
// Plain values; the call events they carry are counted references.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/EventHistory/Event.h"

#include <cstdint>

namespace Call::Redirection {

using EventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

KREL_STRING_ENUM(RedirectType, (None, 0, "None"), (Forward, 1, "Forward"), (BlindTransfer, 2, "BlindTransfer"),
                 (AttendedTransfer, 3, "AttendedTransfer"));

// "Cancelled" belongs to the shared vocabulary; the manager itself never enters it (a cancelled flow
// goes straight back to "Inactive").
KREL_STRING_ENUM(RedirectState, (Inactive, 0, "Inactive"), (SourceAssigned, 1, "SourceAssigned"),
                 (TargetAssigned, 2, "TargetAssigned"), (InProgress, 3, "InProgress"), (Succeeded, 4, "Succeeded"),
                 (Failed, 5, "Failed"), (Cancelled, 6, "Cancelled"));

KREL_STRING_ENUM(AttendedTransferCapability, (NotAvailable, 0, "NotAvailable"), (Direct, 1, "Direct"),
                 (PickAnotherCall, 2, "PickAnotherCall"), (NewCall, 3, "NewCall"));

KREL_STRING_ENUM(RedirectionParticipantType, (Source, 0, "Source"), (Target, 1, "Target"));

// The participant an account's "attTransferReferDirection" names: an exact name first, then one that
// differs only in letter case; any other text (the empty one included) means Source.
RedirectionParticipantType parseReferDirection(krel::string_ref text);

// What the screens may offer for one call.
struct RedirectCapabilities {
    bool canForward = false;
    bool canBlindTransfer = false;
    AttendedTransferCapability attendedTransferCapability = AttendedTransferCapability::NotAvailable();
    // The other calls this one could be joined to, in the repository's call order.
    krel::array<EventPointer> attendedTransferCandidates;
};

namespace Callbacks {

// Each record carries the flow's values as they are after the change it reports.
struct SourceChangeData {
    RedirectType flowType = RedirectType::None();
    EventPointer source;
};

struct TargetChangeData {
    RedirectType flowType = RedirectType::None();
    EventPointer source;
    EventPointer target;
};

struct StateChangeData {
    RedirectType flowType = RedirectType::None();
    EventPointer source;
    RedirectState state = RedirectState::Inactive();
};

struct SuccessfulRedirectData {
    // Whole seconds since 1970 (UTC) when the record was built; 64-bit, past 2038.
    std::int64_t time = 0;
    EventPointer source;
    krel::string sourceTransportUri;
    krel::string targetTransportUri;
    // The target event's "callId", when it has one.
    krel::optional<krel::string> targetCallId;
};

} // namespace Callbacks

// The address a redirect reached or left, as the successful-redirect record names it: the event's
// "dialActionRewrittenTransportUri" when present (its remote user's normalised address when that
// value is empty), else the remote user's "fullTransportUri", else the remote user's normalised
// address. The remote user is the event's first, or the shared placeholder when it has none.
krel::string redirectTransportUri(const Rurezizer::EventHistory::CallEvent& event);

} // namespace Call::Redirection
