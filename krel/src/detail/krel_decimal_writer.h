#pragma once

// Decimal digits of unsigned 64-bit integers written two at a time from a table, the number cut
// into 8-digit pieces whose digits do not wait on each other. Used where integers and the digits of
// floating-point values are laid out in bulk (the formatter, the digit generator).

#include <bit>
#include <cstdint>

namespace krel::hidden {

inline constexpr char decimal_digit_pairs[] = "00010203040506070809"
                                              "10111213141516171819"
                                              "20212223242526272829"
                                              "30313233343536373839"
                                              "40414243444546474849"
                                              "50515253545556575859"
                                              "60616263646566676869"
                                              "70717273747576777879"
                                              "80818283848586878889"
                                              "90919293949596979899";

// The number of decimal digits of value (1 for 0).
inline std::int32_t decimal_digit_count(std::uint64_t value) noexcept {
    static constexpr std::uint64_t powers[] = {1,
                                               10,
                                               100,
                                               1000,
                                               10000,
                                               100000,
                                               1000000,
                                               10000000,
                                               100000000,
                                               1000000000,
                                               10000000000,
                                               100000000000,
                                               1000000000000,
                                               10000000000000,
                                               100000000000000,
                                               1000000000000000,
                                               10000000000000000,
                                               100000000000000000,
                                               1000000000000000000,
                                               10000000000000000000u};
    // bit_width x log10(2) is the count or one less; setting the low bit changes neither.
    value |= 1;
    const std::int32_t estimate = (std::bit_width(value) * 1233) >> 12;
    return estimate + (value >= powers[estimate] ? 1 : 0);
}

namespace decimal_writer_detail {

// Digits are written as Zero + digit: '0' for text, 0 for digit values.
template <char Zero, class Out> inline void put_pair(Out* out, std::uint32_t pair) noexcept {
    out[0] = static_cast<Out>(decimal_digit_pairs[2 * pair] - '0' + Zero);
    out[1] = static_cast<Out>(decimal_digit_pairs[2 * pair + 1] - '0' + Zero);
}

// Exactly eight digits, leading zeros included.
template <char Zero, class Out> inline void put_eight(Out* out, std::uint32_t value) noexcept {
    const std::uint32_t high = value / 10000;
    const std::uint32_t low = value % 10000;
    put_pair<Zero>(out, high / 100);
    put_pair<Zero>(out + 2, high % 100);
    put_pair<Zero>(out + 4, low / 100);
    put_pair<Zero>(out + 6, low % 100);
}

// The count digits of a value below 10^8, count >= its digit count.
template <char Zero, class Out>
inline void put_short(Out* out, std::uint32_t value, std::int32_t count) noexcept {
    Out* p = out + count;
    while (value >= 100) {
        p -= 2;
        put_pair<Zero>(p, value % 100);
        value /= 100;
    }
    if (value >= 10) {
        p -= 2;
        put_pair<Zero>(p, value);
    } else {
        *--p = static_cast<Out>(Zero + value);
    }
    while (p > out) {
        *--p = static_cast<Out>(Zero);
    }
}

} // namespace decimal_writer_detail

// Writes the decimal_digit_count(value) digits of value at out, as characters ('0' + digit) with
// Zero = '0' or as digit values with Zero = 0. Returns the count.
template <char Zero = '0', class Out>
inline std::int32_t write_decimal(Out* out, std::uint64_t value) noexcept {
    using namespace decimal_writer_detail;
    const std::int32_t count = decimal_digit_count(value);
    if (count <= 8) {
        put_short<Zero>(out, static_cast<std::uint32_t>(value), count);
    } else if (count <= 16) {
        const std::uint64_t high = value / 100000000;
        put_short<Zero>(out, static_cast<std::uint32_t>(high), count - 8);
        put_eight<Zero>(out + count - 8, static_cast<std::uint32_t>(value - high * 100000000));
    } else {
        const std::uint64_t high = value / 100000000;
        const std::uint64_t top = high / 100000000;
        put_short<Zero>(out, static_cast<std::uint32_t>(top), count - 16);
        put_eight<Zero>(out + count - 16, static_cast<std::uint32_t>(high - top * 100000000));
        put_eight<Zero>(out + count - 8, static_cast<std::uint32_t>(value - high * 100000000));
    }
    return count;
}

} // namespace krel::hidden
