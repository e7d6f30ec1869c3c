// SDP text from a session description (RFC 8866 section 5): what the model holds, in the line order
// of the RFC, every line ended by CR LF and no blank line at the end.
//
// The writer validates nothing and supplies no defaults: o= and s= are always written (with empty
// fields when the model has none), every other optional line only when its text is not empty, lists
// in their stored order and the keyed tables in their sorted order. Compound values come from the
// writers of krel_sdp_attributes.h. A description read by krel::sdp::parse writes a text that parses
// back to an equal description; an SSRC that the model holds without any attribute is written as
// "a=ssrc:<id> cname:" so that it too survives the trip.
//
// Plain functions: any thread, no shared state. Only the core library's capacity and memory errors
// can end a write.
#pragma once

#include "krel_sdp.h"
#include "krel_string.h"

namespace krel::sdp {

string to_string(const session_description& description);

// Appends the text to `out`.
void append_to(string& out, const session_description& description);

} // namespace krel::sdp
