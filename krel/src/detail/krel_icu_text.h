#pragma once

// The UTF-8 and UTF-16 conversions at the ICU boundary, shared by the ICU wrappers and the
// alphabetic index.

#include "krel_array.h"
#include "krel_string.h"

namespace krel::icu::hidden {

// Replaces `out` with the UTF-16 form of the UTF-8 text; invalid input becomes U+FFFD.
void utf8_to_utf16(array<char16_t>& out, string_ref text);

// Appends the UTF-8 form of the UTF-16 units; unpaired surrogates become U+FFFD.
void append_utf8(string& out, array_const_ref<char16_t> units);

} // namespace krel::icu::hidden
