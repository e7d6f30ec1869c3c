// How a call reached this device, for the layers above the SDK (they do not see the SIP call kinds'
// headers, which bring in the signalling stack's).
//
// Thread: the main thread, as the calls'.
#pragma once

namespace Call {

class Base;

// A push announced the call: a pushed SIP call still waiting for its INVITE, or one whose INVITE
// carries the push's "X-Push-ID". The push-capable registration agent makes every incoming call a
// pushed SIP call, also one whose INVITE came straight over SIP with no push before it: that one
// is not pushed.
bool announcedByPush(const Base& call);

} // namespace Call
