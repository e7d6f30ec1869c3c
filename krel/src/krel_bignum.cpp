/*
 * Does unsigned arithmetic on numbers stored as 32-bit words with the most significant word first.
 * The lower half of the work is free functions on caller-owned ranges, which right-align operands
 * of different widths and mostly signal overflow by a returned word or bool. The integer methods
 * sit on top: they widen or build a fresh integer, run the range functions on its words, then swap
 * the outcome in. Division leaves the quotient in the dividend and the remainder in the divisor,
 * and mod, mod_inverse and the random draws are built on that. Modular powers go through
 * Montgomery limbs for odd moduli and through mod_pow_reference for the others.
 */
#include "krel_bignum.h"

#include "detail/krel_montgomery.h"
#include "krel_declassify.h"
#include "krel_exception.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace krel::bignum {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

// Counts the zero words at the most significant end, and gives n when the whole run is zero. It
// stops at the first non-zero word, so its running time depends on the value.
std::int32_t zeros_before(const word* p, std::int32_t n) noexcept {
    std::int32_t i = 0;
    while (i < n && p[i] == 0)
        ++i;
    return i;
}

// Length without leading zero words. Zero has length 0, which callers test before they index the
// top word or count its leading zero bits.
std::int32_t significant(const word* p, std::int32_t n) noexcept {
    return n - zeros_before(p, n);
}

std::int32_t significant(const_word_range r) noexcept {
    return significant(r.data(), r.size());
}

// The last `count` words of the range: its significant part when count is its significant length.
const word* low_words(const_word_range r, std::int32_t count) noexcept {
    return r.data() + (r.size() - count);
}

bool overlaps(const_word_range a, const_word_range b) noexcept {
    if (a.empty() || b.empty())
        return false;
    // std::less orders pointers into unrelated arrays, which the built-in < does not promise. The
    // tests are strict, so ranges that merely touch end to end do not count as overlapping.
    const std::less<const word*> before;
    return before(a.data(), b.end()) && before(b.data(), a.end());
}

// a (na words) += b (nb words, nb <= na), right-aligned; returns the carry out of a's first word.
word add_into(word* a, std::int32_t na, const word* b, std::int32_t nb) noexcept {
    u64 carry = 0;
    std::int32_t i = na - 1;
    for (std::int32_t k = nb - 1; k >= 0; --k, --i) {
        const u64 sum = static_cast<u64>(a[i]) + b[k] + carry;
        a[i] = static_cast<word>(sum);
        carry = sum >> 32;
    }
    // b is used up; only the carry still travels through a's higher words, and the loop ends as
    // soon as it dies out.
    for (; i >= 0 && carry != 0; --i) {
        const u64 sum = static_cast<u64>(a[i]) + carry;
        a[i] = static_cast<word>(sum);
        carry = sum >> 32;
    }
    return static_cast<word>(carry);
}

// r (na + nb words, zero on entry) = a x b.
void multiply_into(word* r, const word* a, std::int32_t na, const word* b, std::int32_t nb) noexcept {
    // Schoolbook multiplication, one row for each word of b from the low end. r is written while a
    // and b are still being read, so it must be separate storage.
    const std::int32_t nr = na + nb;
    for (std::int32_t i = 0; i < nb; ++i) {
        const u64 factor = b[nb - 1 - i];
        // A zero row adds nothing, and the row's top word may stay untouched because r was zero on
        // entry.
        if (factor == 0)
            continue;
        u64 carry = 0;
        for (std::int32_t j = 0; j < na; ++j) {
            word& cell = r[nr - 1 - i - j];
            // This cannot overflow: (2^32 - 1)^2 plus two further terms of at most 2^32 - 1 is
            // exactly 2^64 - 1.
            const u64 t = static_cast<u64>(a[na - 1 - j]) * factor + cell + carry;
            cell = static_cast<word>(t);
            carry = t >> 32;
        }
        // Rows so far reached no higher than this word, so it is still zero.
        r[nb - 1 - i] = static_cast<word>(carry);
    }
}

// r (2n words, zero on entry) = a^2: the cross products once, doubled, then the squares added.
void square_into(word* r, const word* a, std::int32_t n) noexcept {
    const std::int32_t nr = 2 * n;
    auto at = [&](std::int32_t k) -> word& { return r[nr - 1 - k]; }; // k counts from the low end
    // Each pair i < j is multiplied once and lands at word i + j from the low end. For the two
    // words 3, 5 this stores 15 at word 1; doubling gives 30, and the squares add 25 at word 0 and
    // 9 at word 2, which is 9B^2 + 30B + 25 for B = 2^32.
    for (std::int32_t i = 0; i + 1 < n; ++i) {
        const u64 ai = a[n - 1 - i];
        if (ai == 0)
            continue;
        u64 carry = 0;
        for (std::int32_t j = i + 1; j < n; ++j) {
            word& cell = at(i + j);
            const u64 t = ai * a[n - 1 - j] + cell + carry;
            cell = static_cast<word>(t);
            carry = t >> 32;
        }
        // Row i ends at word i + n - 1 and earlier rows reached no higher than that, so the carry
        // can be assigned instead of added.
        at(i + n) = static_cast<word>(carry);
    }
    // No bit is lost here, because twice the cross products is at most a^2, which fits 2n words.
    // The doubling must come before the squares are added, or they would be doubled too.
    shift_left(word_range(r, nr), 1);
    u64 carry = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const u64 ai = a[n - 1 - i];
        const u64 sq = ai * ai;
        // The 64-bit square of word i covers result words 2i and 2i + 1, so it is added in two
        // halves with the carry passing through both.
        u64 t = static_cast<u64>(at(2 * i)) + static_cast<word>(sq) + carry;
        at(2 * i) = static_cast<word>(t);
        carry = t >> 32;
        t = static_cast<u64>(at(2 * i + 1)) + (sq >> 32) + carry;
        at(2 * i + 1) = static_cast<word>(t);
        carry = t >> 32;
    }
}

void set_zero(word_range r) noexcept {
    if (!r.empty())
        std::memset(r.data(), 0, static_cast<std::size_t>(r.size()) * sizeof(word));
}

// Returns zeroed words. The integer constructor relies on this, since a freshly sized integer has
// to read as zero.
word* allocate_words(std::int32_t count) {
    auto* p =
        static_cast<word*>(krel::hidden::array_allocate(static_cast<std::size_t>(count) * sizeof(word)));
    std::memset(p, 0, static_cast<std::size_t>(count) * sizeof(word));
    return p;
}

// The count must be the one given to allocate_words, because the size in bytes is handed back with
// the pointer.
void free_words(word* p, std::int32_t count) noexcept {
    krel::hidden::array_free(p, static_cast<std::size_t>(count) * sizeof(word));
}

// Takes 64 bits so that callers can add or double two widths without wrapping before the limit is
// checked.
std::int32_t checked_width(u64 words) {
    if (words > static_cast<u64>(max_words))
        throw_capacity_too_large(KREL_LOCATION);
    return static_cast<std::int32_t>(words);
}

// Rounds up: 33 bits need (33 + 31) / 32 = 2 words, and 0 bits need none. Widening first keeps the
// + 31 from wrapping for bit counts near 2^32.
std::int32_t words_for_bits(std::uint32_t bits) {
    return checked_width((static_cast<u64>(bits) + 31) / 32);
}

