// Whether a placed call's INVITE has left yet. Nothing of a call's media can flow before its INVITE
// has gone out, so what only the media need (the sound devices opened for the call) can come after
// it without anything being heard later.
//
// Thread: the main thread (the call's own).
#pragma once

#include "krel_message.h"

namespace Call {

class Base;

// True for a SIP call we placed that is still trying and whose engine call has no dialog yet (the
// dialog is made with the INVITE); false for every other call.
bool awaitsFirstRequest(const Base& call);

// For a call that awaitsFirstRequest: `sent` is posted once its INVITE has left, replacing a message
// armed before (the engine call holds one; it goes with the call unrun). False, with `sent`
// dropped, for any other call.
bool notifyFirstRequestSent(const Base& call, krel::auto_ptr<krel::message> sent);

} // namespace Call
