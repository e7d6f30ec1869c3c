#pragma once

// The Dragon4 steps of the digit generator on 128-bit integers. Most values the program prints
// (magnitudes between about 1e-17 and 1e33) keep every number of the procedure, scale and margins
// included, below 2^125; for them this gives the multiword generator's digits exactly, step for
// step, at a fraction of the cost. The other values are refused and go to the multiword generator.

#include "krel_float_digits.h"

#include <cstdint>

namespace krel::hidden {

// value = mantissa x 2^exponent with a non-zero mantissa; unequal_gaps when the mantissa is the
// hidden bit alone (the next lower value is half as far away as the next higher one). Fills run
// and returns true, or returns false (run unspecified) when the numbers could outgrow 128 bits.
bool dragon4_in_128_bits(std::uint64_t mantissa, std::int32_t exponent, bool unequal_gaps, digit_mode mode,
                         std::int32_t cutoff_argument, decimal_digit_run& run) noexcept;

} // namespace krel::hidden