// Knuth's Algorithm D (TAOCP 4.3.1) on little-endian scratch copies: u (m words) by v (n words),
// m >= n >= 2, u > v. The quotient goes to q (m - n + 1 words), the remainder to r (n words), both
// little-endian.
void long_divide(const word* u, std::int32_t m, const word* v, std::int32_t n, word* q, word* r, word* un,
                 word* vn) noexcept {
    // v[n - 1] must not be zero, since the count of leading zeros is undefined for it. A top word
    // of 3 gives s = 30 and becomes 0xC0000000. When s is 0 the shifts below are by 32, which is
    // defined only because the operands are widened to 64 bits; they then contribute nothing.
    const int s = __builtin_clz(v[n - 1]);
    // Normalise so that the divisor's top bit is set; the dividend gains one word.
    for (std::int32_t i = n - 1; i > 0; --i)
        vn[i] = static_cast<word>((static_cast<u64>(v[i]) << s) | (static_cast<u64>(v[i - 1]) >> (32 - s)));
    vn[0] = static_cast<word>(static_cast<u64>(v[0]) << s);
    un[m] = static_cast<word>(static_cast<u64>(u[m - 1]) >> (32 - s));
    for (std::int32_t i = m - 1; i > 0; --i)
        un[i] = static_cast<word>((static_cast<u64>(u[i]) << s) | (static_cast<u64>(u[i - 1]) >> (32 - s)));
    un[0] = static_cast<word>(static_cast<u64>(u[0]) << s);

    constexpr u64 base = u64{1} << 32;
    // One quotient word per round, from the top down. Each round works on the n + 1 dividend words
    // starting at j and leaves the partial remainder in them for the next round.
    for (std::int32_t j = m - n; j >= 0; --j) {
        // The quotient word is estimated from the top two words of the partial remainder and the
        // top word of the divisor. Normalisation is what keeps this estimate close.
        const u64 top = (static_cast<u64>(un[j + n]) << 32) | un[j + n - 1];
        u64 qhat = top / vn[n - 1];
        u64 rhat = top % vn[n - 1];
        // The estimate is at most two too large; the second word of the divisor catches both cases
        // except the rare one that the add-back below repairs.
        while (qhat >= base || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
            --qhat;
            rhat += vn[n - 1];
            // Once rhat needs more than 32 bits the test above can no longer succeed, and the
            // shift in it would lose rhat's top bit.
            if (rhat >= base)
                break;
        }
        i64 borrow = 0;
        i64 t = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            const u64 p = qhat * vn[i];
            // t is signed so that an underflow shows in its upper half. With un = 0, borrow = 0
            // and a low product half of 1, t is -1, the stored word is 0xFFFFFFFF, and t >> 32 =
            // -1 makes the next borrow one larger than the high product half.
            t = static_cast<i64>(un[i + j]) - borrow - static_cast<i64>(p & 0xFFFFFFFFu);
            un[i + j] = static_cast<word>(t);
            borrow = static_cast<i64>(p >> 32) - (t >> 32);
        }
        t = static_cast<i64>(un[j + n]) - borrow;
        un[j + n] = static_cast<word>(t);
        // A negative top means that qhat was one too large. The divisor is added back once, and
        // the carry out of that addition cancels the borrow left in the top word, which is why
        // that word simply wraps.
        if (t < 0) {
            --qhat;
            u64 carry = 0;
            for (std::int32_t i = 0; i < n; ++i) {
                const u64 sum = static_cast<u64>(un[i + j]) + vn[i] + carry;
                un[i + j] = static_cast<word>(sum);
                carry = sum >> 32;
            }
            un[j + n] = static_cast<word>(un[j + n] + carry);
        }
        q[j] = static_cast<word>(qhat);
    }
    // Undoes the normalising shift. The last step reads un[n], which exists because un has m + 1
    // words and m >= n.
    for (std::int32_t i = 0; i < n; ++i)
        r[i] = static_cast<word>((static_cast<u64>(un[i]) >> s) | (static_cast<u64>(un[i + 1]) << (32 - s)));
}

// The number 1 as a one-word range, for testing whether a modulus exceeds one.
const word one_word = 1;

// x = x^e mod m for an odd m above 1, in Montgomery form on 64-bit limbs; the result has m's width.
void montgomery_mod_pow(integer& x, const integer& m, const integer& e, bool secret) {
    // Two words go into one limb, rounded up: a modulus of 3 significant words takes 2 limbs.
    const std::int32_t n = (m.significant_length() + 1) / 2;
    integer base(x);
    // The base is brought below m first, so it fits the n limbs that it is written into below.
    base.mod(m);
    array<hidden::limb> buffer; // wiped when freed
    // A single allocation holds the modulus, the base, the result and the scratch, in that order;
    // the pointers below cut it up and must match the 3n counted here.
    buffer.resize(
        static_cast<std::int32_t>(3 * static_cast<std::size_t>(n) + hidden::montgomery_pow_scratch_limbs(n)));
    hidden::limb* ml = buffer.data();
    hidden::limb* bl = ml + n;
    hidden::limb* rl = bl + n;
    hidden::limb* scratch = rl + n;
    hidden::limbs_from_words(ml, n, m);
    hidden::limbs_from_words(bl, n, base);
    // The inverse comes from the lowest limb alone and exists only when that limb is odd, hence
    // the demand for an odd m.
    const hidden::montgomery_modulus mod{ml, n, hidden::montgomery_negated_inverse(ml[0])};
    if (secret)
        hidden::montgomery_pow_secret(mod, rl, bl, e, scratch);
    else
        hidden::montgomery_pow_public(mod, rl, bl, e, scratch);
    // x is replaced only at the very end, so an allocation that throws earlier leaves it as it
    // was.
    integer result(m.width());
    hidden::words_from_limbs(result.words(), rl, n);
    x.swap(result);
}

} // namespace

// Gives -1, 0 or 1 by value, so leading zero words make no difference: {0, 5} equals {5}. It stops
// at the first differing word; less_than_mask is the variant whose work depends on the widths
// alone.
int compare(const_word_range a, const_word_range b) noexcept {
    const std::int32_t az = zeros_before(a.data(), a.size());
    const std::int32_t bz = zeros_before(b.data(), b.size());
    const std::int32_t an = a.size() - az;
    const std::int32_t bn = b.size() - bz;
    if (an != bn)
        return an < bn ? -1 : 1;
    for (std::int32_t i = 0; i < an; ++i) {
        if (a[az + i] != b[bz + i])
            return a[az + i] < b[bz + i] ? -1 : 1;
    }
    return 0;
}

// The addend itself is the first carry, so the loop ends once nothing is left to pass on. A carry
// out of the top word is dropped, so callers that cannot lose it widen first.
void add_small(word_range value, word addend) noexcept {
    u64 carry = addend;
    for (std::int32_t i = value.size() - 1; i >= 0 && carry != 0; --i) {
        const u64 sum = static_cast<u64>(value[i]) + carry;
        value[i] = static_cast<word>(sum);
        carry = sum >> 32;
    }
}

