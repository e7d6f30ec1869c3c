#include "detail/krel_shortest_digits.h"

#include <array>
#include <bit>

namespace krel::hidden {

namespace {

using u128 = unsigned __int128;

constexpr std::int32_t smallest_k = -324;
constexpr std::int32_t largest_k = 292;

// floor(e log10(2)), floor(e log10(2) + log10(3/4)) and floor(e log2(10)) in fixed point; exact for
// every exponent of a double and far beyond.
constexpr std::int32_t floor_log10_pow2(std::int32_t e) noexcept {
    return static_cast<std::int32_t>((std::int64_t{e} * 661971961083) >> 41);
}
constexpr std::int32_t floor_log10_three_quarters_pow2(std::int32_t e) noexcept {
    return static_cast<std::int32_t>((std::int64_t{e} * 661971961083 - 274743187321) >> 41);
}
constexpr std::int32_t floor_log2_pow10(std::int32_t e) noexcept {
    return static_cast<std::int32_t>((std::int64_t{e} * 913124641741) >> 38);
}

// --- The table, built by the compiler from exact integers ---------------------------------------

// An unsigned integer of 36 32-bit words, least significant first: room for 10^324 and for the
// 832-bit dividend the negative powers are cut from.
struct table_number {
    std::uint32_t words[36] = {};

