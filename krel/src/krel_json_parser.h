#pragma once

// The first JSON model's own text reader and writer.
//
// The reader decodes UTF-8 one code point at a time (an invalid or cut-off sequence, or one past U+10FFFF,
// reads as U+FFFD and takes one byte) and is lenient in a few fixed ways that stored documents rely on: array elements may be
// separated by white space alone, a dictionary may end with a comma after its last member, keywords match
// in any letter case (TRUE, nUlL), and an unknown escape in a string is dropped with its backslash. A NUL
// character fails the read wherever it stands, inside strings too. Numbers follow RFC 8259 (signed
// exponents, 1e5 and 1.0e-5 included); a number with a fraction or an exponent is a double, one without is
// a signed 64-bit integer (a larger one fails). Arrays and dictionaries nested deeper than
// `krel::json2::max_nesting_depth` fail the read. Failure is a false result, never an exception; the
// target then holds what was read before the error and callers discard it. The optional `consumed` count
// receives the number of code points consumed (white space included), on success and on failure.
//
// The writer produces compact text, or indented text when the indentation string is not empty: each
// element or member on its own line with the indentation repeated once per level, " : " between key and
// value, the comma at the end of the line, closers on their own line, and a final line feed after the
// document. Doubles are written with the shortest digits that read back as the same double (2.5e0); a
// double without JSON form (NaN, infinities) is written as null, so a stored document always reads back.
// String values are written as escape() describes. A dictionary key that is not valid UTF-8 (an invalid
// or cut-off sequence, a code point past U+10FFFF) raises krel::json::format_exception before anything is
// returned: written with U+FFFD in its place it would read back as another key, and two such keys as one
// member.
//
// Both run on the caller's thread, keep no state between calls, and never recurse once per nesting level.

#include "krel_array.h"
#include "krel_json.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::json {

// The text's first character must be "[" (no white space before it); the elements are appended to the
// target. Trailing white space is allowed, nothing else.
[[nodiscard]] bool parse_array(array& target, krel::array_const_ref<char> text, std::int32_t* consumed = nullptr);

// The text must start, after optional white space, with "{"; the members are merged into the target by key.
// Trailing white space is allowed, nothing else.
[[nodiscard]] bool parse_dict(dict& target, krel::array_const_ref<char> text, std::int32_t* consumed = nullptr);

// The text of a value, or of a dictionary written as a document.
krel::string format(const object& value,
                    krel::array_const_ref<char> indentation = krel::array_const_ref<char>());
krel::string format(const dict& value,
                    krel::array_const_ref<char> indentation = krel::array_const_ref<char>());

// The text as it appears between the quotation marks of a JSON string: the text is decoded as UTF-8 (an
// invalid byte as U+FFFD); backspace, tab, line feed, form feed and carriage return, quotation mark and
// backslash get backslash escapes, other code points below U+0020 "\u00XX", U+10000 and above a
// surrogate pair of "\uXXXX" escapes (upper-case hexadecimal); everything else is written as UTF-8.
krel::string escape(krel::array_const_ref<char> text);

} // namespace krel::json