// The subtrahend is the first borrow; after one word the borrow is 0 or 1. A 64-bit difference
// that wraps has bit 32 set: {1, 0} minus 1 gives 0xFFFFFFFF with borrow 1, then 1 - 1 = 0, so {0,
// 0xFFFFFFFF}. A returned 1 means the value wrapped around its width.
word sub_small(word_range value, word subtrahend) noexcept {
    u64 borrow = subtrahend;
    for (std::int32_t i = value.size() - 1; i >= 0 && borrow != 0; --i) {
        const u64 d = static_cast<u64>(value[i]) - borrow;
        value[i] = static_cast<word>(d);
        borrow = (d >> 32) & 1;
    }
    return static_cast<word>(borrow);
}

// a becomes a - b modulo its own width, and 1 is returned when b was larger. The widths may
// differ; missing high words of b count as zero.
word sub(word_range a, const_word_range b) noexcept {
    const std::int32_t na = a.size();
    const std::int32_t nb = b.size();
    u64 borrow = 0;
    for (std::int32_t i = 0; i < na; ++i) {
        const u64 bw = i < nb ? b[nb - 1 - i] : 0;
        const u64 d = static_cast<u64>(a[na - 1 - i]) - bw - borrow;
        a[na - 1 - i] = static_cast<word>(d);
        borrow = (d >> 32) & 1;
    }
    // High words of b beyond a's width make b the larger, whatever the low words gave.
    for (std::int32_t i = 0; i < nb - na; ++i) {
        if (b[i] != 0)
            return 1;
    }
    return static_cast<word>(borrow);
}

// Two's complement within the width: invert, then add one. Zero turns into all ones and then back
// into zero, as the final carry is dropped.
void negate(word_range value) noexcept {
    for (word& w : value)
        w = ~w;
    add_small(value, 1);
}

// All ones when a < b, otherwise zero, so the result can be combined with other masks without a
// branch. The number of steps follows from the widths, not from the words.
word less_than_mask(const_word_range a, const_word_range b) noexcept {
    // a - b over the wider width with both right-aligned: the final borrow is a < b.
    const std::int32_t n = std::max(a.size(), b.size());
    u64 borrow = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        const u64 aw = i < a.size() ? a[a.size() - 1 - i] : 0;
        const u64 bw = i < b.size() ? b[b.size() - 1 - i] : 0;
        borrow = ((aw - bw - borrow) >> 32) & 1;
    }
    return static_cast<word>(0) - static_cast<word>(borrow);
}

// All ones when the value is zero, otherwise zero. Every word is read, with no early exit.
word zero_mask(const_word_range value) noexcept {
    word any = 0;
    for (const word w : value)
        any |= w;
    // any - 1 borrows out of 32 bits exactly when any is zero.
    return static_cast<word>(0) - static_cast<word>(((static_cast<u64>(any) - 1) >> 32) & 1);
}

// All three ranges need the same width, since v and m are indexed by x's size. x and v must be
// below m: then x + v < 2m and a single subtraction is enough. With m = 7, 5 + 4 = 9 becomes 2,
// while 1 + 2 = 3 is left alone.
void add_modulo_constant_time(word_range x, const_word_range v, const_word_range m) noexcept {
    const std::int32_t n = x.size();
    // t = x + v; m is subtracted (under a mask, so always the same work) when the addition carried out
    // of the width or t - m does not borrow.
    u64 carry = 0;
    for (std::int32_t i = n - 1; i >= 0; --i) {
        const u64 sum = static_cast<u64>(x[i]) + v[i] + carry;
        x[i] = static_cast<word>(sum);
        carry = sum >> 32;
    }
    u64 borrow = 0;
    // A trial subtraction that keeps only the borrow, which says whether the sum is below m.
    for (std::int32_t i = n - 1; i >= 0; --i)
        borrow = ((static_cast<u64>(x[i]) - m[i] - borrow) >> 32) & 1;
    // If the addition carried out, the true sum is at least m even though the truncated x may look
    // smaller, so the carry alone forces the subtraction. The borrow left over from that
    // subtraction cancels the lost carry.
    const word take = static_cast<word>(0) - static_cast<word>(carry | (borrow ^ 1));
    borrow = 0;
    for (std::int32_t i = n - 1; i >= 0; --i) {
        const u64 d = static_cast<u64>(x[i]) - (m[i] & take) - borrow;
        x[i] = static_cast<word>(d);
        borrow = (d >> 32) & 1;
    }
}

void shift_left(word_range value, std::uint64_t bits) noexcept {
    const std::int32_t n = value.size();
    if (bits == 0 || n == 0)
        return;
    // Covers shifts of the full width or more, and also keeps bits / 32 small enough for the
    // narrowing below.
    if (bits >= static_cast<u64>(n) * 32) {
        set_zero(value);
        return;
    }
    const auto word_shift = static_cast<std::int32_t>(bits / 32);
    const auto bit_shift = static_cast<int>(bits % 32);
    // In place, from the top word down: each step reads at or below the word it writes, so no
    // source word is overwritten before its use. {0, 1} shifted by 33 has word_shift 1 and
    // bit_shift 1 and becomes {2, 0}.
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t from = i + word_shift;
        word w = from < n ? static_cast<word>(static_cast<u64>(value[from]) << bit_shift) : 0;
        // With bit_shift 0 the shift by 32 - bit_shift would be a full word width, which is
        // undefined for a 32-bit operand.
        if (bit_shift != 0 && from + 1 < n)
            w |= value[from + 1] >> (32 - bit_shift);
        value[i] = w;
    }
}

void shift_right(word_range value, std::uint64_t bits) noexcept {
    const std::int32_t n = value.size();
    if (bits == 0 || n == 0)
        return;
    if (bits >= static_cast<u64>(n) * 32) {
        set_zero(value);
        return;
    }
    const auto word_shift = static_cast<std::int32_t>(bits / 32);
    const auto bit_shift = static_cast<int>(bits % 32);
    // Mirror of shift_left: the walk starts at the low word because sources now lie at the same or
    // a more significant position, and those must not be overwritten before they are read.
    for (std::int32_t i = n - 1; i >= 0; --i) {
        const std::int32_t from = i - word_shift;
        word w = from >= 0 ? value[from] >> bit_shift : 0;
        if (bit_shift != 0 && from >= 1)
            w |= static_cast<word>(static_cast<u64>(value[from - 1]) << (32 - bit_shift));
        value[i] = w;
    }
}

std::int32_t leading_zero_words(const_word_range value) noexcept {
    return zeros_before(value.data(), value.size());
}

// {0, 0x0000ABCD} has one zero word and 16 leading zero bits in the next, so 4 + 2 = 6. Zero
// returns early with its whole width, as __builtin_clz is undefined for 0.
std::int64_t leading_zero_bytes(const_word_range value) noexcept {
    const std::int32_t z = leading_zero_words(value);
    if (z == value.size())
        return static_cast<i64>(z) * 4;
    return static_cast<i64>(z) * 4 + __builtin_clz(value[z]) / 8;
}

// {0, 1, 5} has one full word below the leading 1, so the length is 32 + 1 = 33. Zero has length
// 0.
std::int64_t bit_length(const_word_range value) noexcept {
    const std::int32_t z = leading_zero_words(value);
    if (z == value.size())
        return 0;
    return static_cast<i64>(value.size() - z - 1) * 32 + (32 - __builtin_clz(value[z]));
}

