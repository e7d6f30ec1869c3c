// Questions the desktop asks about the calls of the SDK's call repository, over all accounts, and
// where a call was started, as the desktop's call requests name it. The questions answer false while
// the repository cannot be reached (no SDK running).
//
// Thread: the main thread.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

namespace CallUtils {

using CallPointer = Rurezizer::EventHistory::CallEvent::Pointer;

// Some call is in the state IncomingTrying or IncomingRinging.
bool hasIncomingCall();
// Some call is in the state Established.
bool hasEstablishedCall();

// Groups are the ids the SDK's conferences interface lists, in id order; a live call is one whose
// state is not terminal. A group the SDK does not list has no calls.

// The calls of the group as the call repository files them (`ended`: its store of ended calls
// instead of its live store, whose ended calls are dropped), each once, ordered by identity.
krel::array<CallPointer> groupCalls(const krel::string& groupId, bool ended = false);
// The first group with a live call; empty when none.
krel::string firstLiveGroup();
bool groupHasLiveCall(const krel::string& groupId);
// The call to present for the group: an Established call, else an outgoing Trying or Ringing one,
// else an incoming IncomingAnswered, IncomingTrying or IncomingRinging one, else an IncomingIgnored
// one (the first of groupCalls' order in each class); empty when none.
CallPointer mainCallOfGroup(const krel::string& groupId);
// The first call the SDK lists for the group; empty when it lists none.
CallPointer firstCallOfGroup(const krel::string& groupId);
// Terminated for a call the SDK no longer holds.
Call::State::Type callState(const CallPointer& call);

KREL_STRING_ENUM(CallSource,
                 (QuickDial, 0, "QuickDial"),
                 (Keypad, 1, "Keypad"),
                 (Stream, 2, "Stream"),
                 (Toast, 3, "Toast"),
                 (Headset, 4, "Headset"),
                 (ContactItem, 5, "ContactItem"),
                 (ExternalCommand, 6, "ExternalCommand"),
                 (IncomingCall, 7, "IncomingCall"),
                 (Unknown, 8, "Unknown"),
                 (ServerHistory, 9, "ServerHistory"));

} // namespace CallUtils
