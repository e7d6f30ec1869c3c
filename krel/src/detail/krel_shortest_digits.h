#pragma once

// The shortest digits of a normal double or float without long arithmetic, after Giulietti's
// "Schubfach" method ("The Schubfach way to render doubles", 2020): the value and the two ends of
// its rounding interval are multiplied once each by a 126-bit approximation of a power of ten,
// rounded so that every comparison the choice of digits needs comes out exactly as with the exact
// numbers.
//
// The choice is the free format of the digit generator in krel_float_digits.h, not the usual
// round trip: the interval is open at both ends for every value (a text on the boundary reads back
// as the value under round-half-even but is refused here), the lower gap is halved at a power of
// two, and an exact tie between the two nearest candidates keeps the lower one. The leading 0 that
// the generator writes where the upper end of the interval is a power of ten is the caller's
// business.

#include <cstdint>

namespace krel::hidden {

// significand x 10^exponent, without trailing zeros in the significand.
struct decimal_significand {
    std::uint64_t significand;
    std::int32_t exponent;
};

// value = mantissa x 2^exponent with 2^52 <= mantissa < 2^53 and -1074 <= exponent <= 971, the
// smallest normal value (2^52 x 2^-1074) excepted.
decimal_significand shortest_double_digits(std::uint64_t mantissa, std::int32_t exponent) noexcept;

// value = mantissa x 2^exponent with 2^23 <= mantissa < 2^24 and -149 <= exponent <= 104, the
// smallest normal value excepted.
decimal_significand shortest_float_digits(std::uint64_t mantissa, std::int32_t exponent) noexcept;

// The 126-bit approximation of 10^-k for -324 <= k <= 292: g = floor(10^-k x 2^-r) + 1 with r chosen
// so that 2^125 <= 10^-k x 2^-r < 2^126, split into its high and low 63 bits. Exposed for the tests.
struct power_of_ten_approximation {
    std::uint64_t high; // g >> 63
    std::uint64_t low;  // g mod 2^63
};
power_of_ten_approximation power_of_ten_inverse(std::int32_t k) noexcept;

} // namespace krel::hidden
