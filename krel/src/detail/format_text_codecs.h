#pragma once

// The text codings behind the formatter's text modifiers and its wide form.
//
// Base64 and hexadecimal come from krel_base64.h and krel_hex.h, UTF conversion from the
// converters of krel_convert.h. Percent-encoding with the default URL options is kept here until
// the URL subject provides it: ASCII letters and digits and "-_.!~*'():@" pass unchanged, every
// other byte becomes "%" and two upper-case hexadecimal digits (a space is %20).
//
// Every function appends to its output and throws only when the output cannot grow.

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel::hidden {

void append_percent_encoded(string& out, array_const_ref<unsigned char> bytes);

// "%" and two hexadecimal digits (either case) give their byte; a "%" not followed by two
// hexadecimal digits is copied with the one digit that followed it, if any, and decoding goes on
// with the character that broke the escape. "+" stays "+".
void append_percent_decoded(string& out, array_const_ref<char> text);

// Invalid UTF-8 becomes U+FFFD.
void append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text);
// Unpaired surrogates become U+FFFD.
void append_utf16_as_utf8(string& out, array_const_ref<char16_t> text);

} // namespace krel::hidden
