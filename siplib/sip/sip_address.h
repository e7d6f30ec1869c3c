#pragma once

// Address forms: name-addr values (display name, URI, header parameters) and SIP, SIPS and tel URIs,
// parsed (by matchers equivalent to the byte scanners) into the message tree's name-addr and "Uri" nodes, and written back
// with the escaping of RFC 3261 section 25.
//
// Parsers return false for text they do not accept and leave the target as it was (a list keeps the
// entries stored before the bad one); they never throw for bad input.

#include "krel_array.h"
#include "sip/sip_message.h"
#include "sip/sip_scanner.h"

namespace Sip {

// A name-addr, or a bare URI without display name or angle brackets, into the child `name` of `parent`
// (replaced as a whole on success).
// A display name the grammar refuses is dropped: the value is read again from its first "<".
[[nodiscard]] bool parse_name_addr(tree& parent, text_ref name, text_ref text);
// A comma-separated list: one child `entry_name` per element appended to the child `list_name`.
[[nodiscard]] bool parse_name_addr_list(tree& parent, text_ref list_name, text_ref entry_name, text_ref text);
// Fills an empty name-addr node from one `address-entry` of a name-addr scan of `text`.
[[nodiscard]] bool fill_name_addr(tree& node, const scan_node& entry, text_ref text);
// A "sip:", "sips:" or "tel:" URI; on success `node` becomes the "Uri" node.
[[nodiscard]] bool parse_uri(tree& node, text_ref text);
[[nodiscard]] bool parse_sip_uri(tree& node, text_ref text);
[[nodiscard]] bool parse_tel_uri(tree& node, text_ref text);

// The same parses through the byte scanners alone: what the parses above fall back to for values with
// more elements than their matchers hold, and the reference the matchers are checked against.
[[nodiscard]] bool parse_name_addr_scanned(tree& parent, text_ref name, text_ref text);
[[nodiscard]] bool parse_name_addr_list_scanned(tree& parent, text_ref list_name, text_ref entry_name, text_ref text);
[[nodiscard]] bool parse_sip_uri_scanned(tree& node, text_ref text);
[[nodiscard]] bool parse_tel_uri_scanned(tree& node, text_ref text);

void write_name_addr(krel::string& out, const tree& node, bool keep_hash_in_user);
krel::string& write_uri(krel::string& out, const tree& uri, bool keep_hash_in_user);
// A double quote, the text with '"', '\\' and control bytes (but HTAB) backslash-escaped and each CR
// or LF (which no quoted pair may carry) made a blank, a double quote.
void write_quoted_string(krel::string& out, text_ref text);

// %HH escapes replaced by their bytes, walking from the end (so "%2541" gives "%41").
void unescape_percent(krel::string& text);
void escape_user(krel::string& out, text_ref text, bool keep_hash);
void escape_password(krel::string& out, text_ref text);
void escape_param(krel::string& out, text_ref text);
void escape_header(krel::string& out, text_ref text);

} // namespace Sip