// Same count over bytes: {0, 1, 0xFF} gives 8 + 1 = 9. The braces select the std::uint64_t
// overload for the leading byte.
std::int64_t bit_length(array_const_ref<unsigned char> big_endian) noexcept {
    std::int32_t z = 0;
    while (z < big_endian.size() && big_endian[z] == 0)
        ++z;
    if (z == big_endian.size())
        return 0;
    return static_cast<i64>(big_endian.size() - z - 1) * 8 + bit_length(std::uint64_t{big_endian[z]});
}

std::int32_t bit_length(std::uint64_t value) noexcept {
    return value == 0 ? 0 : 64 - __builtin_clzll(value);
}

// Returns the number of trailing zero bits, or -1 for zero; gcd uses the -1 to notice that a has
// run out.
std::int64_t lowest_set_bit(const_word_range value) noexcept {
    const std::int32_t n = value.size();
    for (std::int32_t i = 0; i < n; ++i) {
        const word w = value[n - 1 - i];
        if (w != 0)
            return static_cast<i64>(i) * 32 + __builtin_ctz(w);
    }
    return -1;
}

// Quotient in place, remainder returned. A zero divisor clears the value and returns 0 instead of
// trapping.
word div_small(word_range value, word divisor) noexcept {
    if (divisor == 0) {
        set_zero(value);
        return 0;
    }
    u64 remainder = 0;
    for (std::int32_t i = leading_zero_words(value); i < value.size(); ++i) {
        // The remainder is below the divisor, so each quotient fits one word. For {1, 0} divided
        // by 3, the first step leaves 0 remainder 1, and the second divides 2^32 into 1431655765
        // remainder 1.
        const u64 current = (remainder << 32) | value[i];
        value[i] = static_cast<word>(current / divisor);
        remainder = current % divisor;
    }
    return static_cast<word>(remainder);
}

word mod_small(const_word_range value, word divisor) noexcept {
    if (divisor == 0)
        return 0;
    u64 remainder = 0;
    for (const word w : value)
        remainder = ((remainder << 32) | w) % divisor;
    return static_cast<word>(remainder);
}

// The quotient replaces the dividend and the remainder replaces the divisor, so the two need
// separate storage and a caller that still wants the divisor must pass a copy. A zero divisor
// gives quotient and remainder zero. Scratch is touched only when both have at least two
// significant words and the dividend is the larger.
void divide(word_range dividend, word_range divisor, word_range scratch) noexcept {
    const std::int32_t m = significant(dividend);
    const std::int32_t n = significant(divisor);
    if (n == 0) {
        set_zero(dividend);
        return;
    }
    if (n == 1) {
        const word d = divisor[divisor.size() - 1];
        const word r = div_small(dividend, d);
        // The divisor had one significant word, so the words above it are already zero and this
        // one alone forms the remainder.
        divisor[divisor.size() - 1] = r;
        return;
    }
    const int order = compare(dividend, divisor);
    // A smaller dividend is itself the remainder. It must be copied before it is cleared, and it
    // fits because it has no more significant words than the divisor.
    if (order < 0) {
        copy(divisor, dividend);
        set_zero(dividend);
        return;
    }
    // Handled here because long_divide requires a dividend strictly larger than the divisor.
    if (order == 0) {
        set_zero(divisor);
        set_zero(dividend);
        dividend[dividend.size() - 1] = 1;
        return;
    }
    // Scratch, little-endian: u, v, the normalised u (one word more), the normalised v, the quotient
    // and the remainder; n <= m bounds it by divide_scratch_words(m).
    const std::int32_t qn = m - n + 1;
    // For m = 4 and n = 2 this is 4 + 2 + 5 + 2 + 3 + 2 = 18 words; the pointers below split the
    // scratch in the same order.
    const std::int32_t used = m + n + (m + 1) + n + qn + n;
    word* u = scratch.data();
    word* v = u + m;
    word* un = v + n;
    word* vn = un + m + 1;
    word* q = vn + n;
    word* r = q + qn;
    const std::int32_t dw = dividend.size();
    // The words are reversed on the way into the scratch, since long_divide works from the least
    // significant word up; the results are reversed again on the way out.
    for (std::int32_t i = 0; i < m; ++i)
        u[i] = dividend[dw - 1 - i];
    for (std::int32_t i = 0; i < n; ++i)
        v[i] = divisor[divisor.size() - 1 - i];
    long_divide(u, m, v, n, q, r, un, vn);
    set_zero(dividend);
    for (std::int32_t i = 0; i < qn; ++i)
        dividend[dw - 1 - i] = q[i];
    set_zero(divisor);
    for (std::int32_t i = 0; i < n; ++i)
        divisor[divisor.size() - 1 - i] = r[i];
    // The scratch held copies of both operands and the results, so the part that was used is wiped
    // before returning.
    krel::hidden::secure_zero(scratch.data(), static_cast<std::size_t>(used) * sizeof(word));
}

// Copies by value with the low words aligned. A wider target is padded with zeros; a narrower one
// keeps the low words, and false is returned if a dropped word was not zero.
bool copy(word_range to, const_word_range from) noexcept {
    const std::int32_t nt = to.size();
    const std::int32_t nf = from.size();
    if (to.data() == from.data() && nt == nf)
        return true;
    bool fits = true;
    if (nf > nt) {
        word dropped = 0;
        for (std::int32_t i = 0; i < nf - nt; ++i)
            dropped |= from[i];
        fits = dropped == 0;
        if (nt > 0)
            std::memmove(to.data(), from.data() + (nf - nt), static_cast<std::size_t>(nt) * sizeof(word));
    } else {
        if (nf > 0)
            std::memmove(to.data() + (nt - nf), from.data(), static_cast<std::size_t>(nf) * sizeof(word));
        // The head is cleared after the move, not before, because the source may overlap these
        // very words.
        set_zero(word_range(to.data(), nt - nf));
    }
    return fits;
}

// Binary gcd: the result ends up in b and a ends at zero. For 12 and 18 the shifts give 3 and 9
// with common = 1; 9 - 3 = 6 becomes 3, then 3 - 3 = 0 stops the loop, and 3 shifted back by 1 is
// 6. False is possible only when b is zero and a does not fit b's width.
bool gcd(word_range a, word_range b) noexcept {
    if (leading_zero_words(a) == a.size())
        return true;
    if (leading_zero_words(b) == b.size()) {
        const bool fits = copy(b, a);
        set_zero(a);
        return fits;
    }
    const std::int64_t za = lowest_set_bit(a);
    const std::int64_t zb = lowest_set_bit(b);
    // Only the factors of two shared by both belong to the gcd. The rest are shifted out and
    // forgotten.
    const std::int64_t common = std::min(za, zb);
    shift_right(a, static_cast<u64>(za));
    shift_right(b, static_cast<u64>(zb));
    // Both odd from here; the difference of two odd values is even, so every step drops a bit. On
    // equality a takes the subtraction, so only a ever reaches zero and the result stays in b.
    for (;;) {
        if (compare(a, b) >= 0) {
            sub(a, b);
            const std::int64_t z = lowest_set_bit(a);
            if (z < 0)
                break;
            shift_right(a, static_cast<u64>(z));
        } else {
            sub(b, a);
            // b was strictly larger than a, so the difference is not zero and lowest_set_bit
            // cannot return -1 here.
            shift_right(b, static_cast<u64>(lowest_set_bit(b)));
        }
    }
    // gcd x 2^common divides the original b, so it fits b's width.
    shift_left(b, static_cast<u64>(common));
    return true;
}

