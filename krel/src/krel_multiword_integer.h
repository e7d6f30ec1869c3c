#pragma once

// Fixed-width unsigned integers for exact decimal arithmetic on binary floating-point values.
//
// A number is an array of 32-bit words, most significant word first, with a word count fixed by
// its owner. Every operation works in place on such arrays, never allocates and never grows a
// number: a result that does not fit the width loses its high part, so callers size their numbers
// for the largest value they can produce. Leading zero words are allowed everywhere and ignored by
// comparisons.

#include <array>
#include <cstdint>

namespace krel::hidden {

namespace multiword {

// Adds a small value; the carry runs toward the first word and is dropped beyond it.
void add_small(std::uint32_t* words, std::int32_t count, std::uint32_t value) noexcept;

// Divides in place by a non-zero small value, keeping the quotient; returns the remainder.
std::uint32_t div_small(std::uint32_t* words, std::int32_t count, std::uint32_t divisor) noexcept;

// Multiplies in place by a small value; the carry out of the first word is dropped.
void mul_small(std::uint32_t* words, std::int32_t count, std::uint32_t factor) noexcept;

// Shifts left in place by any number of bits; bits moved past the first word are lost and a shift
// by the whole width or more leaves zero.
void shift_left(std::uint32_t* words, std::int32_t count, std::int32_t bits) noexcept;

// Negative, zero or positive as a is below, equal to or above b. The widths may differ.
int compare(const std::uint32_t* a, std::int32_t a_count, const std::uint32_t* b,
            std::int32_t b_count) noexcept;

// The number of zero words before the first non-zero one (the whole count for zero).
std::int32_t leading_zero_words(const std::uint32_t* words, std::int32_t count) noexcept;

// target = a + b, all three of one width; target may be a or b. The final carry is dropped.
void add(std::uint32_t* target, const std::uint32_t* a, const std::uint32_t* b, std::int32_t count) noexcept;

// a = a - b, both of one width; requires a >= b.
void subtract(std::uint32_t* a, const std::uint32_t* b, std::int32_t count) noexcept;

// Divides the remainder by the divisor when the quotient is known to be below 10 (the caller
// guarantees remainder < 10 x divisor and divisor > 0): returns the quotient digit and leaves
// the remainder of the division in place. Both numbers have the given width.
std::int32_t divide_digit(std::uint32_t* remainder, const std::uint32_t* divisor,
                          std::int32_t count) noexcept;

} // namespace multiword

// An unsigned integer of Words 32-bit words, most significant first; zero when constructed.
template <std::int32_t Words> struct multiword_integer {
    static_assert(Words > 0);
    static constexpr std::int32_t word_count = Words;

    std::array<std::uint32_t, Words> words{};

    std::uint32_t* data() noexcept { return words.data(); }
    const std::uint32_t* data() const noexcept { return words.data(); }

    void set_zero() noexcept { words.fill(0); }
    void set_small(std::uint32_t value) noexcept {
        words.fill(0);
        words[Words - 1] = value;
    }
    bool is_zero() const noexcept { return multiword::leading_zero_words(data(), Words) == Words; }

    void add_small(std::uint32_t value) noexcept { multiword::add_small(data(), Words, value); }
    std::uint32_t div_small(std::uint32_t divisor) noexcept {
        return multiword::div_small(data(), Words, divisor);
    }
    void mul_small(std::uint32_t factor) noexcept { multiword::mul_small(data(), Words, factor); }
    void shift_left(std::int32_t bits) noexcept { multiword::shift_left(data(), Words, bits); }
    std::int32_t leading_zero_words() const noexcept { return multiword::leading_zero_words(data(), Words); }

    friend int compare(const multiword_integer& a, const multiword_integer& b) noexcept {
        return multiword::compare(a.data(), Words, b.data(), Words);
    }
};

} // namespace krel::hidden
