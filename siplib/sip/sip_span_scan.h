#pragma once

// Hand-written matchers for the forms every message carries (name-addr lists, SIP, SIPS and tel URIs,
// Via lists). Each accepts exactly the texts its byte scanner accepts and reports the spans the scanner's
// tree would give, but runs as one pass over the bytes without a node per byte; the message parser
// spends most of its time in these forms.
//
// A matcher holds a fixed number of elements (list entries, parameters); a text with more answers
// `unknown` and the caller falls back to the scanner, so no text is refused for its length alone.
// The matchers allocate, throw and log nothing.

#include <cstdint>

#include "sip/sip_message.h"

namespace Sip {

enum class span_match : std::int32_t { accepted, rejected, unknown, star };

struct text_span {
    std::int32_t start = 0;
    std::int32_t end = 0;

    text_ref of(text_ref text) const noexcept { return text.sub(start, end - start); }
    std::int32_t length() const noexcept { return end - start; }
};

struct span_param {
    text_span name;
    text_span value; // empty unless has_value
    bool has_value = false;
};

constexpr std::int32_t span_param_room = 16;
constexpr std::int32_t span_entry_room = 8;

struct span_param_list {
    std::int32_t count = 0;
    span_param items[span_param_room];

    // False when the room is used up.
    bool add(const span_param& p) noexcept {
        if (count == span_param_room)
            return false;
        items[count++] = p;
        return true;
    }
};

struct sip_uri_spans {
    bool secure = false;
    bool has_userinfo = false;
    text_span user;
    bool has_password = false;
    text_span password;
    text_span host; // brackets included for an IPv6 reference
    bool has_port = false;
    text_span port; // the first port when two are given
    span_param_list params;
    bool has_headers = false;
    span_param_list headers; // every header has a value, possibly empty
};

struct tel_uri_spans {
    text_span number;
    span_param_list params;
};

struct name_addr_spans {
    bool bare = false; // a URI without angle brackets
    bool has_display = false;
    text_span display; // trailing blanks included, quotes kept
    text_span address; // a bare URI's trailing blanks included
    span_param_list params;
};

struct name_addr_list_spans {
    std::int32_t count = 0;
    name_addr_spans entries[span_entry_room];
};

struct via_spans {
    text_span protocol;
    text_span version;
    text_span transport;
    text_span host;
    bool has_port = false;
    text_span port;
    span_param_list params;
};

struct via_list_spans {
    std::int32_t count = 0;
    via_spans entries[span_entry_room];
};

span_match match_sip_uri(text_ref text, sip_uri_spans& out) noexcept;
span_match match_tel_uri(text_ref text, tel_uri_spans& out) noexcept;
// What follows "tel:" alone, with spans into `text`.
span_match match_tel_number(text_ref text, tel_uri_spans& out) noexcept;
// `star` for the "*" form (a Contact wildcard).
span_match match_name_addr_list(text_ref text, name_addr_list_spans& out) noexcept;
span_match match_via_list(text_ref text, via_list_spans& out) noexcept;

// Header parameters found by a matcher into the attributes of `params`: a repeated name keeps its first
// place, and a later value replaces an earlier one.
void store_header_params(tree& params, const span_param_list& list, text_ref text);

} // namespace Sip
