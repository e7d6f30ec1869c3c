// Reading SDP text (RFC 8866 section 5) into a session description.
//
// One pass over the bytes, line by line; CR LF, a lone LF and a lone CR all end a line, and empty
// lines are allowed anywhere. The line order of RFC 8866 is enforced: session level v=, o=, s=, at
// most one each of i=, u=, e=, p=, c=, any b=, at least one t= (each followed by any r=), at most one
// z= and k=, then the session attributes; each media section m=, at most one i=, any c=, any b=, at
// most one k=, with its a= lines anywhere after the m= line. A line out of place, a type letter that
// is not one of these (or not in the first column, or in upper case), a kept line without "=" after
// its letter, or a wrong field count in v= (one field), o= (six), c= (three), t= (two) or m= (at least
// four) fails the whole text. Lines the model does not keep (session i=, u=, e=, p=, b=, r=, z=, k=;
// media b=, k=) are skipped unchecked. Fields are separated by single blanks; two blanks make an
// empty field. The last line needs no line end.
//
// Attributes are never a reason to fail: the known ones go into their typed fields (values read by
// the grammars of krel_sdp_attributes.h; a candidate or crypto value they refuse is dropped, and so
// is an rtpmap or fmtp without a payload type), the others stay as whole texts in the level's list.
//
// SDP comes from peers, so what a text can make us hold is bounded: a text longer than
// max_text_size, more than max_media sections, or more than max_attributes a= lines at one level
// is refused (without these a text could grow a table entry by entry at the cost of the square of its
// length); nothing is ever read outside the text.
//
// Failure is reported by the result only: nothing is logged and nothing is raised for bad input, and
// the output keeps its old content. Plain function: any thread, no state between calls.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_sdp.h"

namespace krel::sdp {

inline constexpr std::int32_t max_text_size = 256 * 1024;
inline constexpr std::int32_t max_media = 256;
inline constexpr std::int32_t max_attributes = 1024;

// On success the whole of `out` is replaced by the description read.
[[nodiscard]] bool parse(session_description& out, array_const_ref<char> text);

} // namespace krel::sdp