    constexpr void multiply(std::uint32_t factor) noexcept {
        std::uint64_t carry = 0;
        for (std::uint32_t& word : words) {
            const std::uint64_t product = std::uint64_t{word} * factor + carry;
            word = static_cast<std::uint32_t>(product);
            carry = product >> 32;
        }
    }
    constexpr void divide(std::uint32_t divisor) noexcept {
        std::uint64_t remainder = 0;
        for (std::int32_t i = 35; i >= 0; --i) {
            const std::uint64_t current = (remainder << 32) | words[i];
            words[i] = static_cast<std::uint32_t>(current / divisor);
            remainder = current % divisor;
        }
    }
    constexpr std::int32_t bit_length() const noexcept {
        for (std::int32_t i = 35; i >= 0; --i) {
            if (words[i] != 0) {
                return i * 32 + 32 - std::countl_zero(words[i]);
            }
        }
        return 0;
    }
    // floor(this / 2^shift) for shift >= 0, this x 2^-shift for shift < 0; the low 128 bits.
    constexpr u128 bits_from(std::int32_t shift) const noexcept {
        u128 result = 0;
        for (std::int32_t bit = 127; bit >= 0; --bit) {
            const std::int32_t source = bit + shift;
            if (source >= 0 && source < 36 * 32 && ((words[source / 32] >> (source % 32)) & 1) != 0) {
                result |= u128{1} << bit;
            }
        }
        return result;
    }
};

constexpr power_of_ten_approximation split(u128 beta_floor) noexcept {
    const u128 g = beta_floor + 1;
    return {static_cast<std::uint64_t>(g >> 63),
            static_cast<std::uint64_t>(g) & ((std::uint64_t{1} << 63) - 1)};
}

constexpr std::array<power_of_ten_approximation, largest_k - smallest_k + 1> make_table() noexcept {
    std::array<power_of_ten_approximation, largest_k - smallest_k + 1> table{};

    // k <= 0: 10^-k is an integer; its leading 126 bits, shifted down or up.
    table_number power;
    power.words[0] = 1;
    for (std::int32_t k = 0; k >= smallest_k; --k) {
        table[k - smallest_k] = split(power.bits_from(power.bit_length() - 126));
        power.multiply(10);
    }

    // k > 0: 10^-k x 2^(125 + B) with B the bit length of 10^k, that is floor(2^(125 + B - k) / 5^k),
    // cut from floor(2^832 / 5^k) (dividing step by step floors exactly).
    constexpr std::int32_t dividend_bits = 832;
    table_number quotient;
    quotient.words[dividend_bits / 32] = 1;
    for (std::int32_t k = 1; k <= largest_k; ++k) {
        quotient.divide(5);
        const std::int32_t bits_of_power = floor_log2_pow10(k) + 1;
        const std::int32_t numerator_bits = 125 + bits_of_power - k;
        table[k - smallest_k] = split(quotient.bits_from(dividend_bits - numerator_bits));
    }
    return table;
}

constexpr auto powers = make_table();

// --- The digit choice ------------------------------------------------------------------------------

// The product cp x g / 2^127 rounded to odd: the integer part with its lowest bit set when the
// fraction is not zero. Leaving out the lowest bits of g0 x cp is part of the method: for the
// inputs that occur, those bits never decide, and the excess of g over 10^-k x 2^-r stays in them.
std::uint64_t round_to_odd(const power_of_ten_approximation& g, std::uint64_t cp) noexcept {
    const std::uint64_t x1 = static_cast<std::uint64_t>((u128{g.low} * cp) >> 64);
    const u128 y = u128{g.high} * cp;
    const std::uint64_t y0 = static_cast<std::uint64_t>(y);
    const std::uint64_t y1 = static_cast<std::uint64_t>(y >> 64);
    const std::uint64_t z = (y0 >> 1) + x1;
    const std::uint64_t integer = y1 + (z >> 63);
    constexpr std::uint64_t mask = (std::uint64_t{1} << 63) - 1;
    return integer | (((z & mask) + mask) >> 63);
}

// The float form: a 64-bit g (the high half plus one) and the product cut at 2^95.
std::uint64_t round_to_odd_float(std::uint64_t g, std::uint64_t cp) noexcept {
    const std::uint64_t x1 = static_cast<std::uint64_t>((u128{g} * cp) >> 64);
    constexpr std::uint64_t mask = (std::uint64_t{1} << 32) - 1;
    return (x1 >> 31) | (((x1 & mask) + mask) >> 32);
}

decimal_significand without_trailing_zeros(std::uint64_t significand, std::int32_t exponent) noexcept {
    while (significand % 10 == 0) {
        significand /= 10;
        ++exponent;
    }
    return {significand, exponent};
}

// The choice among the candidates, given v, the interval's ends l and r, all scaled by 4 x 10^-k
// and rounded to odd. Rounding to odd keeps every comparison with a multiple of 4 exact, and the
// candidates' scaled values are multiples of 4; "inside" is strict at both ends.
decimal_significand choose(std::uint64_t vb, std::uint64_t vbl, std::uint64_t vbr, std::int32_t k) noexcept {
    const std::uint64_t s = vb >> 2;

    // One place coarser first: at most one multiple of 10^(k+1) fits in the interval, and when one
    // does it is the shortest text.
    const std::uint64_t coarse_below = s / 10 * 10;
    const std::uint64_t coarse_above = coarse_below + 10;
    const bool below_inside = vbl < coarse_below << 2;
    const bool above_inside = coarse_above << 2 < vbr;
    if (below_inside != above_inside) {
        return without_trailing_zeros(below_inside ? coarse_below : coarse_above, k);
    }

    // At 10^k one or both neighbours of the value fit; of two, the nearer, the lower on a tie.
    const std::uint64_t t = s + 1;
    const bool s_inside = vbl < s << 2;
    const bool t_inside = t << 2 < vbr;
    if (s_inside != t_inside) {
        return without_trailing_zeros(s_inside ? s : t, k);
    }
    return without_trailing_zeros(vb <= (s << 2) + 2 ? s : t, k);
}

} // namespace

power_of_ten_approximation power_of_ten_inverse(std::int32_t k) noexcept {
    return powers[k - smallest_k];
}

decimal_significand shortest_double_digits(std::uint64_t mantissa, std::int32_t exponent) noexcept {
    // Integers below 2^53 are their own shortest text: the interval is narrower than 1.
    if (exponent < 0 && exponent > -53) {
        const std::uint64_t integer = mantissa >> -exponent;
        if (integer << -exponent == mantissa) {
            return without_trailing_zeros(integer, 0);
        }
    }

    const std::uint64_t cb = mantissa << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    std::int32_t k;
    if (mantissa != std::uint64_t{1} << 52) {
        cb_left = cb - 2;
        k = floor_log10_pow2(exponent);
    } else {
        cb_left = cb - 1; // the next lower value is half as far away
        k = floor_log10_three_quarters_pow2(exponent);
    }
    const std::int32_t h = exponent + floor_log2_pow10(-k) + 2;
    const power_of_ten_approximation& g = powers[k - smallest_k];
    return choose(round_to_odd(g, cb << h), round_to_odd(g, cb_left << h), round_to_odd(g, cb_right << h), k);
}

decimal_significand shortest_float_digits(std::uint64_t mantissa, std::int32_t exponent) noexcept {
    if (exponent < 0 && exponent > -24) {
        const std::uint64_t integer = mantissa >> -exponent;
        if (integer << -exponent == mantissa) {
            return without_trailing_zeros(integer, 0);
        }
    }

    const std::uint64_t cb = mantissa << 2;
    const std::uint64_t cb_right = cb + 2;
    std::uint64_t cb_left;
    std::int32_t k;
    if (mantissa != std::uint64_t{1} << 23) {
        cb_left = cb - 2;
        k = floor_log10_pow2(exponent);
    } else {
        cb_left = cb - 1;
        k = floor_log10_three_quarters_pow2(exponent);
    }
    const std::int32_t h = exponent + floor_log2_pow10(-k) + 33;
    const std::uint64_t g = powers[k - smallest_k].high + 1;
    return choose(round_to_odd_float(g, cb << h), round_to_odd_float(g, cb_left << h),
                  round_to_odd_float(g, cb_right << h), k);
}

} // namespace krel::hidden
