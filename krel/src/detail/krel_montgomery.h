#pragma once

// Montgomery arithmetic behind krel::bignum's modular exponentiation for odd moduli.
//
// Values here are little-endian arrays of 64-bit limbs (least significant limb first), n limbs for a
// modulus of at most 64n bits; R is 2^(64n). Every routine works in caller-provided memory, so the
// fixed-width exponentiation can run on the stack without allocating.
//
// Multiplication, squaring, the final subtraction and the table lookup of the secret-exponent
// exponentiation take no branch and no memory index that depends on the values; only n, the
// exponent's width and, for `pow_public`, the exponent's bits shape the work.

#include "krel_bignum.h"

#include <cstddef>
#include <cstdint>

namespace krel::bignum::hidden {

using limb = std::uint64_t;

// The window of the secret-exponent method: every window costs this many squarings and one product.
inline constexpr int montgomery_secret_window = 5;

// The limbs `pow_secret` and `pow_public` need as scratch for an n-limb modulus.
constexpr std::size_t montgomery_pow_scratch_limbs(std::int32_t n) noexcept {
    // A table of 2^window powers, then R^2 mod m, the base, the accumulator, one spare value and the
    // 2n + 2 limbs of a double-width product.
    return (std::size_t{1} << montgomery_secret_window) * static_cast<std::size_t>(n) +
           4 * static_cast<std::size_t>(n) + 2 * static_cast<std::size_t>(n) + 2;
}

// An odd modulus of n limbs (its top limb may be zero) with -m^-1 mod 2^64.
struct montgomery_modulus {
    const limb* m;
    std::int32_t n;
    limb m_inv;
};

// -m0^-1 mod 2^64 for an odd m0.
limb montgomery_negated_inverse(limb m0) noexcept;

// r = a x b / R mod m, fully reduced, for a x b < m x R (a < R and b < m suffices). r may alias a or
// b. t holds 2n + 2 limbs.
void montgomery_multiply(const montgomery_modulus& mod, limb* r, const limb* a, const limb* b,
                         limb* t) noexcept;
// r = a^2 / R mod m for a < m. r may alias a. t holds 2n + 2 limbs.
void montgomery_square(const montgomery_modulus& mod, limb* r, const limb* a, limb* t) noexcept;

// out = R^2 mod m, the factor that brings values into Montgomery form. m must be above 1. t holds
// 2n + 2 limbs.
void montgomery_r_squared(const montgomery_modulus& mod, limb* out, limb* t) noexcept;

// result = base^exponent mod m (plain form in, plain form out, fully reduced), for base < R and an
// odd m above 1. The exponent is a word range in krel::bignum's order.
//
// `pow_secret` reads every bit position of the exponent's range, leading zero words included, with a
// fixed window: its running time and memory access depend on n and the range's width only.
// `pow_public` uses a sliding window over the significant bits and is faster for public exponents.
// scratch holds montgomery_pow_scratch_limbs(n) limbs and is wiped before return.
void montgomery_pow_secret(const montgomery_modulus& mod, limb* result, const limb* base,
                           const_word_range exponent, limb* scratch) noexcept;
// `rr`, when given, is R^2 mod m made earlier (montgomery_r_squared); otherwise it is made here.
void montgomery_pow_public(const montgomery_modulus& mod, limb* result, const limb* base,
                           const_word_range exponent, limb* scratch, const limb* rr = nullptr) noexcept;
// Two independent montgomery_pow_secret calls (the CRT halves of RSA), which run interleaved where the
// processor allows. scratch holds montgomery_pow_scratch_limbs(mod_a.n) +
// montgomery_pow_scratch_limbs(mod_b.n) limbs.
void montgomery_pow_secret_pair(const montgomery_modulus& mod_a, limb* result_a, const limb* base_a,
                                const_word_range exponent_a, const montgomery_modulus& mod_b, limb* result_b,
                                const limb* base_b, const_word_range exponent_b, limb* scratch) noexcept;

// The low 64n bits of a word range as n limbs.
void limbs_from_words(limb* out, std::int32_t n, const_word_range words) noexcept;
// n limbs into the word range, right-aligned, zero above; limbs beyond the range are dropped.
void words_from_limbs(word_range out, const limb* in, std::int32_t n) noexcept;

} // namespace krel::bignum::hidden
