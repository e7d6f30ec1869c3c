#pragma once

// The message writer: a message tree back into wire text. The start line, one line per header node in
// the order of "Headers" (each node written by the writer its name selects, unknown nodes as
// "name: data"), a Content-Length line computed from the body, the empty line and the body. Lines end
// with CR LF; the writer never folds lines and never uses compact names.
//
// The Content-Length line is always the writer's own: a "Content-Length" node under "Headers" (parsed
// messages carry one) is not written, so the text never carries two of them.
//
// Parameter values that the header parsers unquoted (Content-Type, Event, Reason, Call-Info,
// credentials ...) are written quoted again when they are not tokens.

#include "krel_string.h"
#include "sip/sip_message.h"

namespace Sip {

// Appends one or more header lines for `node`, separated by CR LF, without a CR LF after the last.
using header_writer = void (*)(krel::string& out, const tree& node, bool keep_hash_in_user);

header_writer header_writer_for(text_ref node_name) noexcept;
void write_head(krel::string& out, const tree& message, bool keep_hash_in_user);
void write_message(krel::string& out, const tree& message, bool keep_hash_in_user);

} // namespace Sip
