// The call-event values the event-history layer keeps itself: the call result flags, the error
// text of a failed call and the call's duration.
//
// One thread at a time (the event's, see Event.h).
#pragma once

#include <cstdint>

#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::EventHistory {

// "callResult" = decimal text of the flags (CallEvent::callResult*), replacing the previous value.
void setCallResult(CallEvent& event, std::int32_t result);
// "callResult" as a whole decimal signed 32-bit number; 0 when missing or malformed.
std::int32_t callResult(const CallEvent& event) noexcept;
void setCallErrorCode(CallEvent& event, krel::array_const_ref<char> errorCode);
// Empty when missing.
krel::string callErrorCode(const CallEvent& event);
// The number at the start of "callDuration" read in the C locale (what follows is ignored); 0 when
// missing or when no number starts the text.
double callDuration(const CallEvent& event);
// Seconds written with "%f" in the C locale (12.5 -> "12.500000").
void setCallDuration(CallEvent& event, double seconds);
// The time from the first remote user's delivery (the moment the call connected) to `endTime`;
// nothing for a call that never connected.
void setCallDurationUntil(CallEvent& event, double endTime);

} // namespace Rurezizer::EventHistory
