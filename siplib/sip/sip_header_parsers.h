#pragma once

// The value parsers of the header table: each turns the text of one header line into nodes under the
// message's "Headers" node. Only CSeq, RAck, the name-addr forms and Via can fail; every other parser
// stores whatever it is given (odd text ends up as odd tokens or parameters).
//
// Parameter values lose one pair of surrounding quotes only when the closing quote matches the opening
// one; a value that merely starts with a quote is kept as written, so nothing of it is lost.

#include "sip/sip_message.h"

namespace Sip {

bool parse_text_header(tree& headers, text_ref name, text_ref value);
bool parse_call_id(tree& headers, text_ref name, text_ref value);
bool parse_content_encoding(tree& headers, text_ref name, text_ref value);
bool parse_subject(tree& headers, text_ref name, text_ref value);
bool parse_number_header(tree& headers, text_ref name, text_ref value);
bool parse_cseq(tree& headers, text_ref name, text_ref value);
bool parse_rack(tree& headers, text_ref name, text_ref value);
bool parse_token_list(tree& headers, text_ref name, text_ref value);
bool parse_typed_header(tree& headers, text_ref name, text_ref value);
bool parse_authentication_info(tree& headers, text_ref name, text_ref value);
bool parse_authentication_list(tree& headers, text_ref name, text_ref value);
bool parse_call_info(tree& headers, text_ref name, text_ref value);
bool parse_reason(tree& headers, text_ref name, text_ref value);
bool parse_name_addr_header(tree& headers, text_ref name, text_ref value);
bool parse_name_addr_list_header(tree& headers, text_ref name, text_ref value);
bool parse_diversion(tree& headers, text_ref name, text_ref value);
bool parse_via(tree& headers, text_ref name, text_ref value);
// parse_via through the byte scanner alone: its fallback for long lists and the reference it is
// checked against.
bool parse_via_scanned(tree& headers, text_ref name, text_ref value);

// One parameter item ("name", "name=value", "name=\"quoted\"") stored into `params`: a repeated name
// keeps its first position and takes the later value.
void store_parameter_item(tree& params, text_ref item);
// A parameter list: items split at each separator outside quotes, the separator and the following gap
// characters (`gap`, which includes the separator) skipped.
void store_parameter_list(tree& params, text_ref list, char separator, std::string_view gap);

} // namespace Sip
