#include "krel_multiword_integer.h"

namespace krel::hidden::multiword {

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Word i counted from the least significant end, or 0 beyond the width.
std::uint32_t low_word(const std::uint32_t* words, std::int32_t count, std::int32_t i) noexcept {
    return i < count ? words[count - 1 - i] : 0;
}

std::int32_t bit_length(const std::uint32_t* words, std::int32_t count) noexcept {
    const std::int32_t zeros = leading_zero_words(words, count);
    if (zeros == count) {
        return 0;
    }
    return (count - zeros - 1) * 32 + (32 - __builtin_clz(words[zeros]));
}

// floor(value / 2^shift), truncated to its low 128 bits.
u128 bits_from(const std::uint32_t* words, std::int32_t count, std::int32_t shift) noexcept {
    const std::int32_t first = shift / 32;
    const std::int32_t offset = shift % 32;
    u128 result = 0;
    for (std::int32_t m = 3; m >= 0; --m) {
        result = (result << 32) | low_word(words, count, first + m);
    }
    if (offset != 0) {
        result >>= offset;
        result |= static_cast<u128>(low_word(words, count, first + 4)) << (128 - offset);
    }
    return result;
}

} // namespace

void add_small(std::uint32_t* words, std::int32_t count, std::uint32_t value) noexcept {
    u64 carry = value;
    for (std::int32_t i = count - 1; i >= 0 && carry != 0; --i) {
        const u64 sum = static_cast<u64>(words[i]) + carry;
        words[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
}

std::uint32_t div_small(std::uint32_t* words, std::int32_t count, std::uint32_t divisor) noexcept {
    u64 remainder = 0;
    for (std::int32_t i = leading_zero_words(words, count); i < count; ++i) {
        const u64 current = (remainder << 32) | words[i];
        words[i] = static_cast<std::uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    return static_cast<std::uint32_t>(remainder);
}

void mul_small(std::uint32_t* words, std::int32_t count, std::uint32_t factor) noexcept {
    const std::int32_t zeros = leading_zero_words(words, count);
    u64 carry = 0;
    for (std::int32_t i = count - 1; i >= zeros; --i) {
        const u64 product = static_cast<u64>(words[i]) * factor + carry;
        words[i] = static_cast<std::uint32_t>(product);
        carry = product >> 32;
    }
    if (zeros > 0) {
        words[zeros - 1] = static_cast<std::uint32_t>(carry);
    }
}

void shift_left(std::uint32_t* words, std::int32_t count, std::int32_t bits) noexcept {
    if (bits <= 0) {
        return;
    }
    const std::int32_t word_shift = bits / 32;
    const std::int32_t bit_shift = bits % 32;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t from = i + word_shift;
        std::uint32_t value = from < count ? words[from] << bit_shift : 0;
        if (bit_shift != 0 && from + 1 < count) {
            value |= words[from + 1] >> (32 - bit_shift);
        }
        words[i] = value;
    }
}

int compare(const std::uint32_t* a, std::int32_t a_count, const std::uint32_t* b,
            std::int32_t b_count) noexcept {
    const std::int32_t a_zeros = leading_zero_words(a, a_count);
    const std::int32_t b_zeros = leading_zero_words(b, b_count);
    const std::int32_t a_length = a_count - a_zeros;
    const std::int32_t b_length = b_count - b_zeros;
    if (a_length != b_length) {
        return a_length < b_length ? -1 : 1;
    }
    for (std::int32_t i = 0; i < a_length; ++i) {
        const std::uint32_t x = a[a_zeros + i];
        const std::uint32_t y = b[b_zeros + i];
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

std::int32_t leading_zero_words(const std::uint32_t* words, std::int32_t count) noexcept {
    std::int32_t i = 0;
    while (i < count && words[i] == 0) {
        ++i;
    }
    return i;
}

void add(std::uint32_t* target, const std::uint32_t* a, const std::uint32_t* b, std::int32_t count) noexcept {
    u64 carry = 0;
    for (std::int32_t i = count - 1; i >= 0; --i) {
        const u64 sum = static_cast<u64>(a[i]) + b[i] + carry;
        target[i] = static_cast<std::uint32_t>(sum);
        carry = sum >> 32;
    }
}

void subtract(std::uint32_t* a, const std::uint32_t* b, std::int32_t count) noexcept {
    u64 borrow = 0;
    for (std::int32_t i = count - 1; i >= 0; --i) {
        const u64 difference = static_cast<u64>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint32_t>(difference);
        borrow = (difference >> 32) & 1;
    }
}

std::int32_t divide_digit(std::uint32_t* remainder, const std::uint32_t* divisor,
                          std::int32_t count) noexcept {
    // Estimate the quotient from the leading 64 bits of the divisor and the bits of the dividend
    // at the same place. Rounding the divisor's part up makes the estimate never too large and at
    // most one too small, so one subtraction pass and a short correction loop finish the job.
    const std::int32_t divisor_bits = bit_length(divisor, count);
    const std::int32_t shift = divisor_bits > 64 ? divisor_bits - 64 : 0;
    const u128 divisor_top = bits_from(divisor, count, shift);
    const u128 remainder_top = bits_from(remainder, count, shift);
    u64 quotient = static_cast<u64>(remainder_top / (shift == 0 ? divisor_top : divisor_top + 1));

    if (quotient != 0) {
        u64 carry = 0;
        u64 borrow = 0;
        for (std::int32_t i = count - 1; i >= 0; --i) {
            const u64 product = static_cast<u64>(divisor[i]) * quotient + carry;
            carry = product >> 32;
            const u64 difference =
                static_cast<u64>(remainder[i]) - static_cast<std::uint32_t>(product) - borrow;
            remainder[i] = static_cast<std::uint32_t>(difference);
            borrow = (difference >> 32) & 1;
        }
    }
    while (compare(remainder, count, divisor, count) >= 0) {
        subtract(remainder, divisor, count);
        ++quotient;
    }
    return static_cast<std::int32_t>(quotient);
}

} // namespace krel::hidden::multiword
