// The call-event values the event-history layer keeps itself: the call result flags, the error
// text of a failed call and the call's duration; and the call events of arriving calls with the
// remote party they follow.
//
// One thread at a time (the event's, see Event.h).
#pragma once

#include <cstdint>

#include "krel_string.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/PartyEvents.h"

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

// --- the call events of arriving calls and their remote party (CallEventFunctions.cpp) ---

// One Diversion header value of an INVITE.
struct DiversionEntry {
    krel::string displayName;
    krel::string uri;
};

// An arriving SIP call as the registration agents hand it over.
struct IncomingSipCall {
    SipPartyAddress remoteParty;
    // The INVITE's Diversion headers in header order, the most recent diversion first.
    krel::array<DiversionEntry> diversions;
    // The INVITE's "X-CalledLabel", when it has one.
    krel::optional<krel::string> calledLabel;
};

// A call while it goes on, as the call repository reports it.
struct OngoingCall {
    // Only SIP calls follow their remote party.
    bool isSip = false;
    SipPartyAddress remoteParty;
    krel::string accountId;
};

// The event of an arriving SIP call: incoming, its sender the remote user's address, and "Diversion"
// naming on whose behalf the call arrives (the chosen Diversion entry's name or user part, a matched
// contact's name when the account allows it; else the "X-CalledLabel").
CallEvent::Pointer createIncomingSipCallEvent(krel::array_const_ref<char> accountId, const IncomingSipCall& call,
                                              const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());
CallEvent::Pointer createIncomingXmppCallEvent(krel::array_const_ref<char> accountId, const XmppPartyAddress& caller,
                                               const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());

// Follows the call's remote party. When the network reports another party, the event's remote user
// is replaced (keeping the old one's status, times and attributes) and this event alone moves to the
// new party's conversation: the earlier calls and messages with the old party stay where they are.
// When only a display name arrives for a party that no contact names, it is written to the remote
// user and to the stream's party. The event is consumed; whatever changed is written.
void updateCallEventRemoteParty(CallEvent::Pointer&& event, const OngoingCall& call,
                                const PartyEventsEnvironment& environment = sdkPartyEventsEnvironment());

} // namespace Rurezizer::EventHistory
