#include "krel_float_digits.h"

#include <bit>

#include "detail/krel_decimal_writer.h"
#include "detail/krel_dragon4_reference.h"
#include "detail/krel_dragon4_small.h"
#include "detail/krel_shortest_digits.h"

namespace krel::hidden {

bool float_parts::mantissa_is_zero() const noexcept {
    return mantissa[0] == 0 && mantissa[1] == 0;
}

std::uint64_t float_parts::mantissa_value() const noexcept {
    return mantissa_words == 2 ? (std::uint64_t{mantissa[0]} << 32) | mantissa[1] : mantissa[0];
}

float_parts split_float(double value) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::int32_t biased = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
    std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);

    float_parts parts;
    parts.negative = (bits >> 63) != 0;
    parts.is_nan = biased == 2047 && fraction != 0;
    parts.is_infinite = biased == 2047 && fraction == 0;
    if (biased == 0 || biased == 2047) {
        parts.exponent = biased - 1074;
    } else {
        parts.exponent = biased - 1075;
        fraction |= std::uint64_t{1} << 52;
    }
    parts.mantissa[0] = static_cast<std::uint32_t>(fraction >> 32);
    parts.mantissa[1] = static_cast<std::uint32_t>(fraction);
    parts.mantissa_words = 2;
    return parts;
}

float_parts split_float(float value) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::int32_t biased = static_cast<std::int32_t>((bits >> 23) & 0xFF);
    std::uint32_t fraction = bits & ((std::uint32_t{1} << 23) - 1);

    float_parts parts;
    parts.negative = (bits >> 31) != 0;
    parts.is_nan = biased == 255 && fraction != 0;
    parts.is_infinite = biased == 255 && fraction == 0;
    if (biased == 0 || biased == 255) {
        parts.exponent = biased - 149;
    } else {
        parts.exponent = biased - 150;
        fraction |= std::uint32_t{1} << 23;
    }
    parts.mantissa[0] = fraction;
    parts.mantissa_words = 1;
    return parts;
}

namespace {

// Writes the decimal digits of a non-zero significand whose last digit has the given position.
decimal_digit_extent put_significand(char* digits, std::uint64_t significand,
                                     std::int32_t last_position) noexcept {
    const std::int32_t n = write_decimal(digits, significand);
    return {n, last_position + n - 1};
}

// Whether value + (upper gap) / 2 is exactly 10^power. The generator's scaling stops only below
// that bound, so such a value starts with a digit 0 one place above its shortest digits. The bound
// is (2 mantissa + 1) x 2^(exponent - 1), an odd multiple of a power of two, which equals 10^power
// only when 2 mantissa + 1 = 5^power and exponent - 1 = power (of all doubles, the one nearest
// 1e23; no float).
bool upper_bound_is_power_of_ten(std::uint64_t mantissa, std::int32_t exponent, std::int32_t power) noexcept {
    if (power < 0 || power > 27 || exponent - 1 != power) {
        return false;
    }
    std::uint64_t five_power = 1;
    for (std::int32_t i = 0; i < power; ++i) {
        five_power *= 5;
    }
    return 2 * mantissa + 1 == five_power;
}

// Kept out of line: its multiword numbers need most of a kilobyte of stack.
template <std::int32_t MinExponent, std::int32_t MantissaBits>
[[gnu::noinline]] decimal_digit_extent digits_from_reference(const float_parts& parts, digit_mode mode,
                                                             std::int32_t cutoff_argument,
                                                             char* digits) noexcept {
    reference_dragon4<MinExponent, MantissaBits> reference(parts, mode, cutoff_argument);
    decimal_digit_extent extent{0, 0};
    for (decimal_digit d = reference.next_digit(); d.digit >= 0 && extent.count < decimal_digit_run::capacity;
         d = reference.next_digit()) {
        if (extent.count == 0) {
            extent.first = d.position;
        }
        digits[extent.count++] = static_cast<char>('0' + d.digit);
    }
    return extent;
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
decimal_digit_extent compute_digits(const float_parts& parts, digit_mode mode, std::int32_t cutoff_argument,
                                    char* digits) noexcept {
    constexpr bool is_double = MantissaBits == 64;
    constexpr std::int32_t hidden_bit = is_double ? 52 : 23;
    const std::uint64_t mantissa = parts.mantissa_value();
    if (mantissa == 0) {
        digits[0] = '0';
        return {1, 0};
    }
    const std::int32_t exponent = parts.exponent;
    const bool unequal_gaps = mantissa == std::uint64_t{1} << hidden_bit;

    // The shortcut knows normal values only, and gives the smallest normal value the even gaps of
    // its subnormal neighbours where the generator halves its lower gap.
    if (mode == digit_mode::free_format && mantissa >= (std::uint64_t{1} << hidden_bit) &&
        !(unequal_gaps && exponent == -MinExponent)) [[likely]] {
        const decimal_significand shortest = is_double ? shortest_double_digits(mantissa, exponent)
                                                       : shortest_float_digits(mantissa, exponent);
        decimal_digit_extent extent = put_significand(digits, shortest.significand, shortest.exponent);
        if (upper_bound_is_power_of_ten(mantissa, exponent, extent.first + 1)) [[unlikely]] {
            for (std::int32_t i = extent.count; i > 0; --i) {
                digits[i] = digits[i - 1];
            }
            digits[0] = '0';
            ++extent.count;
            ++extent.first;
        }
        return extent;
    }

    const decimal_digit_extent extent =
        dragon4_in_128_bits(mantissa, exponent, unequal_gaps, mode, cutoff_argument, digits);
    if (extent.count != 0) {
        return extent;
    }
    return digits_from_reference<MinExponent, MantissaBits>(parts, mode, cutoff_argument, digits);
}

} // namespace

decimal_digit_extent double_decimal_digits(const float_parts& parts, digit_mode mode,
                                           std::int32_t cutoff_argument, char* digits) noexcept {
    return compute_digits<1074, 64>(parts, mode, cutoff_argument, digits);
}

decimal_digit_extent float_decimal_digits(const float_parts& parts, digit_mode mode,
                                          std::int32_t cutoff_argument, char* digits) noexcept {
    return compute_digits<149, 32>(parts, mode, cutoff_argument, digits);
}

} // namespace krel::hidden
