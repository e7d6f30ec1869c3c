// Integers read from text by bounded readers, and a few small number writers (fixed-point text of a
// double, an unsigned value in a base, and the bracketed instance tags that label objects in logs).
//
// Grammar shared by every reader, over a text range that needs no terminator and is never read past
// its end:
//  - nothing is skipped: an empty text, or one that starts with white space, is refused;
//  - one optional sign, "+" or "-"; a sign alone is refused;
//  - the prefix readers (parse_integer, parse_unsigned) then take the base from the text: "0x" or
//    "0X" followed by at least one more character selects 16 and is consumed ("0x" alone, or "0x"
//    followed by no hexadecimal digit, is refused); a leading "0" selects 8 and stays as a digit;
//    anything else selects 10;
//  - the first character must be a digit of the base ("0"-"9", then "a"/"A" for 10 up to "f"/"F"
//    for 15; a digit is one whose value is below the base);
//  - digits are read while they last; the first character that is not one ends the number, and it
//    and everything after it are the rest;
//  - overflow is refused, never clamped or wrapped: a magnitude beyond 2^64 - 1 (signed readers),
//    beyond 2^63 (negative) or 2^63 - 1 (otherwise), beyond the maximum (unsigned readers), or a
//    value outside [minimum, maximum] makes the reader return false;
//  - unsigned readers accept "+", and "-" only for zero ("-0", "-000") and only when the minimum
//    is 0: a minus sign takes the maximum down to 0 and leaves the caller's minimum in force.
// A reader returns true after storing the value and, when `rest` is not null, the rest of the text;
// on false neither output is touched.
//
// All readers and writers are plain functions over the caller's memory: any thread, no locks, and
// no locale (the text is ASCII digits whatever the process locale says).
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace krel {

// Base 10, signed.
[[nodiscard]] bool parse_decimal_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                         array_const_ref<char> text,
                                         array_const_ref<char>* rest = nullptr) noexcept;
[[nodiscard]] bool parse_decimal_integer_wide(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                              array_const_ref<char16_t> text,
                                              array_const_ref<char16_t>* rest = nullptr) noexcept;

// Base 16 (no "0x" prefix), signed.
[[nodiscard]] bool parse_hex_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                     array_const_ref<char> text,
                                     array_const_ref<char>* rest = nullptr) noexcept;

// The given base, 2 to 16, signed. Any other base raises krel::general_exception (a programming
// error, not a property of the text).
[[nodiscard]] bool parse_integer_in_base(std::int64_t& out, std::int32_t base, std::int64_t minimum,
                                         std::int64_t maximum, array_const_ref<char> text,
                                         array_const_ref<char>* rest = nullptr);
[[nodiscard]] bool parse_integer_in_base_wide(std::int64_t& out, std::int32_t base, std::int64_t minimum,
                                              std::int64_t maximum, array_const_ref<char16_t> text,
                                              array_const_ref<char16_t>* rest = nullptr);

// Base 10 and base 16, unsigned.
[[nodiscard]] bool parse_decimal_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                                          array_const_ref<char> text,
                                          array_const_ref<char>* rest = nullptr) noexcept;
[[nodiscard]] bool parse_hex_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                                      array_const_ref<char> text,
                                      array_const_ref<char>* rest = nullptr) noexcept;

// The base from a C-style prefix ("0x" hexadecimal, "0" octal, else decimal), after the sign.
[[nodiscard]] bool parse_integer(std::int64_t& out, std::int64_t minimum, std::int64_t maximum,
                                 array_const_ref<char> text, array_const_ref<char>* rest = nullptr) noexcept;
[[nodiscard]] bool parse_unsigned(std::uint64_t& out, std::uint64_t minimum, std::uint64_t maximum,
                                  array_const_ref<char> text, array_const_ref<char>* rest = nullptr) noexcept;

// The whole text as a signed 64-bit decimal number (parse_decimal_integer over the full range, with
// nothing left over), else 0. For settings and other stored texts, where a text that is not a number
// reads as zero rather than failing.
std::int64_t parse_llong_or_zero(array_const_ref<char> text) noexcept;

// Room format_fixed needs in its output: 31 characters and the terminating zero.
inline constexpr std::int32_t format_fixed_buffer_size = 32;

// Writes `value` as fixed-point decimal text with a terminating zero into `out` (at least
// format_fixed_buffer_size characters) and returns `out`. The fraction is rounded half up to
// `decimals` digits (0 to 9); a carry goes into the integer part (0.9999 with 2 decimals is 1). When
// the rounded fraction is zero and `keep_decimals` is off (or decimals is 0) no point is written;
// otherwise exactly `decimals` digits follow the point. A negative value starts with "-" (so a tiny
// negative value can read "-0"); the integer part is written with all its digits. NaN writes "nan",
// the infinities "inf" and "-inf".
// Raises krel::general_exception "Buffer overflow" when the text would be longer than 31 characters
// (`out` then holds the empty text), and for decimals outside 0 to 9.
char* format_fixed(char* out, double value, std::int32_t decimals, bool keep_decimals);

// Appends name, "[", text, "]".
void append_bracketed(string& out, array_const_ref<char> name, array_const_ref<char> text);

// Appends name, "[", the identifier in upper-case hexadecimal without leading zeros ("0" for zero),
// "]": "call[1F]".
void append_instance_tag(string& out, array_const_ref<char> name, std::uint64_t identifier);

// Makes `out` a copy of `prefix`, then appends name, "[", a fresh 32-bit value of the process-wide
// uniform random generator (krel::random::uniform::shared_generator) in upper-case hexadecimal, "]".
// The generator's lock is held from drawing the value until the tag is written. The prefix and the
// name may lie inside `out`.
void append_random_instance_tag(array_const_ref<char> prefix, string& out, array_const_ref<char> name);

namespace hidden {

// Value of a character as a digit of `base` (2 to 16): true and the value when it is one.
bool digit_value(char c, std::int32_t base, std::uint32_t& value) noexcept;
bool digit_value(char16_t c, std::int32_t base, std::uint32_t& value) noexcept;

// Reads an unsigned magnitude in `base` from the start of the text: at least one digit, then digits
// while they last; false when there is no digit or when the value would exceed `maximum`. On true
// stores the value and the number of characters read.
[[nodiscard]] bool parse_magnitude(std::uint64_t& out, std::int32_t& length, std::int32_t base, std::uint64_t maximum,
                     array_const_ref<char> text) noexcept;
[[nodiscard]] bool parse_magnitude(std::uint64_t& out, std::int32_t& length, std::int32_t base, std::uint64_t maximum,
                     array_const_ref<char16_t> text) noexcept;

// Writes the digits of `value` in `base` (2 to 16, letters above 9 in upper case) and a terminating
// zero into `out` (room for 33 characters: 32 binary digits and the zero). Returns the digit count;
// zero writes "0". Any other base raises krel::general_exception.
std::int32_t unsigned_to_text(char* out, std::uint32_t value, std::int32_t base);

} // namespace hidden

} // namespace krel
