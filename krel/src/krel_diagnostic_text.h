// Small helpers for diagnostics and numeric code: the file-name part of a path, a printable rendering
// of received bytes for logs, Euclidean integer division, and the modified Bessel function I0.
// All are pure functions: any thread, no locale.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_location.h"
#include "krel_string.h"

namespace krel {

// The part of the path after its last "/" or "\" (the whole text when it has neither). The file name
// of a krel::location is location::file_name, with the same rule.
array_const_ref<char> path_file_name(array_const_ref<char> path) noexcept;

// A byte counts as printable when it is 0x20 to 0x7E, tab, line feed or carriage return. With n bytes
// of which c are not printable, the text is shown as hexadecimal when n - c < 4 or c / n > 0.75 (so
// the empty text and any text with fewer than four printable bytes count as binary).
bool looks_binary(array_const_ref<char> text) noexcept;

// The rendering for logs: binary texts (looks_binary) as upper-case hexadecimal, two digits a byte,
// a line feed after every 64 digits but the last line; other texts with each non-printable byte
// replaced by "<XX>" (its value in upper-case hexadecimal). The string form reuses its argument when
// nothing needs replacing.
string make_printable(string text);
string make_printable(array_const_ref<char> text);

namespace math {

// The quotient q of the Euclidean division of a by b (b not 0): a = q * b + r with 0 <= r < |b|,
// that is q = sign(b) * floor(a / |b|). -7 / 2 gives -4, 7 / -2 gives -3, -7 / -2 gives 4.
std::int32_t euclidean_div(std::int32_t a, std::int32_t b) noexcept;

// Stores q and r (the remainder, never negative) in `out` and returns it.
pair<std::int32_t, std::int32_t>& euclidean_divmod(std::int32_t a, std::int32_t b,
                                                   pair<std::int32_t, std::int32_t>& out) noexcept;

// I0(x), the modified Bessel function of the first kind of order zero, to double precision; +inf
// once the value is beyond the double range (|x| above about 713.98).
double bessel_i0(double x) noexcept;

} // namespace math
} // namespace krel
