#pragma once

// The Dragon4 steps of the digit generator on 128-bit integers. Most values the program prints
// (magnitudes between about 1e-17 and 1e33) keep every number of the procedure, scale and margins
// included, below 2^125; for them this gives the multiword generator's digits exactly, step for
// step, at a fraction of the cost. The other values are refused and go to the multiword generator.

#include "krel_float_digits.h"

#include <cstdint>

namespace krel::hidden {

// value = mantissa x 2^exponent with a non-zero mantissa; unequal_gaps when the mantissa is the
// hidden bit alone (the next lower value is half as far away as the next higher one). Writes the
// digits (as characters) and returns their extent, or returns a count of 0 (digits unspecified)
// when the numbers could outgrow 128 bits.
decimal_digit_extent dragon4_in_128_bits(std::uint64_t mantissa, std::int32_t exponent, bool unequal_gaps,
                                         digit_mode mode, std::int32_t cutoff_argument,
                                         char* digits) noexcept;

} // namespace krel::hidden
