#pragma once

// The plain digit generator: the Dragon4 steps carried out on fixed-width multiword integers wide
// enough for every value and every mode. It is slow (every digit is a long division over dozens of
// words) but simple enough to check by reading; the fast generator falls back on it for the values
// its narrow arithmetic cannot hold, and the tests compare the two digit for digit.

#include "krel_float_digits.h"
#include "krel_multiword_integer.h"

#include <cstdint>

namespace krel::hidden {

// The exact generator for values whose smallest binary exponent is -MinExponent and whose
// mantissa is held in MantissaBits bits: reference_dragon4<1074, 64> for double, reference_dragon4<149, 32>
// for float. Lives on the caller's stack for one value; its numbers are wiped when it is destroyed.
template <std::int32_t MinExponent, std::int32_t MantissaBits>
class reference_dragon4 final : public decimal_digit_generator {
public:
    static constexpr std::int32_t words = (MinExponent + MantissaBits + 31) / 32;
    using number = multiword_integer<words>;

    // NaN and infinity must not be passed (their parts carry no digits). A relative cutoff
    // argument above -1 is taken as -1: a cutoff cannot lie above the first digit.
    reference_dragon4(const float_parts& parts, digit_mode mode, std::int32_t cutoff_argument = 0) noexcept;
    ~reference_dragon4() override;

    reference_dragon4(const reference_dragon4&) = delete;
    reference_dragon4& operator=(const reference_dragon4&) = delete;

    decimal_digit next_digit() noexcept override;

private:
    enum : std::int32_t { state_zero = 0, state_generating = 1, state_finished = 2 };

    std::uint32_t* low(number& n) noexcept;
    void copy(number& target, number& source) noexcept;
    int compare_low(number& a, number& b) noexcept;
    void times(number& n, std::uint32_t factor) noexcept;
    void set_cutoff_margins(digit_mode mode, std::int32_t cutoff_argument) noexcept;
    void scale_until_below_two_s() noexcept;
    bool two_r_plus_m_plus_below_two_s() noexcept;

    number r_;       // remainder
    number s_;       // scale
    number m_minus_; // lower margin
    number m_plus_;  // upper margin
    number work1_;
    number work2_;
    std::int32_t state_ = state_zero;
    std::int32_t k_ = 0;      // the next digit has position k - 1
    std::int32_t cutoff_ = 0; // position of the last digit allowed
    bool round_up_ = false;
    std::int32_t last_digit_ = -1;
    std::int32_t active_ = words; // the low words the operations run over
};

using reference_double_digits = reference_dragon4<1074, 64>;
using reference_float_digits = reference_dragon4<149, 32>;

extern template class reference_dragon4<1074, 64>;
extern template class reference_dragon4<149, 32>;

} // namespace krel::hidden