// Writes the shortest big-endian form, except that zero becomes one zero byte and not an empty
// array.
void to_bytes(const_word_range value, array<unsigned char>& out) {
    const std::int64_t skip = leading_zero_bytes(value);
    const std::int64_t total = static_cast<i64>(value.size()) * 4;
    if (skip == total) {
        out.clear();
        out.push_back(0);
        return;
    }
    if (total - skip > array<unsigned char>::capacity_limit())
        throw_capacity_too_large(KREL_LOCATION);
    const auto n = static_cast<std::int32_t>(total - skip);
    out.clear();
    out.resize(n);
    // Sized from the value's own width above, so every byte fits.
    (void)to_fixed_bytes(out.mutable_view(), value);
}

// Big-endian output, filled from the low end and padded with zeros in front. If the value is too
// long its low bytes are still written and false is returned.
bool to_fixed_bytes(array_ref<unsigned char> out, const_word_range value) noexcept {
    const std::int32_t n = out.size();
    const std::int32_t words = value.size();
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t byte_index = i; // from the low end
        const std::int32_t w = byte_index / 4;
        out[n - 1 - i] =
            w < words ? static_cast<unsigned char>(value[words - 1 - w] >> (8 * (byte_index % 4))) : 0;
    }
    // Whether the value fits is gathered over every word beyond the output, with no early exit, so that
    // writing a secret (a shared secret, a private key) shows nothing of its leading bytes.
    word beyond = 0;
    for (std::int32_t w = n / 4; w < words; ++w) {
        // The first word checked may be partly written. For n = 6, w starts at 1 and kept_bits is
        // 16, so only that word's upper two bytes count as lost; for a multiple of 4 the whole
        // word does.
        const std::int32_t kept_bits = w == n / 4 ? 8 * (n % 4) : 0;
        beyond |= kept_bits == 0 ? value[words - 1 - w] : value[words - 1 - w] >> kept_bits;
    }
    return beyond == 0;
}

// Leading zero bytes beyond the width are accepted. If a non-zero byte does not fit, the value
// still receives the low bytes and the result is false.
bool from_bytes(word_range value, array_const_ref<unsigned char> big_endian) noexcept {
    set_zero(value);
    const std::int32_t n = big_endian.size();
    const std::int32_t words = value.size();
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t w = i / 4;
        if (w >= words)
            break;
        // Words are built up with OR from single bytes, so the range has to be cleared beforehand.
        value[words - 1 - w] |= static_cast<word>(big_endian[n - 1 - i]) << (8 * (i % 4));
    }
    // The bytes that did not fit are OR-ed together rather than scanned for the first non-zero one: a
    // private key is read through here.
    unsigned char beyond = 0;
    for (std::int64_t i = 0; i < static_cast<i64>(n) - static_cast<i64>(words) * 4; ++i)
        beyond |= big_endian[static_cast<std::int32_t>(i)];
    return beyond == 0;
}

void append_decimal(string& out, const_word_range value) {
    const std::int32_t n = significant(value);
    if (n == 0) {
        out += '0';
        return;
    }
    // Chunks of nine digits from the low end; both buffers are wiped when freed.
    array<word> work(const_word_range(low_words(value, n), n));
    array<word> chunks;
    // Each division strips the lowest nine digits, so chunks run from least to most significant.
    // 1000000005 gives 5 and then 1.
    while (leading_zero_words(work) < work.size())
        chunks.push_back(div_small(work.mutable_view(), 1000000000u));
    char digits[10];
    for (std::int32_t i = chunks.size() - 1; i >= 0; --i) {
        word c = chunks[i];
        int len = 0;
        do {
            digits[len++] = static_cast<char>('0' + c % 10);
            c /= 10;
        } while (c != 0);
        if (i != chunks.size() - 1) {
            // All chunks but the first printed need their full nine digits. The digits are stored
            // in reverse, so zeros appended here come out in front: 5 prints as 000000005, and the
            // whole as 1000000005.
            while (len < 9)
                digits[len++] = '0';
        }
        while (len > 0)
            out += digits[--len];
    }
}

void append_hex(string& out, const_word_range value, bool upper_case) {
    const char* alphabet = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    // Whole zero words are skipped here and leading zero digits by the flag below, so the text has
    // no padding; zero is handled apart because it would otherwise print nothing.
    const std::int32_t z = leading_zero_words(value);
    if (z == value.size()) {
        out += '0';
        return;
    }
    bool started = false;
    for (std::int32_t i = z; i < value.size(); ++i) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const word nibble = (value[i] >> shift) & 15;
            if (nibble != 0)
                started = true;
            if (started)
                out += alphabet[nibble];
        }
    }
}

// ---- integer ----

integer::integer(std::int32_t word_count) : integer() {
    if (word_count < 0)
        throw_capacity_too_large(KREL_LOCATION);
    const std::int32_t n = checked_width(static_cast<u64>(word_count));
    // One word stays inside the object, in _count_or_value, with _words pointing at it. From two
    // words on, _words owns heap storage and _count_or_value holds the width. A request for 0
    // words also ends up inline. The fields change only after the allocation succeeds, so a throw
    // leaves a valid inline integer to destroy.
    if (n > 1) {
        _words = allocate_words(n);
        _count_or_value = static_cast<word>(n);
    }
}

// An empty range becomes a one-word zero. The width of the range is kept, leading zeros included.
integer::integer(const_word_range value) : integer(std::max<std::int32_t>(1, value.size())) {
    copy(words(), value);
}

integer::integer(const integer& other) : integer(other.width()) {
    copy(words(), other.words());
}

// Equal widths reuse the storage. Otherwise the copy is finished before the swap, so a failed
// allocation leaves this integer unchanged. The width always ends up as that of the other.
integer& integer::operator=(const integer& other) {
    if (this != &other) {
        if (width() == other.width()) {
            copy(words(), other.words());
        } else {
            integer fresh(other);
            swap(fresh);
        }
    }
    return *this;
}

// Swapping with a default-constructed integer leaves the source valid and small.
integer::integer(integer&& other) noexcept : integer() {
    swap(other);
}

integer& integer::operator=(integer&& other) noexcept {
    if (this != &other) {
        // The detour through a local resets the source at once and lets this integer's old value
        // be destroyed with the local, not parked in the source.
        integer taken(std::move(other));
        swap(taken);
    }
    return *this;
}

integer::~integer() {
    // The same field means two things: inline it is the number itself and is wiped, otherwise it
    // is the width that free_words needs and must still be intact at that call.
    if (is_inline()) {
        krel::hidden::secure_zero(&_count_or_value, sizeof _count_or_value);
    } else {
        free_words(_words, static_cast<std::int32_t>(_count_or_value));
        _count_or_value = 0;
    }
    _words = nullptr;
    krel::hidden::keep_stores(this);
}

