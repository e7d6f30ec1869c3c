#include "krel_float_digits.h"

#include <bit>
#include <cstring>
#include <string.h>

namespace krel::hidden {

bool float_parts::mantissa_is_zero() const noexcept {
    return mantissa[0] == 0 && mantissa[1] == 0;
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

template <typename Number>
void shift_left_into(Number& target, const Number& source, std::int32_t bits) noexcept {
    target = source;
    target.shift_left(bits);
}

bool equals_power_of_two(const float_parts& parts, std::int32_t power) noexcept {
    const std::uint64_t mantissa = parts.mantissa_words == 2
                                       ? (std::uint64_t{parts.mantissa[0]} << 32) | parts.mantissa[1]
                                       : parts.mantissa[0];
    return mantissa == std::uint64_t{1} << power;
}

} // namespace

template <std::int32_t MinExponent, std::int32_t MantissaBits>
dragon4<MinExponent, MantissaBits>::dragon4(const float_parts& parts, digit_mode mode,
                                            std::int32_t cutoff_argument) noexcept {
    if (parts.mantissa_is_zero()) {
        state_ = state_zero;
        k_ = 0;
        return;
    }
    state_ = state_generating;

    const std::int32_t e = parts.exponent;
    const std::int32_t up = e > 0 ? e : 0;
    const std::int32_t down = e < 0 ? -e : 0;
    for (std::int32_t i = 0; i < parts.mantissa_words; ++i) {
        r_.words[words - parts.mantissa_words + i] = parts.mantissa[i];
    }
    r_.shift_left(up);
    s_.set_small(1);
    s_.shift_left(down);
    m_minus_.set_small(1);
    m_minus_.shift_left(up);
    m_plus_ = m_minus_;

    // At a power of two the next lower value is half as far away as the next higher one.
    constexpr std::int32_t hidden_bit = MantissaBits == 64 ? 52 : 23;
    if (equals_power_of_two(parts, hidden_bit)) {
        r_.shift_left(1);
        s_.shift_left(1);
        m_plus_.shift_left(1);
    }

    k_ = 0;
    work1_ = s_;
    work1_.add_small(9);
    work1_.div_small(10);
    while (compare(r_, work1_) < 0) {
        --k_;
        r_.mul_small(10);
        m_minus_.mul_small(10);
        m_plus_.mul_small(10);
    }
    scale_until_below_two_s();

    if (mode == digit_mode::free_format) {
        cutoff_ = k_;
        return;
    }
    set_cutoff_margins(mode, cutoff_argument);
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void dragon4<MinExponent, MantissaBits>::scale_until_below_two_s() noexcept {
    shift_left_into(work1_, r_, 1);
    multiword::add(work1_.data(), work1_.data(), m_plus_.data(), words);
    for (;;) {
        shift_left_into(work2_, s_, 1);
        if (compare(work1_, work2_) < 0) {
            return;
        }
        s_.mul_small(10);
        ++k_;
    }
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
bool dragon4<MinExponent, MantissaBits>::two_r_plus_m_plus_below_two_s() noexcept {
    shift_left_into(work1_, r_, 1);
    multiword::add(work1_.data(), work1_.data(), m_plus_.data(), words);
    shift_left_into(work2_, s_, 1);
    return compare(work1_, work2_) < 0;
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void dragon4<MinExponent, MantissaBits>::set_cutoff_margins(digit_mode mode,
                                                            std::int32_t cutoff_argument) noexcept {
    if (mode == digit_mode::relative_cutoff && cutoff_argument > -1) {
        cutoff_argument = -1;
    }
    for (;;) {
        cutoff_ = mode == digit_mode::relative_cutoff ? cutoff_argument + k_ : cutoff_argument;
        const std::int64_t distance = std::int64_t{cutoff_} - k_;

        if (distance >= 2) {
            // The value is below a hundredth of the cutoff unit. Scaling by 10^distance would
            // overflow the numbers for tiny values; its only outcome is a single digit 0 just
            // below the cutoff, which these trivial numbers reproduce exactly.
            k_ = cutoff_;
            r_.set_zero();
            s_.set_small(1);
            m_minus_.set_small(1);
            m_plus_.set_small(1);
            round_up_ = true;
            return;
        }

        // y, the cutoff unit in the scale of R, is kept in work2.
        work2_ = s_;
        if (distance == 1) {
            work2_.mul_small(10);
        }
        for (std::int64_t i = distance; i < 0; ++i) {
            if (multiword::leading_zero_words(work2_.data(), words) == words - 1 &&
                work2_.words[words - 1] == 1) {
                break; // dividing 1 by 10 and rounding up gives 1 again
            }
            work2_.add_small(9);
            work2_.div_small(10);
        }
        if (compare(m_minus_, work2_) < 0) {
            m_minus_ = work2_;
        }
        if (compare(m_plus_, work2_) < 0) {
            m_plus_ = work2_;
        }
        round_up_ = compare(m_plus_, work2_) == 0;

        if (two_r_plus_m_plus_below_two_s()) {
            return;
        }
        scale_until_below_two_s();
    }
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
decimal_digit dragon4<MinExponent, MantissaBits>::next_digit() noexcept {
    if (state_ == state_zero) {
        state_ = state_finished;
        return {0, k_};
    }
    if (state_ == state_finished) {
        --k_;
        return {-1, k_};
    }

    --k_;
    r_.mul_small(10);
    const std::int32_t u = multiword::divide_digit(r_.data(), s_.data(), words);
    m_minus_.mul_small(10);
    m_plus_.mul_small(10);

    shift_left_into(work1_, r_, 1); // 2R
    const bool low = compare(work1_, m_minus_) < 0;
    // 2R + M+ against 2S, written as M+ against 2S - 2R so that nothing can overflow (R < S).
    shift_left_into(work2_, s_, 1);
    multiword::subtract(work2_.data(), work1_.data(), words);
    const int upper = compare(m_plus_, work2_);
    const bool high = round_up_ ? upper >= 0 : upper > 0;

    if (!low && !high && k_ != cutoff_) {
        last_digit_ = u;
        return {u, k_};
    }

    state_ = state_finished;
    std::int32_t digit;
    if (low != high) {
        digit = low ? u : u + 1;
    } else {
        digit = compare(work1_, s_) > 0 ? u + 1 : u;
    }
    last_digit_ = digit;
    return {digit, k_};
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
dragon4<MinExponent, MantissaBits>::~dragon4() {
    explicit_bzero(r_.data(), sizeof(r_.words));
    explicit_bzero(s_.data(), sizeof(s_.words));
    explicit_bzero(m_minus_.data(), sizeof(m_minus_.words));
    explicit_bzero(m_plus_.data(), sizeof(m_plus_.words));
    explicit_bzero(work1_.data(), sizeof(work1_.words));
    explicit_bzero(work2_.data(), sizeof(work2_.words));
}

template class dragon4<1074, 64>;
template class dragon4<149, 32>;

} // namespace krel::hidden
