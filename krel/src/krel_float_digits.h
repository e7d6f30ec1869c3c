#pragma once

// Exact decimal digits of binary floating-point values.
//
// The digits are those of Steele and White's Dragon4 procedure ("How to Print Floating-Point
// Numbers Accurately", 1990) in base 10, computed exactly and never with the platform's
// floating-point printing. One generator serves three uses:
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
//
// The digits are worked out in full when the generator is built. Free format for normal values
// takes a shortcut that finds the same digits with two 128-bit products (see
// detail/krel_shortest_digits.h); the cutoff modes run the Dragon4 steps on 128-bit integers
// whenever its numbers fit (detail/krel_dragon4_small.h); every other value goes through the
// multiword generator of detail/krel_dragon4_reference.h. All three give the same digits.

#include <cstdint>
#include <cstring>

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
    // The significand as one integer.
    std::uint64_t mantissa_value() const noexcept;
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

// All the digits of one value as text: digits[i] is '0' + d for the digit d of weight
// d x 10^(first - i). No value has more than 19 digits in any mode (17 shortest digits of a double,
// a leading 0 where the upper margin ends on a power of ten, one more place where a cutoff carries
// into a new leading digit).
struct decimal_digit_run {
    static constexpr std::int32_t capacity = 32;

    char digits[capacity];
    std::int32_t count = 0;
    std::int32_t first = 0;
};

// How many digits were written and the position of the first.
struct decimal_digit_extent {
    std::int32_t count;
    std::int32_t first;
};

// The digits of a double or float in the given mode, the generator's digits exactly, written to
// digits (room for decimal_digit_run::capacity characters). The parts must be finite.
decimal_digit_extent double_decimal_digits(const float_parts& parts, digit_mode mode,
                                           std::int32_t cutoff_argument, char* digits) noexcept;
decimal_digit_extent float_decimal_digits(const float_parts& parts, digit_mode mode,
                                          std::int32_t cutoff_argument, char* digits) noexcept;

// The digit generator for values whose smallest binary exponent is -MinExponent and whose
// mantissa is held in MantissaBits bits: dragon4<1074, 64> for double, dragon4<149, 32> for float.
// Lives on the caller's stack for one value; its digits are wiped when it is destroyed.
template <std::int32_t MinExponent, std::int32_t MantissaBits>
class dragon4 final : public decimal_digit_generator {
public:
    // NaN and infinity must not be passed (their parts carry no digits). A relative cutoff
    // argument above -1 is taken as -1: a cutoff cannot lie above the first digit.
    dragon4(const float_parts& parts, digit_mode mode, std::int32_t cutoff_argument = 0) noexcept {
        const decimal_digit_extent extent =
            MantissaBits == 64 ? double_decimal_digits(parts, mode, cutoff_argument, run_.digits)
                               : float_decimal_digits(parts, mode, cutoff_argument, run_.digits);
        run_.count = extent.count;
        run_.first = extent.first;
        position_ = extent.first;
    }

    ~dragon4() override {
        std::memset(run_.digits, 0, sizeof run_.digits);
        asm volatile("" : : "r"(run_.digits) : "memory"); // the wipe must not be optimised away
    }

    dragon4(const dragon4&) = delete;
    dragon4& operator=(const dragon4&) = delete;

    decimal_digit next_digit() noexcept override {
        if (next_ < run_.count) {
            return {run_.digits[next_++] - '0', position_--};
        }
        return {-1, position_--};
    }

    // The whole run at once, for callers that lay digits out in bulk; next_digit is unaffected.
    const decimal_digit_run& digits() const noexcept { return run_; }

private:
    decimal_digit_run run_;
    std::int32_t next_ = 0;     // index of the next digit handed out
    std::int32_t position_ = 0; // its position
};

using double_digits = dragon4<1074, 64>;
using float_digits = dragon4<149, 32>;

} // namespace krel::hidden