void integer::swap(integer& other) noexcept {
    if (this == &other)
        return;
    // Both states are read before the fields are exchanged. An inline _words points into its own
    // object, so after the exchange it would point at the other one and has to be redirected.
    const bool this_inline = is_inline();
    const bool other_inline = other.is_inline();
    std::swap(_count_or_value, other._count_or_value);
    std::swap(_words, other._words);
    if (other_inline)
        _words = &_count_or_value;
    if (this_inline)
        other._words = &other._count_or_value;
}

std::int32_t integer::significant_length() const noexcept {
    return significant(_words, width());
}

// Grows without changing the value, and does nothing when the width already suffices. After growth
// the returned integer owns the former storage, which then lives as long as the caller keeps it.
integer integer::widen(std::int32_t word_count) {
    if (word_count <= width())
        return integer();
    integer fresh(word_count);
    copy(fresh.words(), words());
    swap(fresh);
    return fresh;
}

// Sets both value and width: the width becomes exactly what bits ask for, at least one word, even
// if that means shrinking.
void integer::set_small(word value, std::uint32_t bits) {
    const std::int32_t n = std::max(1, words_for_bits(bits));
    if (n != width()) {
        integer fresh(n);
        swap(fresh);
    } else {
        set_zero(words());
    }
    _words[n - 1] = value;
}

// The contents do not survive growth, because the swap brings in a zeroed integer. An integer that
// is already wide enough is left as it is.
void integer::reserve(std::int32_t word_count) {
    if (word_count > width()) {
        integer fresh(word_count);
        swap(fresh);
    }
}

// The width can grow but not shrink. The fresh integer is filled before the swap, so the value may
// come from this integer's own words.
void integer::assign(const_word_range value, std::uint32_t bits) {
    const std::int32_t n = std::max({width(), words_for_bits(bits), significant(value)});
    if (n > width()) {
        integer fresh(n);
        copy(fresh.words(), value);
        swap(fresh);
    } else {
        copy(words(), value);
    }
}

void integer::add(const_word_range addend) {
    const std::int32_t na = significant(addend);
    // A sum is at most one bit longer than its larger operand, so one spare word above the
    // significant ones catches the carry. Counting significant words avoids growth when leading
    // zero words are available.
    const std::int32_t need = std::max(significant_length(), na) + 1;
    const integer old = widen(checked_width(static_cast<u64>(need)));
    if (na == 0)
        return;
    if (overlaps(addend, words())) {
        const integer copy_of_addend(addend);
        add_into(_words, width(), low_words(copy_of_addend, na), na);
    } else {
        add_into(_words, width(), low_words(addend, na), na);
    }
}

void integer::add_small(word addend) {
    // The extra word is needed because the range version drops a carry out of the top.
    const integer old = widen(checked_width(static_cast<u64>(significant_length()) + 1));
    bignum::add_small(words(), addend);
}

void integer::mul_small(word factor) {
    const integer old = widen(checked_width(static_cast<u64>(significant_length()) + 1));
    u64 carry = 0;
    for (std::int32_t i = width() - 1; i >= 0; --i) {
        // At most (2^32 - 1)^2 + (2^32 - 1), which fits 64 bits. The last carry goes into the
        // spare word gained above.
        const u64 product = static_cast<u64>(_words[i]) * factor + carry;
        _words[i] = static_cast<word>(product);
        carry = product >> 32;
    }
}

// The product is built in a fresh integer, as multiply_into needs zeroed separate storage; this
// also lets the factor be this integer's own words.
void integer::mul(const_word_range factor) {
    const std::int32_t na = significant_length();
    const std::int32_t nb = significant(factor);
    const std::int32_t n = std::max(width(), checked_width(static_cast<u64>(na) + nb));
    integer fresh(n);
    // The product is placed at the low end: with n = 4, na = 1 and nb = 2 it starts at word 1. If
    // either operand is zero, the fresh integer already holds the answer.
    if (na != 0 && nb != 0)
        multiply_into(fresh._words + (n - na - nb), low_words(words(), na), na, low_words(factor, nb), nb);
    swap(fresh);
}

void integer::square() {
    const std::int32_t na = significant_length();
    const std::int32_t n = std::max(width(), checked_width(static_cast<u64>(na) * 2));
    integer fresh(n);
    if (na != 0)
        square_into(fresh._words + (n - 2 * na), low_words(words(), na), na);
    swap(fresh);
}

// This integer becomes the quotient and the divisor range receives the remainder. Scratch is
// allocated only when the long division could be reached, since the short cases do not touch it.
void integer::divide(word_range divisor) {
    array<word> scratch; // holds dividend and divisor bits: krel::array wipes it when freed
    const std::int32_t m = significant_length();
    if (m >= 2 && significant(divisor) >= 2)
        scratch.resize(divide_scratch_words(m));
    bignum::divide(words(), divisor, scratch.mutable_view());
}

// The modulus is taken by value because the division overwrites it with the remainder, which is
// then swapped in. The result therefore has the modulus's width. A zero modulus gives zero.
void integer::mod(integer modulus) {
    if (modulus.is_zero()) {
        integer zero(modulus.width());
        swap(zero);
        return;
    }
    divide(modulus.words());
    swap(modulus);
}

void integer::mod_mul(const_word_range modulus, const_word_range factor) {
    // The multiplication replaces this integer's words before the modulus is read, so the modulus
    // must not point into them.
    mul(factor);
    mod(integer(modulus));
}

void integer::mod_pow(const_word_range modulus, const_word_range exponent) {
    // Copies first: the ranges may point into this integer, which must stay intact until the end.
    const integer m(modulus);
    const integer e(exponent);
    // One-word moduli gain nothing from the conversions into and out of Montgomery form.
    if (m.significant_length() >= 2 && (m.words()[m.width() - 1] & 1) != 0) {
        montgomery_mod_pow(*this, m, e, false);
        return;
    }
    hidden::mod_pow_reference(*this, m, e);
}

void integer::mod_pow_secret(const_word_range modulus, const_word_range exponent) {
    const integer m(modulus);
    const integer e(exponent);
    // Unlike mod_pow, this also sends one-word odd moduli above 1 through the Montgomery path.
    // Even moduli, 0 and 1 go to mod_pow_reference.
    if (m.significant_length() >= 1 && compare(m, const_word_range(&one_word, 1)) > 0 &&
        (m.words()[m.width() - 1] & 1) != 0) {
        montgomery_mod_pow(*this, m, e, true);
        return;
    }
    hidden::mod_pow_reference(*this, m, e);
}

