// Questions the desktop asks about the calls of the SDK's call repository, over all accounts. Both
// answer false while the repository cannot be reached (no SDK running).
//
// Thread: the main thread.
#pragma once

namespace CallUtils {

// Some call is in the state IncomingTrying or IncomingRinging.
bool hasIncomingCall();
// Some call is in the state Established.
bool hasEstablishedCall();

} // namespace CallUtils
