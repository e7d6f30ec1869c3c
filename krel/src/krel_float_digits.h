#pragma once

// Exact decimal digits of binary floating-point values.
//
// The digits come from Steele and White's Dragon4 procedure ("How to Print Floating-Point
// Numbers Accurately", 1990) in base 10, computed with fixed-width multiword integers and never
// with the platform's floating-point printing. One generator serves three uses:
//   - free format: the shortest digits that the value's rounding margins allow;
//   - absolute cutoff: digits rounded at a fixed decimal position (digits after the point);
//   - relative cutoff: digits rounded after a number of significant digits.
// The generator hands out digits with their decimal positions; the layout (point, exponent,
// padding) is the formatter's business.
//
// With a cutoff, digit generation still stops as soon as the digits identify the value, so a
// request for more places than the value has yields its shortest digits and then the end of the
// digits (callers pad with zeros). Halfway cases at a cutoff round up when the cutoff unit
// divides the scale exactly, and may round down otherwise; see the tests for the known cases.

#include "krel_multiword_integer.h"

#include <cstdint>

namespace krel::hidden {

// A value split for the generator: magnitude = mantissa x 2^exponent.
struct float_parts {
    // Significand words, most significant first, in the low `mantissa_words` entries of the array
    // (two for double, one for float), hidden bit included for normal numbers.
    std::uint32_t mantissa[2] = {0, 0};
    std::int32_t mantissa_words = 0;
    std::int32_t exponent = 0;
    bool negative = false; // the sign bit; true for negative zero as well
    bool is_nan = false;
    bool is_infinite = false;

    bool mantissa_is_zero() const noexcept;
};

float_parts split_float(double value) noexcept;
float_parts split_float(float value) noexcept;

// One digit and its decimal position: the digit weighs digit x 10^position. A digit of -1 means
// that no digits are left.
struct decimal_digit {
    std::int32_t digit;
    std::int32_t position;
};

class decimal_digit_generator {
public:
    virtual ~decimal_digit_generator() = default;

    // The next digit, most significant first. After the last digit every call returns digit -1
    // with a position one lower than the call before.
    virtual decimal_digit next_digit() noexcept = 0;
};

enum class digit_mode : std::int32_t {
    free_format = 0,     // shortest digits; the cutoff argument is ignored
    absolute_cutoff = 1, // the argument is the position of the last digit allowed (-p for p decimals)
    relative_cutoff = 2, // the argument is added to the first digit's position (-(p + 1) for p more digits)
};

// The digit generator for values whose smallest binary exponent is -MinExponent and whose
// mantissa is held in MantissaBits bits: dragon4<1074, 64> for double, dragon4<149, 32> for float.
// Lives on the caller's stack for one value; its numbers are wiped when it is destroyed.
template <std::int32_t MinExponent, std::int32_t MantissaBits>
class dragon4 final : public decimal_digit_generator {
public:
    static constexpr std::int32_t words = (MinExponent + MantissaBits + 31) / 32;
    using number = multiword_integer<words>;

    // NaN and infinity must not be passed (their parts carry no digits). A relative cutoff
    // argument above -1 is taken as -1: a cutoff cannot lie above the first digit.
    dragon4(const float_parts& parts, digit_mode mode, std::int32_t cutoff_argument = 0) noexcept;
    ~dragon4() override;

    dragon4(const dragon4&) = delete;
    dragon4& operator=(const dragon4&) = delete;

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

using double_digits = dragon4<1074, 64>;
using float_digits = dragon4<149, 32>;

extern template class dragon4<1074, 64>;
extern template class dragon4<149, 32>;

} // namespace krel::hidden