void mod_pow_secret_pair(integer& x, const_word_range x_modulus, const_word_range x_exponent, integer& y,
                         const_word_range y_modulus, const_word_range y_exponent) {
    // All four ranges are copied before either result is stored, so y's modulus or exponent may
    // point into x.
    const integer mx(x_modulus);
    const integer ex(x_exponent);
    const integer my(y_modulus);
    const integer ey(y_exponent);
    auto montgomery = [](const integer& m) {
        return m.significant_length() >= 1 && compare(m, const_word_range(&one_word, 1)) > 0 &&
               (m.words()[m.width() - 1] & 1) != 0;
    };
    // The paired routine needs both moduli odd and above 1. If one is not, the two powers are
    // computed one after the other, each choosing its own path.
    if (!montgomery(mx) || !montgomery(my)) {
        x.mod_pow_secret(mx, ex);
        y.mod_pow_secret(my, ey);
        return;
    }
    const std::int32_t nx = (mx.significant_length() + 1) / 2;
    const std::int32_t ny = (my.significant_length() + 1) / 2;
    integer bx(x);
    bx.mod(mx);
    integer by(y);
    by.mod(my);
    const std::size_t sx = hidden::montgomery_pow_scratch_limbs(nx);
    const std::size_t sy = hidden::montgomery_pow_scratch_limbs(ny);
    array<hidden::limb> buffer; // wiped when freed
    // Three blocks of nx limbs, three of ny, then the scratch for both powers; the pointers below
    // follow this order.
    buffer.resize(static_cast<std::int32_t>(3 * static_cast<std::size_t>(nx + ny) + sx + sy));
    hidden::limb* mlx = buffer.data();
    hidden::limb* blx = mlx + nx;
    hidden::limb* rlx = blx + nx;
    hidden::limb* mly = rlx + nx;
    hidden::limb* bly = mly + ny;
    hidden::limb* rly = bly + ny;
    hidden::limb* scratch = rly + ny;
    hidden::limbs_from_words(mlx, nx, mx);
    hidden::limbs_from_words(blx, nx, bx);
    hidden::limbs_from_words(mly, ny, my);
    hidden::limbs_from_words(bly, ny, by);
    const hidden::montgomery_modulus modx{mlx, nx, hidden::montgomery_negated_inverse(mlx[0])};
    const hidden::montgomery_modulus mody{mly, ny, hidden::montgomery_negated_inverse(mly[0])};
    hidden::montgomery_pow_secret_pair(modx, rlx, blx, ex, mody, rly, bly, ey, scratch);
    integer rx(mx.width());
    hidden::words_from_limbs(rx.words(), rlx, nx);
    integer ry(my.width());
    hidden::words_from_limbs(ry.words(), rly, ny);
    // Both results are complete before either number is replaced, so an exception on the way
    // changes neither.
    x.swap(rx);
    y.swap(ry);
}

montgomery_constants::montgomery_constants(const_word_range modulus) : _modulus(modulus) {
    // The moduli that mod_pow takes through Montgomery form; others keep nothing.
    if (_modulus.significant_length() < 2 || (_modulus.words()[_modulus.width() - 1] & 1) == 0)
        return;
    // _limbs keeps the modulus in its first _n limbs and the constant from montgomery_r_squared in
    // the next _n. power relies on this layout, and on _n being 0 when there are no constants.
    _n = (_modulus.significant_length() + 1) / 2;
    _limbs.resize(2 * _n);
    hidden::limbs_from_words(_limbs.data(), _n, _modulus);
    _m_inv = hidden::montgomery_negated_inverse(_limbs[0]);
    array<hidden::limb> t; // wiped when freed
    t.resize(2 * _n + 2);
    const hidden::montgomery_modulus mod{_limbs.data(), _n, _m_inv};
    hidden::montgomery_r_squared(mod, _limbs.data() + _n, t.data());
}

// Compares by value, so the same modulus with extra leading zero words still matches.
bool montgomery_constants::made_for(const_word_range modulus) const noexcept {
    return compare(_modulus, modulus) == 0;
}

void montgomery_constants::power(integer& x, const_word_range exponent) const {
    if (_n == 0) {
        x.mod_pow(_modulus, exponent);
        return;
    }
    const std::int32_t n = _n;
    const integer e(exponent);
    integer base(x);
    base.mod(_modulus);
    array<hidden::limb> buffer; // wiped when freed
    buffer.resize(static_cast<std::int32_t>(2 * static_cast<std::size_t>(n) + hidden::montgomery_pow_scratch_limbs(n)));
    hidden::limb* bl = buffer.data();
    hidden::limb* rl = bl + n;
    hidden::limb* scratch = rl + n;
    hidden::limbs_from_words(bl, n, base);
    const hidden::montgomery_modulus mod{_limbs.data(), n, _m_inv};
    // The stored constant is passed along, and modulus limbs and inverse are reused too, so
    // repeated powers under one modulus share that setup.
    hidden::montgomery_pow_public(mod, rl, bl, e, scratch, _limbs.data() + n);
    integer result(_modulus.width());
    hidden::words_from_limbs(result.words(), rl, n);
    x.swap(result);
}

void hidden::mod_pow_reference(integer& x, const_word_range modulus, const_word_range exponent) {
    const integer m(modulus);
    const integer e(exponent);
    integer result;
    // Reducing the starting 1 covers the special moduli: modulo 1 it becomes 0, and a zero modulus
    // also yields 0 and returns just below.
    result.set_small(1);
    result.mod(m);
    if (m.is_zero()) {
        x.swap(result);
        return;
    }
    integer base(x);
    base.mod(m);
    // Right to left: the base is squared only when a set bit needs it, as often as bits went by.
    std::int64_t pending = 0;
    const const_word_range ew = e.words();
    const std::int32_t top = leading_zero_words(ew);
    for (std::int32_t i = ew.size() - 1; i >= top; --i) {
        const word w = ew[i];
        for (int bit = 0; bit < 32; ++bit) {
            if ((w >> bit) & 1) {
                // For exponent 5, bit 0 multiplies in x, bit 1 only raises the pending count, and
                // bit 2 performs two squarings to reach x^4, giving x^5. Squarings left pending
                // after the last set bit are not carried out.
                for (; pending > 0; --pending) {
                    base.square();
                    base.mod(m);
                }
                result.mul(base);
                result.mod(m);
            }
            ++pending;
        }
    }
    x.swap(result);
}

// Zero is the answer when no inverse exists, including for a zero modulus or modulus 1. The result
// has the modulus's width.
void integer::mod_inverse(const_word_range modulus) {
    const integer m(modulus);
    integer zero(m.width());
    if (m.significant_length() == 0) {
        swap(zero);
        return;
    }
    // Extended Euclid on magnitudes: the coefficients alternate in sign, so the count of steps
    // tells the sign of the last one.
    integer r0(m);
    integer r1(*this);
    r1.mod(m);
    integer t0;
    integer t1;
    t1.set_small(1);
    bool odd_steps = false;
    while (!r1.is_zero()) {
        // q starts as r0 and remainder as r1; the division turns them into the quotient and r0 mod
        // r1.
        integer q(r0);
        integer remainder(r1);
        q.divide(remainder.words());
        r0 = std::move(r1);
        r1 = std::move(remainder);
        // The next coefficient is t1 * q + t0. Only magnitudes are kept, so this is an addition
        // even though the signed recurrence subtracts.
        integer next(t1);
        next.mul(q);
        next.add(t0);
        t0 = std::move(t1);
        t1 = std::move(next);
        odd_steps = !odd_steps;
    }
    const bool gcd_is_one = r0.significant_length() == 1 && r0.words()[r0.width() - 1] == 1;
    if (!gcd_is_one || t0.is_zero()) {
        swap(zero);
        return;
    }
    integer result(m.width());
    // For 3 modulo 7 the quotients are 2 and 3, and t0 ends at 2 after two steps. An even count
    // means a negative coefficient, so the inverse is 7 - 2 = 5, and 3 * 5 = 15 leaves 1. After an
    // odd count t0 is the inverse itself.
    if (odd_steps) {
        copy(result.words(), t0.words());
    } else {
        copy(result.words(), m.words());
        sub(result.words(), t0.words());
    }
    swap(result);
}

