// Questions the desktop asks about the calls of the SDK's call repository, over all accounts, and
// where a call was started, as the desktop's call requests name it. The questions answer false while
// the repository cannot be reached (no SDK running).
//
// Thread: the main thread.
#pragma once

#include "krel_string_enum.h"

namespace CallUtils {

// Some call is in the state IncomingTrying or IncomingRinging.
bool hasIncomingCall();
// Some call is in the state Established.
bool hasEstablishedCall();
// Some call is live: its state is not terminal.
bool hasLiveCall();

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
