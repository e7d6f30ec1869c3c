#pragma once

// The per-character coder of the GSM 7-bit default alphabet with its extension table (3GPP TS 23.038
// section 6.2.1), one septet per byte, unpacked.
//
// Decoding follows the standard's basic and extension tables, reading septet 0x09 as U+00E7 and an
// escape that starts no known pair as U+00A0. Encoding also maps Latin letters with diacritics and a
// few look-alikes to the nearest GSM character and drops combining marks, so that ordinary European
// text loses as little as possible.

#include "krel_string.h"

#include <cstdint>

namespace krel::convert::hidden {

// The decode cursor over GSM input (used by the converters). `length` is 1 for a single septet, 2 for
// an escape pair and 0 when the byte at `position` is not a septet (0x80 and above); the code point is
// then the replacement.
struct gsm0338_decoder {
    char32_t replacement;
    char32_t code_point;
    std::int32_t length;
    const unsigned char* position;
    const unsigned char* end;
};

} // namespace krel::convert::hidden

namespace krel::gsm0338 {

// Code point of each septet (basic table).
extern const char32_t decode_table[128];
// For a code point below 0x80: the first septet of its two-septet form, 0xFF when it has none.
extern const unsigned char escape_table[128];
// The (second or only) septet of code points U+0000 to U+017F (entries 0x000 to 0x17F) and
// U+1E00 to U+1EFF (entries 0x180 to 0x27F); 0xFF when not representable.
extern const unsigned char encode_table[640];

// Decodes the character at the cursor's position into its code point and length. Requires at least
// one byte before `end`; reads no byte at or after `end`.
void decode_step(convert::hidden::gsm0338_decoder& cursor) noexcept;

// Writes the septets of `cp` into `out`: returns 1 or 2 septets written, 0 when the character is
// dropped (combining marks), -1 when it is not representable.
int encode(unsigned char (&out)[2], char32_t cp) noexcept;

// Appends the septets of `cp`; for a character that is not representable appends "?" (0x3F) and
// returns false. True otherwise, also when the character is dropped.
bool append_encoded(string& out, char32_t cp);

} // namespace krel::gsm0338
