#pragma once

// The JSON text reader shared by both JSON models.
//
// Every entry point takes its target by reference, the text as a character range passed by reference, and
// an optional range that receives the rest of the text. It first skips white space (space, tab, line feed,
// carriage return) and advances the caller's text past it; then it reads one value. On success the value is
// in the target and `rest`, when given, holds the text after the value: nothing after the value is examined
// (callers that want the whole text to be one document check that the rest is empty or blank).
//
// It works on bytes: UTF-8 is neither decoded nor checked, bytes of 0x80 and above are copied as they are,
// and backslash-u escapes become UTF-8. It is strict about structure and lenient about string escapes: a
// malformed escape stays in the string as literal text. Numbers follow RFC 8259: an integer without
// fraction or exponent within the signed 64-bit range is an integer, anything with a fraction or exponent is
// a double (an exponent out of range gives an infinity or zero, as strtod does); a larger integer fails.
//
// Failure is reported by a false result, never by an exception (only exhausted memory raises). On failure
// the target keeps what had been stored before the failing point (members and elements already read) and
// `rest` is not set. Arrays and dictionaries nested deeper than `max_nesting_depth` fail the read.
//
// Reading an array into a target that already is an array appends to it; reading a dictionary into a
// dictionary adds its members by insert-or-assign (a key read again keeps the last value). Nested values
// are always built fresh. Strings and keys of the second model are interned in the process-wide string
// cache, so repeated keys of a document share one text.
//
// Runs on the caller's thread; no state is kept between calls.

#include "krel_array.h"
#include "krel_json.h"
#include "krel_json2.h"

namespace krel::json2 {

// The text must start (after white space) with "[".
[[nodiscard]] bool parse_array(krel::array<object>& target, krel::array_const_ref<char>& text,
                 krel::array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_array(krel::array<object>& target, const krel::array_const_ref<char>& text,
                 krel::array_const_ref<char>* rest = nullptr);

// The text must start (after white space) with "{".
[[nodiscard]] bool parse_dictionary(dictionary& target, krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_dictionary(dictionary& target, const krel::array_const_ref<char>& text,
                      krel::array_const_ref<char>* rest = nullptr);

// Into the first model: a value of any kind, or (the text must start with "{") a dictionary.
[[nodiscard]] bool parse_json_object(krel::json::object& target, krel::array_const_ref<char>& text,
                       krel::array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_json_object(krel::json::object& target, const krel::array_const_ref<char>& text,
                       krel::array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_json_dict(krel::json::dict& target, krel::array_const_ref<char>& text,
                     krel::array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_json_dict(krel::json::dict& target, const krel::array_const_ref<char>& text,
                     krel::array_const_ref<char>* rest = nullptr);

namespace hidden {

// Decodes the body of a JSON string starting just after its opening quotation mark, stopping after the
// quotation mark that closes it. Returns false when the text ends first. The decoded bytes are `result`:
// a range of the input itself when the body holds no backslash, else a range of `scratch`, which is
// overwritten. `p` is advanced past the closing quotation mark on success.
[[nodiscard]] bool decode_string(const char*& p, const char* end, krel::string& scratch,
                   krel::array_const_ref<char>& result);

} // namespace hidden

} // namespace krel::json2
