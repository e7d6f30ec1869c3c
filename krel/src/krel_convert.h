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
#include <cstddef>
#include <cstdint>
#include <locale.h>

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

// Text and numbers at the operating-system boundary: wide (UTF-16) text and the library's UTF-8
// strings, and doubles as text that never depends on the process locale.
//
// Wide text is char16_t UTF-16 (wchar_t is 32 bits here and never used). Narrow text is UTF-8 on
// this platform, so narrow system text is copied unchanged. Only UTF-8 and UTF-16 are handled here;
// every other encoding goes through append_converted above.
//
// Numbers: the GUI toolkit may set the process locale (LC_NUMERIC with a decimal comma, for one) at
// any time, so everything here reads and writes through one "C" locale object of our own and never
// through the process or thread locale: the decimal point is always ".".
//
// Failures: text conversions never fail on bad input (invalid UTF-8 and unpaired high surrogates
// become U+FFFD; the count is not reported). Growing an output past its limit raises the capacity
// error "Requested capacity too large".
//
// Thread-safety: the locale object is made once, thread-safely, and then only read; every operation
// may run on any thread as long as the outputs differ.
namespace krel::convert {

// ---- text -------------------------------------------------------------------------------------------
// Each appends to `out` and returns it. The input may be any text the caller holds (a string, a view, a
// literal); an input that lies inside `out` is read before `out` grows.

// UTF-8 to UTF-16 units. Invalid bytes and sequences become U+FFFD; encoded surrogates pass through.
array<char16_t>& append_utf8_as_utf16(array<char16_t>& out, array_const_ref<char> text);

// UTF-16 units to UTF-8. An unpaired high surrogate (and a pair cut by the end of the text) becomes
// U+FFFD; a lone low surrogate is written as its own three-byte sequence.
string& append_utf16_as_utf8(string& out, array_const_ref<char16_t> text);

// As append_utf16_as_utf8, for UTF-16LE held as bytes (a formats' stored text); an odd last byte
// becomes U+FFFD.
string& append_utf16le_bytes_as_utf8(string& out, array_const_ref<unsigned char> bytes);
string& append_utf16le_bytes_as_utf8(string& out, array_const_ref<char> bytes);

// UTF-8 to UTF-16LE bytes, low byte of each unit first.
array<unsigned char>& append_utf8_as_utf16le_bytes(array<unsigned char>& out, array_const_ref<char> text);

// Narrow system text to UTF-8: copied unchanged.
string& append_text(string& out, array_const_ref<char> text);

// A new wide string holding the UTF-16 form of the text.
array<char16_t> to_wide(array_const_ref<char> text);

// ---- numbers ----------------------------------------------------------------------------------------

// The process-wide locale object for "C" in every category, made on first use and released at exit.
// Never null: a process that cannot make it is stopped (nothing locale-neutral would be left).
locale_t c_locale() noexcept;

// Text of one number, kept in its owner: at most 31 characters and a terminating zero.
using number_text = array<char, 31>;

// Where a number reader stopped: the value read and a position that readers advance by the number of
// characters they consumed (callers may start it anywhere, as an offset into a larger text).
struct number_cursor {
    double value = 0;
    std::int32_t position = 0;
};

// Appends the value in "%f" form (no exponent, six decimals, "." as point; "inf", "-inf", "nan" for
// the special values). Raises krel::general_exception "Buffer overflow" when the text is longer than
// 31 characters (a non-negative value of more than 24 integer digits, a negative one of more than
// 23), and the capacity error when the text does not fit the room left in `out`. `out` is unchanged
// by either failure.
void format_double(number_text& out, double value);

// Reads a number at the start of the NUL-terminated text as strtod does in the "C" locale: leading
// white space, a sign, decimal digits with an optional "." and exponent, "inf"/"infinity", "nan",
// and hexadecimal forms ("0x1.8p3"). Stores the value and adds the characters consumed (white space
// included) to the position. When nothing can be read the value is 0 and the position stays. An
// out-of-range magnitude reads as +-HUGE_VAL or as the nearest tiny value, as strtod gives it.
void parse_double(number_cursor& cursor, const char* text);

// The same for a text that need not be terminated; never reads past its end.
void parse_double_range(number_cursor& cursor, array_const_ref<char> text);

// Bounded formatted print with an explicit locale (the platform has no snprintf_l): writes at most
// min(size - 1, max_count) characters and a terminating zero into `buffer`. Returns the number of
// characters written, or -1 when the text was cut to fit (the buffer then holds the cut text), when
// the print failed, or when size is 0 (nothing is written then). The calling thread's own locale is
// restored before returning.
int format_with_locale(char* buffer, std::size_t size, std::size_t max_count, const char* format,
                       locale_t locale, ...) __attribute__((format(printf, 4, 6)));

} // namespace krel::convert
