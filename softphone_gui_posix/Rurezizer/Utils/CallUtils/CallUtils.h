// What the desktop screens ask about the calls the SDK holds, the texts that describe them, and the
// few actions over all calls (close the ended ones, end every one, pick up a ringing extension);
// and CallSource, where a call was started from, as the desktop's call requests name it.
//
// Every function reads the SDK afresh through its facade (Rurezizer::instance(): the calls area
// and its conferences) and the call repository; nothing is cached and nothing is kept between
// calls. The groups are the conferences' group ids (ordered by id), the calls of a group those it
// lists for the id. A live call is one whose state is not terminal (Call::isTerminalState); the
// state of a call the SDK no longer knows is Terminated. A call list holds each call once, ordered
// by the identity of its event object.
//
// Without a running SDK, and for a group the SDK does not list, every question gets its empty or
// "no" answer: no calls, none, false, 0, the hold pair (0, 0), empty text ("C0" for the initials),
// and the actions do nothing.
//
// Texts are translation keys translated at the moment they are asked for.
//
// Thread: the main thread, where the SDK runs.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

#include <cstdint>

class QString;
class QWidget;

namespace CallUtils {

using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
// Without duplicates, ordered by the identity of the call event.
using CallList = krel::array<CallEventPointer>;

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

// ---- calls and groups

// The repository's calls whose group is `groupId`: from its live store without the calls that have
// ended, or (with `endedStore`) from its store of ended calls.
CallList groupCalls(const krel::string& groupId, bool endedStore = false);
// Every live call of every group.
CallList liveCalls();
// The repository's live calls, overall and in one group.
std::int32_t liveCallCount();
std::int32_t liveCallCountInGroup(const krel::string& groupId);
// The first call the SDK lists for the group; null when the group is not listed or has no call.
CallEventPointer firstCallOfGroup(const krel::string& groupId);
// The first live call, over the groups and their calls in order, whose event has that event id.
CallEventPointer liveCallWithId(std::uint32_t eventId);
// The first group with a live call; empty text when none has one.
krel::string firstLiveGroup();
// The first group that lists the call; empty text when none does.
krel::string groupOfCall(const CallEventPointer& call);
// The call a call screen presents for the group: an Established call, else one that is Trying or
// Ringing, else IncomingAnswered, IncomingTrying or IncomingRinging, else IncomingIgnored (the first
// of its class in list order); null when the group has none of these.
CallEventPointer mainCallOfGroup(const krel::string& groupId);
Call::State::Type callState(const CallEventPointer& call);
bool groupHasLiveCall(const krel::string& groupId);
bool hasLiveCall();
bool hasEstablishedCall();
// Some call is IncomingTrying or IncomingRinging.
bool hasIncomingRingingCall();
// Some call is Trying or Ringing.
bool hasOutgoingRingingCall();
// Groups with at least one live call.
std::int32_t liveGroupCount();
// The group is listed and has more than one call.
bool isConference(const krel::string& groupId);
// (local, remote): 1 active, 3 on hold, 0 unknown. A single call's own pair; a conference is (1, 1)
// while it is the active group and (3, 0) otherwise; (0, 0) for a group not listed.
Call::HoldState groupHoldStates(const krel::string& groupId);
bool isGroupOnHold(const krel::string& groupId);
bool isCallOnHold(const CallEventPointer& call);
bool isCallHeldLocally(const CallEventPointer& call);
// The desktop preference "incomingCallDisplayMode" is "all" or "notification" (true, too, when the
// preference cannot be read: its default is "all").
bool showsIncomingCallNotification();

// ---- texts

// The status line of a call group's screen: "on_hold" for a held conference, else the time since
// the earliest connection of its established calls; for a single call (or a conference without a
// connection time) by the state of its call: "calling", "connecting", "incoming_call", for an
// established call a transfer or forward in progress ("transfer_in_progress",
// "forward_in_progress"), its hold ("on_hold" when held here, "placed_on_hold" when held by the
// other side) or its duration ("m:ss", from an hour on "h:mm:ss"; the Established state text when
// its connection time is unknown or in the future); for any other state the state's text with the
// call's error code. "empty_string" without a call to describe. `now` is seconds since 2001-01-01
// UTC; the first form reads the clock.
QString groupStatusText(const krel::string& groupId);
QString groupStatusText(const krel::string& groupId, double now);
// The text of a call state, without an error code.
QString callStateText(Call::State::Type state);
// The text of the call's recorded result ("callResult", with "callErrorCode" and "rejectReason");
// for a call without a result "outgoing_call" or "incoming_call" by its direction.
QString callResultText(const Rurezizer::EventHistory::CallEvent& call);
QString callResultText(const CallEventPointer& call);
// For a transferred call (result 2048): "transferred_to_1" with the transfer target's name (as the
// default account's contacts know it, else its address), or "transferred_call" when the call names
// no target; otherwise empty.
QString transferredCallText(const CallEventPointer& call);
// The call's "Diversion" when its account allows the Diversion header ("allowDiversionHeader");
// otherwise empty.
QString diversionText(const CallEventPointer& call);
// Up to two initials of the group's established parties (the first character of each name whose
// initials are ASCII letters only); else "C" and the group's position among the repository's
// groups (empty when the repository knows the group but does not list it, "C0" when it does not
// know it).
QString groupInitials(const krel::string& groupId);
// The names of the remote parties of the group's Established calls, joined with ", " (a party
// without a display name by its address).
QString groupParticipantNames(const krel::string& groupId);
// "m:ss" below an hour, "h:mm:ss" from 3,600 seconds on; empty for a negative value.
QString durationText(std::int64_t seconds);

// ---- actions

// Closes every call of every group that has ended, each logged at Info with the reason ("...
// Closing all calls for group <id> for a reason <reason>"), then logs the number closed and the
// number of calls left in the repository. Returns the number closed (a call the SDK refuses to
// close counts too).
std::int32_t closeAllTerminalCalls(const krel::string& reason);
// Hangs up every call that is Trying, Ringing or Established, and rejects ("generic", with the
// reason text) every one that is IncomingTrying or IncomingRinging; the others are left alone.
void endAllCalls(const krel::string& reason);
// Picks up the call ringing at a monitored extension: with a default account, asks its busy lamp
// for the address and, while the lamp rings with a pick-up code, dials that code from the default
// account with `source` and brings `parent`'s window to the front. Without a default account a
// modal warning ("warning", "no_account_configured_to_pick_the_call") opens over `parent` and this
// returns at once (no nested event loop); every other failure ends it silently.
void pickUpCall(const QString& address, CallSource source, QWidget* parent);

} // namespace CallUtils
