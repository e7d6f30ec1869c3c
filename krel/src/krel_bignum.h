#pragma once

// Unsigned multi-precision integers for public-key cryptography and exact number text.
//
// A value is a sequence of unsigned 32-bit words, most significant word first. Leading zero words
// are allowed everywhere: comparisons ignore them, and the significant length of a value is the
// count of words from its first non-zero one. There are no negative numbers; where a difference can
// go below zero the operation reports a borrow or leaves the two's complement.
//
// Most operations are free functions working in place on a fixed-width word range (a view of words
// owned elsewhere), so that modular arithmetic can keep every intermediate value at the width of its
// modulus without allocating. krel::bignum::integer owns its words and grows where a result needs
// more room.
//
// Every buffer that held words is overwritten with zeros before it is freed, since the words may be
// key material. The running time and memory access of division, modular exponentiation, inversion
// and gcd depend on the values, with two exceptions: integer::mod_pow_secret and fixed_power_modulo,
// whose running time and memory access for an odd modulus depend on the widths of modulus and exponent
// only, never on the exponent's bits. Every private exponent (Diffie-Hellman, RSA) goes through one of
// them; other secret values must be blinded by their callers.
//
// Odd moduli of two words and more are exponentiated in Montgomery form on 64-bit limbs; even and
// one-word moduli use the right-to-left binary method on the integers themselves. Both give the same
// results for every input.
//
// Values are plain data: different threads may use different integers freely; one integer is used by
// one thread at a time.

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::bignum {

using word = std::uint32_t;
using word_range = array_ref<word>;
using const_word_range = array_const_ref<word>;

// Fills the byte range with random bytes.
using random_bytes_source = callback<void(array_ref<unsigned char>)>;

// The widest integer an owning integer may reach, in words (2,097,152 bits). Schoolbook products of
// wider values would run for minutes; every growing operation refuses a width above this with
// krel::general_exception "Requested capacity too large" before it allocates.
inline constexpr std::int32_t max_words = 65536;

// -1, 0 or 1 as a is below, equal to or above b. The widths may differ.
int compare(const_word_range a, const_word_range b) noexcept;

// Adds a small value in place; a carry out of the first word is dropped.
void add_small(word_range value, word addend) noexcept;

// Subtracts a small value in place; returns the borrow out of the first word (1 when the value was
// below the subtrahend, which leaves the two's complement of the difference).
word sub_small(word_range value, word subtrahend) noexcept;

// a = a - b modulo 2^(32 x width of a), with b right-aligned under a. Returns 1 when b was larger
// than a (a then holds the two's complement of the difference), else 0. b may be wider than a.
word sub(word_range a, const_word_range b) noexcept;

// The two's complement of the value, in place.
void negate(word_range value) noexcept;

// Comparisons and arithmetic for secret values: the running time and memory access depend on the
// widths only (taken as public), never on the words. compare, the integer's members and the field's
// variable-width operations stay for public values.
//
// All ones when a < b, else zero; the widths may differ.
word less_than_mask(const_word_range a, const_word_range b) noexcept;
// All ones when the value is zero (or the range empty), else zero.
word zero_mask(const_word_range value) noexcept;
// x = (x + v) mod m for x and v below m, all three of one width.
void add_modulo_constant_time(word_range x, const_word_range v, const_word_range m) noexcept;

// Shifts by bits within the width: bits moved out are lost, zeros come in; a shift by the width or
// more leaves zero. Any count is safe.
void shift_left(word_range value, std::uint64_t bits) noexcept;
void shift_right(word_range value, std::uint64_t bits) noexcept;

// Zero words, or zero bytes of the big-endian byte form, before the first non-zero one; the whole
// width for zero.
std::int32_t leading_zero_words(const_word_range value) noexcept;
std::int64_t leading_zero_bytes(const_word_range value) noexcept;

// Number of bits up to and including the highest set bit; 0 for zero. The byte form reads a
// big-endian byte range.
std::int64_t bit_length(const_word_range value) noexcept;
std::int64_t bit_length(array_const_ref<unsigned char> big_endian) noexcept;
std::int32_t bit_length(std::uint64_t value) noexcept;

// Index of the lowest set bit (the number of trailing zero bits); -1 for zero.
std::int64_t lowest_set_bit(const_word_range value) noexcept;

// Divides in place by a small divisor and returns the remainder. A divisor of 0 leaves zero and
// returns 0 (division by zero gives zero quotient and remainder throughout this library).
word div_small(word_range value, word divisor) noexcept;

// The remainder of the value divided by a small divisor; 0 for a divisor of 0.
word mod_small(const_word_range value, word divisor) noexcept;

// Copies right-aligned, zero-filling the words above. Returns false when from holds a non-zero word
// that does not fit; the low words are copied anyway. The ranges must not overlap unless identical.
bool copy(word_range to, const_word_range from) noexcept;

// Greatest common divisor by the binary method: the result is left in b and a ends as zero. Returns
// false only when b was zero and a's value does not fit b's width (b then holds a's low words).
// gcd(0, 0) is 0.
bool gcd(word_range a, word_range b) noexcept;

// The minimal big-endian bytes of the value, replacing out's content; zero is the single byte 0x00.
// Raises krel::general_exception "Requested capacity too large" when they exceed an array's limit.
void to_bytes(const_word_range value, array<unsigned char>& out);

// Big-endian bytes filling out, zero-padded at the front. Returns false when the value needs more
// bytes; the low-order bytes are written anyway.
[[nodiscard]] bool to_fixed_bytes(array_ref<unsigned char> out, const_word_range value) noexcept;

// The scratch words `divide` needs for a dividend whose significant length is that many words (its
// full width always suffices), whatever the divisor.
constexpr std::int32_t divide_scratch_words(std::int32_t dividend_words) noexcept {
    return 5 * dividend_words + 2;
}

// The quotient replaces the dividend, right-aligned in its width, and the divisor's words are
// overwritten with the remainder; a zero divisor makes both zero. The two must not share words.
// Works in the scratch range (at least divide_scratch_words words, wiped before return) and allocates
// nothing. Raises nothing; a scratch range that is too small is a programming error.
void divide(word_range dividend, word_range divisor, word_range scratch) noexcept;

// Reads big-endian bytes into the range, zero-filling above. Returns false when the bytes hold a
// value wider than the range; the low-order words are written anyway.
[[nodiscard]] bool from_bytes(word_range value, array_const_ref<unsigned char> big_endian) noexcept;

// Appends the value in decimal digits, or in hexadecimal digits without prefix or leading zeros
// (lower or upper case); zero is "0".
void append_decimal(string& out, const_word_range value);
void append_hex(string& out, const_word_range value, bool upper_case);

// An owning unsigned integer.
//
// Layout: a 32-bit field that holds the word count when the words are on the heap, or the single
// word itself when the value is stored inline, followed by a pointer to the words, which points at
// the object itself when inline. A one-word integer is inline; wider ones own a heap block of exactly
// their word count.
//
// Width: an integer keeps its word count unless an operation needs more room; then the block is
// replaced (the old one wiped and freed). A result narrower than the width is stored right-aligned
// with zero words above. Range arguments may point into this integer's own words except where noted.
class integer {
public:
    // One zero word, inline.
    integer() noexcept : _count_or_value(0), _words(&_count_or_value) {}

    // word_count words, all zero (inline for 0 or 1). Raises krel::general_exception "Requested
    // capacity too large" for a negative count or one above max_words.
    explicit integer(std::int32_t word_count);

    // A copy of the value at the range's width (at least one word).
    explicit integer(const_word_range value);

    integer(const integer& other);
    integer& operator=(const integer& other);
    // Takes the other's words; the other is left one zero word wide.
    integer(integer&& other) noexcept;
    integer& operator=(integer&& other) noexcept;
    ~integer();

    word_range words() noexcept { return word_range(_words, width()); }
    const_word_range words() const noexcept { return const_word_range(_words, width()); }
    operator const_word_range() const noexcept { return words(); }

    std::int32_t width() const noexcept {
        return is_inline() ? 1 : static_cast<std::int32_t>(_count_or_value);
    }
    std::int32_t significant_length() const noexcept;
    bool is_zero() const noexcept { return significant_length() == 0; }

    // The width becomes max(1, ceil(bits / 32)) words, all zero, and value is stored in the least
    // significant word.
    void set_small(word value, std::uint32_t bits = 32);

    // Makes the width at least word_count words. When it grows, the old value is discarded and the
    // new words are zero.
    void reserve(std::int32_t word_count);

    // Copies the value; the width becomes max(current width, ceil(bits / 32), the value's
    // significant length).
    void assign(const_word_range value, std::uint32_t bits = 0);

    // Exchanges the two values, inline storage included.
    void swap(integer& other) noexcept;

    // this += addend; the width becomes at least max(significant lengths) + 1.
    void add(const_word_range addend);
    // this += addend; the width becomes at least significant length + 1.
    void add_small(word addend);
    // this *= factor; the width becomes at least significant length + 1.
    void mul_small(word factor);
    // this *= factor (schoolbook), into a new block of at least the sum of the significant lengths.
    void mul(const_word_range factor);
    // this *= this, each cross product computed once and doubled.
    void square();

    // this becomes the quotient, right-aligned in its width, and the divisor's words are overwritten
    // with the remainder. A zero divisor makes both zero. The divisor must not share words with this
    // integer.
    void divide(word_range divisor);

    // this = this mod modulus; the width becomes the modulus's width. A zero modulus gives zero.
    void mod(integer modulus);
    // this = this x factor mod modulus.
    void mod_mul(const_word_range modulus, const_word_range factor);
    // this = this ^ exponent mod modulus (Montgomery form with a sliding window for odd moduli of two
    // words and more, else right to left over the exponent's bits). Any value mod 1,
    // and any value with a zero modulus, is 0; with a modulus above 1 an exponent of 0 gives 1.
    void mod_pow(const_word_range modulus, const_word_range exponent);
    // The same result as mod_pow, for a secret exponent. The exponent's range width (leading zero
    // words included) is taken as its public length: with an odd modulus above 1 every bit position of
    // that width is processed the same way (Montgomery multiplication, a fixed window, table entries
    // selected by scanning the whole table), so neither the time nor the memory access shows the
    // exponent's value. Reducing a base at or above the modulus divides, which depends on the base.
    // An even modulus takes mod_pow's variable-time path: no private-key use has one.
    void mod_pow_secret(const_word_range modulus, const_word_range exponent);
    // this becomes its inverse modulo the modulus, or zero when the two are not coprime (or the
    // modulus is zero or one).
    void mod_inverse(const_word_range modulus);

    // this becomes a uniformly random integer from 0 to bound, both included, at the bound's width.
    // With b the byte length of the bound, draws b bytes R from the source; when the bound is
    // 2^(8b) - 1 the result is R, otherwise floor(R / k) with k = floor((2^(8b) - 1) / (bound + 1)),
    // drawn again while it exceeds the bound.
    void random_up_to(const random_bytes_source& source, integer bound);
    // this becomes a uniformly random integer from 1 to bound - 1, at the bound's width, for a value
    // that stays secret (a private key, a blinding factor); the bound is public. Each attempt draws b
    // bytes (b the byte length of the bound), keeps their low bit_length(bound) bits and accepts them
    // when they are neither zero nor at or above the bound (the rejection method of FIPS 186-5 A.2.2,
    // so no bias). The test is made with masks and only its verdict is public, so neither the time
    // nor the memory access shows anything else of a draw. Keeping the bound's top bit makes an
    // attempt succeed with probability above 1/2 for a bound above 2. A bound below 2 gives 0 without
    // a draw.
    void random_nonzero_below_secret(const random_bytes_source& source, const_word_range bound);

private:
    bool is_inline() const noexcept { return _words == &_count_or_value; }
    // Makes the width at least word_count words, keeping the value. Returns the replaced block (or
    // an empty integer) so that the caller can still read ranges that pointed into it; it is wiped
    // and freed when the caller lets it go.
    integer widen(std::int32_t word_count);

    word _count_or_value;
    word* _words;
};

// An unsigned integer of exactly L words held in place (no heap), in the word order of every routine
// above, so its range can be handed to all of them. A new one is zero; destruction wipes the words.
template <std::int32_t L> class fixed_unsigned_integer {
public:
    static_assert(L > 0);
    static constexpr std::int32_t width = L;

    fixed_unsigned_integer() noexcept : _words{} {}
    fixed_unsigned_integer(const fixed_unsigned_integer&) noexcept = default;
    fixed_unsigned_integer& operator=(const fixed_unsigned_integer&) noexcept = default;
    ~fixed_unsigned_integer() {
        krel::hidden::secure_zero(_words, sizeof _words);
        krel::hidden::keep_stores(this);
    }

    word_range words() noexcept { return word_range(_words, L); }
    const_word_range words() const noexcept { return const_word_range(_words, L); }
    operator const_word_range() const noexcept { return words(); }

private:
    word _words[L];
};

// The operand width, in words, of the fixed-width exponentiation of B-bit numbers: one word above B.
template <std::int32_t B> inline constexpr std::int32_t fixed_operand_words = B / 32 + 1;

// x = x^exponent mod modulus, returning x; for B = 1536, 2048, 3072 and 4096. modulus and x must be
// below 2^B (their top word 0); x need not be below the modulus and the result always is. The exponent
// may be of any width and carry leading zero words. Same results as integer::mod_pow.
//
// The exponent is taken as secret: for an odd modulus the work is that of mod_pow_secret and runs in
// fixed arrays on the stack, without allocating. An even modulus, or a word above 2^B, takes the
// general path (allocating, variable-time).
template <std::int32_t B>
fixed_unsigned_integer<fixed_operand_words<B>>&
fixed_power_modulo(const fixed_unsigned_integer<fixed_operand_words<B>>& modulus,
                   fixed_unsigned_integer<fixed_operand_words<B>>& x, const_word_range exponent);

// x = x^x_exponent mod x_modulus and y = y^y_exponent mod y_modulus, each with the result and the
// guarantees of integer::mod_pow_secret; where the processor allows, the two (the CRT halves of an RSA
// private key) run interleaved, which is faster than one after the other.
void mod_pow_secret_pair(integer& x, const_word_range x_modulus, const_word_range x_exponent, integer& y,
                         const_word_range y_modulus, const_word_range y_exponent);

// The Montgomery constants of one modulus (R^2 mod m and -m^-1 mod 2^64), made once and kept beside a
// public key, so that each power with a public exponent skips making them. They are derived from the
// modulus and held in the clear: for public moduli only.
class montgomery_constants {
public:
    // Made for the modulus's value; any value is accepted (those that mod_pow does not take through
    // Montgomery form keep nothing).
    explicit montgomery_constants(const_word_range modulus);

    // True when made for a modulus of this value.
    bool made_for(const_word_range modulus) const noexcept;

    // x = x^exponent mod modulus, with the result, width and cost of integer::mod_pow for the modulus
    // the constants were made for.
    void power(integer& x, const_word_range exponent) const;

private:
    integer _modulus;
    // The modulus's limbs, then R^2 mod m: 64-bit limbs, least significant first.
    array<std::uint64_t> _limbs;
    std::int32_t _n = 0;
    std::uint64_t _m_inv = 0;
};

// divide (above) for a P-word dividend with stack scratch, for P = 97, 129, 193 and 257 (the double
// widths of the fixed families): the dividend becomes the quotient and the divisor's words the
// remainder.
template <std::int32_t P> void fixed_divide(fixed_unsigned_integer<P>& dividend, word_range divisor) noexcept;

namespace hidden {

// The right-to-left binary method on owning integers that integer::mod_pow uses for even and one-word
// moduli; reachable for tests that compare it with the Montgomery paths.
void mod_pow_reference(integer& x, const_word_range modulus, const_word_range exponent);

} // namespace hidden

// "%{}" hook: decimal digits; the modifiers "x" and "X" give lower- and upper-case hexadecimal.
void format_value(string& out, const integer& value, array_const_ref<char> modifier);

} // namespace krel::bignum