// Draws from 0 to bound inclusive, by scaling random bytes down and rejecting the uneven rest. The
// bound is taken by value, so it stays intact while the result is built.
void integer::random_up_to(const random_bytes_source& source, integer bound) {
    integer result(bound.width());
    const auto byte_count = static_cast<std::int32_t>((bit_length(bound.words()) + 7) / 8);
    if (byte_count == 0) {
        swap(result);
        return;
    }
    const std::int32_t draw_words = (byte_count + 3) / 4;
    array<unsigned char> bytes; // wiped when freed
    bytes.resize(byte_count);
    for (auto& b : bytes)
        b = 0xFF;
    integer all_ones(draw_words);
    // draw_words holds byte_count bytes, so these reads cannot overflow the range.
    (void)from_bytes(all_ones.words(), bytes);
    integer drawn(draw_words);
    // With every bit of the bound set, each draw is already in range. The general path would
    // divide all_ones by a larger number, making k zero.
    if (compare(bound, all_ones) == 0) {
        source(bytes.mutable_view());
        (void)from_bytes(drawn.words(), bytes);
    } else {
        integer divisor(bound);
        divisor.add_small(1);
        integer k(all_ones);
        // For bound 9 one byte is drawn and k = 255 / 10 = 25. Draws 0 to 249 map to 0 to 9, 25
        // draws each, while 250 to 255 give 10 and are drawn again, so no result is favoured.
        k.divide(divisor.words());
        do {
            source(bytes.mutable_view());
            (void)from_bytes(drawn.words(), bytes);
            // The division overwrites its divisor with the remainder, so every attempt needs a new
            // copy of k.
            integer scaled_down(k);
            drawn.divide(scaled_down.words());
        } while (compare(drawn, bound) > 0);
    }
    copy(result.words(), drawn.words());
    swap(result);
}

// Draws from 1 to bound - 1 by rejection. For a bound of 0 or 1 there is no such number, and the
// result is zero, which a caller must tell apart from a draw.
void integer::random_nonzero_below_secret(const random_bytes_source& source, const_word_range bound) {
    integer result(bound.size());
    const std::int64_t bits = bit_length(bound);
    if (bits < 2) {
        swap(result);
        return;
    }
    const auto byte_count = static_cast<std::int32_t>((bits + 7) / 8);
    // Cuts the draw to the bound's bit length, so that few attempts are rejected. For 12 bits, two
    // bytes are drawn and the mask is 0xFF >> 4 = 0x0F.
    const auto top_byte_mask = static_cast<unsigned char>(0xFFu >> (8 * byte_count - bits));
    array<unsigned char> bytes; // wiped when freed
    bytes.resize(byte_count);
    for (;;) {
        source(bytes.mutable_view());
        bytes[0] = static_cast<unsigned char>(bytes[0] & top_byte_mask);
        // The bound's width holds its byte length, so the bytes fit.
        (void)from_bytes(result.words(), bytes);
        // Both conditions are evaluated in full as masks and combined, so the branch below depends
        // on a single accept or reject bit.
        const word in_range = ~zero_mask(result.words()) & less_than_mask(result.words(), bound);
        // A redraw shows only that a discarded value was out of range.
        if (declassify(in_range != 0))
            break;
    }
    swap(result);
}

// Replaces x by its power modulo the given modulus and returns x. The operands carry one word more
// than B bits need, 49 words for 1536, and the limb arrays have no room for it, so the Montgomery
// path requires that top word to be zero in both.
template <std::int32_t B>
fixed_unsigned_integer<fixed_operand_words<B>>&
fixed_power_modulo(const fixed_unsigned_integer<fixed_operand_words<B>>& modulus,
                   fixed_unsigned_integer<fixed_operand_words<B>>& x, const_word_range exponent) {
    constexpr std::int32_t n = B / 64;
    constexpr std::int32_t last = fixed_operand_words<B> - 1;
    const bool montgomery = modulus.words()[0] == 0 && x.words()[0] == 0 &&
                            (modulus.words()[last] & 1) != 0 &&
                            compare(modulus, const_word_range(&one_word, 1)) > 0;
    if (!montgomery) {
        integer general(x.words());
        general.mod_pow(modulus, exponent);
        // Below the modulus, so it fits.
        (void)copy(x.words(), general.words());
        return x;
    }
    hidden::limb ml[n];
    hidden::limb xl[n];
    hidden::limb rl[n];
    hidden::limb scratch[hidden::montgomery_pow_scratch_limbs(n)];
    hidden::limbs_from_words(ml, n, modulus);
    hidden::limbs_from_words(xl, n, x);
    const hidden::montgomery_modulus mod{ml, n, hidden::montgomery_negated_inverse(ml[0])};
    hidden::montgomery_pow_secret(mod, rl, xl, exponent, scratch);
    hidden::words_from_limbs(x.words(), rl, n);
    // These arrays live on the stack and are not wiped on return the way krel::array is, so the
    // limbs of the input and the result are cleared by hand.
    krel::hidden::secure_zero(xl, sizeof xl);
    krel::hidden::secure_zero(rl, sizeof rl);
    krel::hidden::keep_stores(xl);
    krel::hidden::keep_stores(rl);
    return x;
}

// The template body is in this source file, so other translation units can link only against the
// sizes instantiated here. The second number is the word count: 1536 / 32 + 1 = 49.
template fixed_unsigned_integer<49>& fixed_power_modulo<1536>(const fixed_unsigned_integer<49>&,
                                                              fixed_unsigned_integer<49>&, const_word_range);
template fixed_unsigned_integer<65>& fixed_power_modulo<2048>(const fixed_unsigned_integer<65>&,
                                                              fixed_unsigned_integer<65>&, const_word_range);
template fixed_unsigned_integer<97>& fixed_power_modulo<3072>(const fixed_unsigned_integer<97>&,
                                                              fixed_unsigned_integer<97>&, const_word_range);
template fixed_unsigned_integer<129>&
fixed_power_modulo<4096>(const fixed_unsigned_integer<129>&, fixed_unsigned_integer<129>&, const_word_range);

// The same contract as divide, with scratch on the stack. P words bound the dividend's significant
// length, so the scratch suffices for any value it holds.
template <std::int32_t P>
void fixed_divide(fixed_unsigned_integer<P>& dividend, word_range divisor) noexcept {
    word scratch[divide_scratch_words(P)];
    divide(dividend.words(), divisor, word_range(scratch, divide_scratch_words(P)));
}

template void fixed_divide<97>(fixed_unsigned_integer<97>&, word_range) noexcept;
template void fixed_divide<129>(fixed_unsigned_integer<129>&, word_range) noexcept;
template void fixed_divide<193>(fixed_unsigned_integer<193>&, word_range) noexcept;
template void fixed_divide<257>(fixed_unsigned_integer<257>&, word_range) noexcept;

void format_value(string& out, const integer& value, array_const_ref<char> modifier) {
    // Only the last character of the modifier counts. An empty modifier, or a last character other
    // than x or X, gives decimal.
    const char conversion = modifier.empty() ? 'd' : modifier[modifier.size() - 1];
    if (conversion == 'x' || conversion == 'X')
        append_hex(out, value.words(), conversion == 'X');
    else
        append_decimal(out, value.words());
}

} // namespace krel::bignum
