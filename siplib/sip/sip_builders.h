#pragma once

// Messages made from other messages: a response to a received request (its destination taken from the
// top Via, RFC 3261 section 18.2.2 with the rport of RFC 3581), the 100 Trying of an INVITE server
// transaction, and the ACK of an INVITE client transaction for a 3xx to 6xx response (section
// 17.1.1.3). The inputs are only read; the caller owns the result.

#include "krel_string.h"
#include "sip/sip_message.h"

namespace Sip {

void make_response(krel::auto_ptr<tree>& out, text_ref code, text_ref phrase, const tree& request);
void make_trying(krel::auto_ptr<tree>& out, const tree& request);
void make_ack(krel::auto_ptr<tree>& out, const tree& request, const tree& response);

} // namespace Sip
