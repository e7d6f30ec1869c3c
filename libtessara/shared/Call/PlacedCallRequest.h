// Whether a placed call's INVITE has left yet. Nothing of a call's media can flow before its INVITE
// has gone out, so what only the media need (the sound devices opened for the call) can come after
// it without anything being heard later.
//
// Thread: the main thread (the call's own).
#pragma once

namespace Call {

class Base;

// True for a SIP call we placed that is still trying and whose engine call has no dialog yet (the
// dialog is made with the INVITE); false for every other call.
bool awaitsFirstRequest(const Base& call);

} // namespace Call
