#include "detail/krel_dragon4_small.h"

#include <bit>
#include <climits>

namespace krel::hidden {

namespace {

using u128 = unsigned __int128;

constexpr auto powers_of_ten = [] {
    struct {
        u128 values[39];
    } table{};
    u128 power = 1;
    for (u128& value : table.values) {
        value = power;
        power *= 10;
    }
    return table;
}();

// floor(e log10(2)) in fixed point, exact far beyond the exponents met here.
constexpr std::int32_t floor_log10_pow2(std::int32_t e) noexcept {
    return static_cast<std::int32_t>((std::int64_t{e} * 661971961083) >> 41);
}

// Past this scale a later step could carry a number over 2^128 (the largest is about 20 S).
constexpr u128 scale_limit = u128{1} << 120;
// Below this one the digit loop runs on 64-bit words (typically for magnitudes from 0.1 to 2^53).
constexpr u128 word_limit = u128{1} << 59;

// The digit loop. The quotient digit is the count of the multiples 1 S to 9 S that 10 R reaches,
// compared side by side without branches (a digit is as good as random to a branch predictor).
// With equal margins (the usual case) one margin serves both tests. R < S, M- <= M+ <= 2S hold at the
// top of every round (the round before did not end), so no number exceeds 20 S.
template <class Word, bool SameMargins>
decimal_digit_extent generate(Word r, Word s, Word m_minus, Word m_plus, std::int32_t k, std::int32_t cutoff,
                              bool round_up, char* digits) noexcept {
    const std::int32_t first = k - 1;
    std::int32_t count = 0;
    Word multiples[9];
    for (std::int32_t i = 0; i < 9; ++i) {
        multiples[i] = s * static_cast<std::uint32_t>(i + 1);
    }
    const Word s2 = multiples[1];
    for (;;) {
        --k;
        r *= 10;
        std::uint32_t u = 0;
        for (const Word& multiple : multiples) {
            u += r >= multiple ? 1 : 0;
        }
        r -= s * u;
        m_plus *= 10;
        if constexpr (!SameMargins) {
            m_minus *= 10;
        }
        const Word& lower_margin = SameMargins ? m_plus : m_minus;

        const Word two_r = r << 1;
        const bool low = two_r < lower_margin;
        const Word room = s2 - two_r; // 2S - 2R, compared with M+ in place of 2R + M+ with 2S
        const bool high = round_up ? m_plus >= room : m_plus > room;
        if (!low && !high && k != cutoff) [[likely]] {
            if (count == decimal_digit_run::capacity - 1) {
                return {0, 0};
            }
            digits[count++] = static_cast<char>('0' + u);
            continue;
        }
        std::uint32_t digit;
        if (low != high) {
            digit = low ? u : u + 1;
        } else {
            digit = two_r > s ? u + 1 : u;
        }
        digits[count++] = static_cast<char>('0' + digit);
        return {count, first};
    }
}

} // namespace

decimal_digit_extent dragon4_in_128_bits(std::uint64_t mantissa, std::int32_t exponent, bool unequal_gaps,
                                         digit_mode mode, std::int32_t cutoff_argument,
                                         char* digits) noexcept {
    // Within these exponents R and M stay below 2^112 and S below 2^116 through construction.
    if (exponent > 57 || exponent < -110) {
        return {0, 0};
    }
    u128 r;
    u128 s;
    u128 m_minus;
    if (exponent >= 0) {
        r = u128{mantissa} << exponent;
        s = 1;
        m_minus = u128{1} << exponent;
    } else {
        r = mantissa;
        s = u128{1} << -exponent;
        m_minus = 1;
    }
    u128 m_plus = m_minus;
    if (unequal_gaps) {
        r <<= 1;
        s <<= 1;
        m_plus <<= 1;
    }

    // Both scaling loops start with a jump to where they are sure to pass (2^L <= value < 2^(L+1)
    // gives 10^lower <= value < 10^(upper+1)) and finish one factor of ten at a time as before.
    const std::int32_t log2_value = exponent + 63 - std::countl_zero(mantissa);
    std::int32_t k = 0;
    const std::int32_t upper = floor_log10_pow2(log2_value + 1);
    if (upper + 1 < 0) {
        const u128 factor = powers_of_ten.values[-(upper + 1)];
        r *= factor;
        m_minus *= factor;
        m_plus *= factor;
        k = upper + 1;
    }
    while (r * 10 < s) { // R < ceiling(S / 10)
        --k;
        r *= 10;
        m_minus *= 10;
        m_plus *= 10;
    }
    const std::int32_t lower = floor_log10_pow2(log2_value);
    if (k < lower + 1) {
        s *= powers_of_ten.values[lower + 1 - k];
        k = lower + 1;
    }
    while (2 * r + m_plus >= 2 * s) {
        s *= 10;
        ++k;
    }
    if (s >= scale_limit) {
        return {0, 0};
    }

    std::int32_t cutoff = k; // free format: never reached, as positions start below k
    bool round_up = false;
    if (mode != digit_mode::free_format) {
        if (mode == digit_mode::relative_cutoff && cutoff_argument > -1) {
            cutoff_argument = -1;
        }
        for (;;) {
            const std::int64_t wide_cutoff =
                mode == digit_mode::relative_cutoff ? std::int64_t{cutoff_argument} + k : cutoff_argument;
            cutoff = static_cast<std::int32_t>(wide_cutoff < INT32_MIN ? INT32_MIN : wide_cutoff);
            const std::int64_t distance = std::int64_t{cutoff} - k;
            if (distance >= 2) {
                // Below a hundredth of the cutoff unit: one digit 0 just below the cutoff.
                digits[0] = '0';
                return {1, cutoff - 1};
            }
            // The cutoff unit in the scale of R, each division by ten rounded up.
            u128 y;
            if (distance >= 0) {
                y = distance == 1 ? s * 10 : s;
            } else if (distance >= -38) {
                const u128 divisor = powers_of_ten.values[-distance];
                y = (s + divisor - 1) / divisor;
            } else {
                y = 1;
            }
            if (m_minus < y) {
                m_minus = y;
            }
            if (m_plus < y) {
                m_plus = y;
            }
            round_up = m_plus == y;
            if (2 * r + m_plus < 2 * s) {
                break;
            }
            while (2 * r + m_plus >= 2 * s) {
                s *= 10;
                ++k;
            }
            if (s >= scale_limit) {
                return {0, 0};
            }
        }
    }

    if (s < word_limit) {
        const auto r64 = static_cast<std::uint64_t>(r);
        const auto s64 = static_cast<std::uint64_t>(s);
        const auto minus64 = static_cast<std::uint64_t>(m_minus);
        const auto plus64 = static_cast<std::uint64_t>(m_plus);
        return m_minus == m_plus
                   ? generate<std::uint64_t, true>(r64, s64, minus64, plus64, k, cutoff, round_up, digits)
                   : generate<std::uint64_t, false>(r64, s64, minus64, plus64, k, cutoff, round_up, digits);
    }
    return m_minus == m_plus ? generate<u128, true>(r, s, m_minus, m_plus, k, cutoff, round_up, digits)
                             : generate<u128, false>(r, s, m_minus, m_plus, k, cutoff, round_up, digits);
}

} // namespace krel::hidden
