// Questions the desktop asks about the calls of the SDK's call repository, over all accounts, and
// where a call was started, as the desktop's call requests name it. The questions answer false while
// the repository cannot be reached (no SDK running).
//
// Thread: the main thread.
#pragma once

#include "krel_string.h"
#include "krel_string_enum.h"

namespace CallUtils {

// Some call is in the state IncomingTrying or IncomingRinging.
bool hasIncomingCall();
// Some call is in the state Established.
bool hasEstablishedCall();

// Closes every call of every group that has ended, so that the SDK lets go of it, logging each
// ("Closing all calls for group ... for a reason ...") and then how many were closed and how many
// calls remain.
void closeAllTerminalCalls(krel::string_ref reason);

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
