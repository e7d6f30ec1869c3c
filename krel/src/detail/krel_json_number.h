#pragma once

// Number text shared by the JSON readers and writers.

#include "krel_array.h"

#include <cstdint>

namespace krel::hidden {

struct json_number {
    bool is_integer = false;
    std::int64_t integer = 0;
    double floating = 0.0;
};

// Reads an RFC 8259 number at `p`: an optional "-", decimal digits (leading zeros accepted), then optionally
// a
// "." with digits and an "e" or "E" with an optional sign and digits. Without fraction and exponent the
// number is an integer and must lie in the signed 64-bit range (else the read fails: no double is tried).
// Otherwise it is a double converted as strtod does in the C locale (an exponent out of range gives an
// infinity or zero), and the conversion must use the whole number text ("1e" and "1.5e+" fail, "1." and
// "1.e3" read). Returns the position after the number, or null on failure.
const char* parse_json_number(const char* p, const char* end, json_number& out) noexcept;

// Reads the longest prefix of the text that strtod accepts in the C locale (leading white space, sign,
// digits, point, exponent, hexadecimal, inf, nan); sets `consumed` to the characters used (0 when nothing
// converts, with the result 0.0).
double parse_double_prefix(krel::array_const_ref<char> text, std::int32_t& consumed) noexcept;

// Appends the JSON text of a double: the shortest digits that read back as the same double, in the core
// formatter's exponent form (2.5 as 2.5e0, 100 as 1.0e2). NaN and the infinities have no JSON form and are
// written as null, so a document holding one stays readable.
void append_json_double(krel::string& out, double value);

// Appends the shortest text of a double that reads back as the same value, as above, but writes a value
// without JSON form as the formatter does ("nan", "inf", "-inf"). For conversions to text, not documents.
void append_shortest_double(krel::string& out, double value);

} // namespace krel::hidden
