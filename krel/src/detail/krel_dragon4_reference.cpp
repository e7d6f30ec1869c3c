#include "detail/krel_dragon4_reference.h"

#include <climits>
#include <string.h>

namespace krel::hidden {

namespace {

bool equals_power_of_two(const float_parts& parts, std::int32_t power) noexcept {
    const std::uint64_t mantissa = parts.mantissa_words == 2
                                       ? (std::uint64_t{parts.mantissa[0]} << 32) | parts.mantissa[1]
                                       : parts.mantissa[0];
    return mantissa == std::uint64_t{1} << power;
}

std::int32_t bit_length(const std::uint32_t* words, std::int32_t count) noexcept {
    const std::int32_t zeros = multiword::leading_zero_words(words, count);
    return zeros == count ? 0 : (count - zeros) * 32 - __builtin_clz(words[zeros]);
}

} // namespace

// Until the scales are known every operation runs over the full width. Afterwards no number exceeds
// a small multiple of max(R, S) as they stand then (the scale grows by at most a few factors of 10
// and the margins end below about 20 S), so the operations run over the low words only; for the
// values met in practice that is a handful of words instead of 36.
template <std::int32_t MinExponent, std::int32_t MantissaBits>
std::uint32_t* reference_dragon4<MinExponent, MantissaBits>::low(number& n) noexcept {
    return n.data() + (words - active_);
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void reference_dragon4<MinExponent, MantissaBits>::copy(number& target, number& source) noexcept {
    const std::uint32_t* from = low(source);
    std::uint32_t* to = low(target);
    for (std::int32_t i = 0; i < active_; ++i) {
        to[i] = from[i];
    }
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
int reference_dragon4<MinExponent, MantissaBits>::compare_low(number& a, number& b) noexcept {
    return multiword::compare(low(a), active_, low(b), active_);
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void reference_dragon4<MinExponent, MantissaBits>::times(number& n, std::uint32_t factor) noexcept {
    multiword::mul_small(low(n), active_, factor);
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
reference_dragon4<MinExponent, MantissaBits>::reference_dragon4(const float_parts& parts, digit_mode mode,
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

    const std::int32_t r_bits = bit_length(r_.data(), words);
    const std::int32_t s_bits = bit_length(s_.data(), words);
    const std::int32_t needed = ((r_bits > s_bits ? r_bits : s_bits) + 40 + 31) / 32;
    active_ = needed < words ? needed : words;

    scale_until_below_two_s();

    if (mode == digit_mode::free_format) {
        cutoff_ = k_;
        return;
    }
    set_cutoff_margins(mode, cutoff_argument);
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void reference_dragon4<MinExponent, MantissaBits>::scale_until_below_two_s() noexcept {
    copy(work1_, r_);
    multiword::shift_left(low(work1_), active_, 1);
    multiword::add(low(work1_), low(work1_), low(m_plus_), active_);
    for (;;) {
        copy(work2_, s_);
        multiword::shift_left(low(work2_), active_, 1);
        if (compare_low(work1_, work2_) < 0) {
            return;
        }
        times(s_, 10);
        ++k_;
    }
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
bool reference_dragon4<MinExponent, MantissaBits>::two_r_plus_m_plus_below_two_s() noexcept {
    copy(work1_, r_);
    multiword::shift_left(low(work1_), active_, 1);
    multiword::add(low(work1_), low(work1_), low(m_plus_), active_);
    copy(work2_, s_);
    multiword::shift_left(low(work2_), active_, 1);
    return compare_low(work1_, work2_) < 0;
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
void reference_dragon4<MinExponent, MantissaBits>::set_cutoff_margins(digit_mode mode,
                                                                      std::int32_t cutoff_argument) noexcept {
    if (mode == digit_mode::relative_cutoff && cutoff_argument > -1) {
        cutoff_argument = -1;
    }
    for (;;) {
        // A huge relative precision would carry the cutoff below the int32 range; any position
        // that low is never reached, so the lowest one stands in for it.
        const std::int64_t wide_cutoff =
            mode == digit_mode::relative_cutoff ? std::int64_t{cutoff_argument} + k_ : cutoff_argument;
        cutoff_ = static_cast<std::int32_t>(wide_cutoff < INT32_MIN ? INT32_MIN : wide_cutoff);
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
        copy(work2_, s_);
        if (distance == 1) {
            times(work2_, 10);
        }
        for (std::int64_t i = distance; i < 0; ++i) {
            std::uint32_t* y = low(work2_);
            if (multiword::leading_zero_words(y, active_) == active_ - 1 && y[active_ - 1] == 1) {
                break; // dividing 1 by 10 and rounding up gives 1 again
            }
            multiword::add_small(y, active_, 9);
            multiword::div_small(y, active_, 10);
        }
        if (compare_low(m_minus_, work2_) < 0) {
            copy(m_minus_, work2_);
        }
        if (compare_low(m_plus_, work2_) < 0) {
            copy(m_plus_, work2_);
        }
        round_up_ = compare_low(m_plus_, work2_) == 0;

        if (two_r_plus_m_plus_below_two_s()) {
            return;
        }
        scale_until_below_two_s();
    }
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
decimal_digit reference_dragon4<MinExponent, MantissaBits>::next_digit() noexcept {
    if (state_ == state_zero) {
        state_ = state_finished;
        return {0, k_};
    }
    if (state_ == state_finished) {
        --k_;
        return {-1, k_};
    }

    --k_;
    times(r_, 10);
    const std::int32_t u = multiword::divide_digit(low(r_), low(s_), active_);
    times(m_minus_, 10);
    times(m_plus_, 10);

    copy(work1_, r_); // 2R
    multiword::shift_left(low(work1_), active_, 1);
    const bool low_reached = compare_low(work1_, m_minus_) < 0;
    // 2R + M+ against 2S, written as M+ against 2S - 2R so that nothing can overflow (R < S).
    copy(work2_, s_);
    multiword::shift_left(low(work2_), active_, 1);
    multiword::subtract(low(work2_), low(work1_), active_);
    const int upper = compare_low(m_plus_, work2_);
    const bool high_reached = round_up_ ? upper >= 0 : upper > 0;

    if (!low_reached && !high_reached && k_ != cutoff_) {
        last_digit_ = u;
        return {u, k_};
    }

    state_ = state_finished;
    std::int32_t digit;
    if (low_reached != high_reached) {
        digit = low_reached ? u : u + 1;
    } else {
        digit = compare_low(work1_, s_) > 0 ? u + 1 : u;
    }
    last_digit_ = digit;
    return {digit, k_};
}

template <std::int32_t MinExponent, std::int32_t MantissaBits>
reference_dragon4<MinExponent, MantissaBits>::~reference_dragon4() {
    explicit_bzero(r_.data(), sizeof(r_.words));
    explicit_bzero(s_.data(), sizeof(s_.words));
    explicit_bzero(m_minus_.data(), sizeof(m_minus_.words));
    explicit_bzero(m_plus_.data(), sizeof(m_plus_.words));
    explicit_bzero(work1_.data(), sizeof(work1_.words));
    explicit_bzero(work2_.data(), sizeof(work2_.words));
}

template class reference_dragon4<1074, 64>;
template class reference_dragon4<149, 32>;

} // namespace krel::hidden
