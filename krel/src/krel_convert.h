#pragma once

// Conversion of whole texts between the twelve convertible encodings (see krel_encoding.h).
//
// A conversion keeps no state between calls: each call converts one complete input, and a sequence
// cut off at the end of the input is invalid. No byte-order mark is written, expected or removed;
// U+FEFF converts like any other character. Converters never fail on bad input: each invalid position
// becomes the caller's replacement and each character the target cannot hold becomes the target's
// substitute (U+FFFD in UTF targets, "?" in code pages and GSM 03.38); both are counted. A character
// that is both invalid and not representable counts twice.
//
// Thread-safety: no state of their own; any number of threads may convert into different outputs.

#include "krel_array.h"
#include "krel_encoding.h"
#include "krel_string.h"
#include "krel_utf.h"

#include <climits>
#include <cstdint>

namespace krel::convert {

// Returned by append_converted when the source or the target is not an encoding from 1 to 12.
inline constexpr std::int32_t not_convertible = INT_MAX;

// Appends `input`, read as `source`, to `out` encoded as `target` (UTF-16 and UTF-32 too, as bytes in
// the target's byte order). Returns the number of replacements, at most INT_MAX - 1; returns
// `not_convertible` and appends nothing when an id is not 1 to 12. `replacement` is what invalid input
// decodes to (callers pass U+FFFD); when the target cannot hold it, the target's substitute is written.
// `input` may lie inside `out`.
// Raises the capacity error of the string ("Requested capacity too large") when the output cannot
// grow enough; the reservation made up front raises before anything is appended, later growth after
// part of the text has been appended.
std::int32_t append_converted(string& out, encoding target, array_const_ref<char> input, encoding source,
                              char32_t replacement);

namespace hidden {

// The decode cursor over single-byte code-page input. A byte the code page leaves undefined decodes
// to the replacement and sets `invalid`.
struct code_page_decoder {
    char32_t code_point;
    const unsigned char* position;
    std::int32_t remaining;
    char32_t replacement;
    bool invalid;
};

// Appends the UTF-16 form of the UTF-8 input behind `cursor`, two bytes per unit, low byte first.
// Invalid input and code points from 0x110000 up become U+FFFD; surrogates pass through.
void utf8_to_utf16_bytes(array<unsigned char>& out, utf::decoder& cursor);

// Appends the UTF-16 units of the UTF-8 input behind `cursor` through the writer, by the same rules.
void utf8_to_utf16_units(utf::basic_utf16_pair_writer<std::uint16_t>& out, utf::decoder& cursor);
void utf8_to_wide(utf::utf16_pair_writer& out, utf::decoder& cursor);

// The "utf-16le" to "utf-8" loop of append_converted over a cursor built by the caller (with
// utf::utf16le_form). Returns the number of replacements.
std::int32_t utf16le_to_utf8(string& out, utf::decoder& cursor);

} // namespace hidden

} // namespace krel::convert
