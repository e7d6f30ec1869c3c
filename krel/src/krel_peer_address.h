// The other party of a call or message, in the light and forgiving form the application stores and
// compares: a telephone number reduced to dial characters, or any other text (normally a sip:, sips:
// or tel: URI, or user@host). Not the SIP stack's URI model. Nothing here fails: every text gives an
// address. A plain value: one thread at a time.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel {

class generic_peer_address {
public:
    // The values are stored and tested by callers.
    enum kind_type : std::int32_t {
        none = 0,         // empty text
        phone_number = 1, // only the dial characters "0123456789*#,+;"
        uri = 2,          // anything else, trimmed and cleaned but otherwise as given
    };

    std::int32_t kind = none;
    string text;

    // Takes the text over: trims C white space (end, then start), drops bytes that start no valid
    // UTF-8 sequence and the direction marks U+200E, U+200F, U+202A..U+202E, and trims again (so
    // that the text of a parsed address parses to itself); then a text beginning
    // with "sip:", "sips:" or "tel:" (lower case) is a uri, a text passing is_phone_number is a
    // phone_number reduced to its dial characters, and any other non-empty text is a uri.
    static generic_peer_address parse(string source);

    // Whether the UTF-8 text is a telephone number as typed: only dial characters, "-", "(", ")",
    // "/", "." and Unicode white space, with at least one ASCII digit. Invalid UTF-8, surrogates and
    // values above U+10FFFF fail. No trimming.
    static bool is_phone_number(array_const_ref<char> text) noexcept;

    // For a uri, the leading run of scheme characters (ASCII letters, digits, "+", "-", "."; any case)
    // when a ":" follows it, possibly empty (":x"). Nothing otherwise.
    optional<array_const_ref<char>> scheme() const noexcept;
    // phone_number and none: the whole text. uri: after the scheme and its ":", up to the first "@".
    array_const_ref<char> user_part() const noexcept;
    // uri with an "@": everything after the first "@" (URI parameters included). Nothing otherwise.
    optional<array_const_ref<char>> host_part() const noexcept;

    // Appends a complete URI: the own scheme, else the default one, and ":" when either wrote
    // something; then for a uri with a non-empty host part the text after the scheme, otherwise the
    // user part, "@" and the default domain. Returns out.
    string& to_uri(string& out, array_const_ref<char> default_scheme, const string& default_domain) const;

    // Equal kinds and texts; otherwise two uris with non-empty host parts differ; otherwise equal
    // user parts (byte-wise, case matters) decide.
    bool matches(const generic_peer_address& other) const noexcept;

    // The formatter's hook: the text percent-decoded (url::append_decoded with the default options),
    // whatever the modifier. Returns out.
    static string& format(string& out, const generic_peer_address& address, array_const_ref<char> modifier);
};

// A copy of the text keeping only the dial characters "0123456789*#,+;", in order.
string normalize_dial_string(array_const_ref<char> text);

} // namespace krel
