#pragma once

// The engine's objects for one modulus width each, kept in translation units of their own: every width
// instantiates the whole fully inlined point arithmetic, and one unit for all of them took minutes to
// compile. krel_ecc_fast.cpp chooses among them.

#include "krel_ecc_fast.h"

#include <memory>

namespace krel::public_key_cryptography::ecc::fast::detail {

// The widest modulus the engine takes, in 64-bit limbs.
constexpr int max_limbs = 9;

// The field and curve objects for moduli of N limbs (2 <= N <= max_limbs; a modulus below 2^64 takes
// N = 2), instantiated by that width's unit alone. Null when setup fails: an even modulus, or one that does
// not fit N limbs, or (for the curve) a or b not below p.
template <int N> std::unique_ptr<prime_field> make_field_of_width(bignum::const_word_range modulus);
template <int N>
std::unique_ptr<curve> make_curve_of_width(bignum::const_word_range p, bignum::const_word_range a,
                                           bignum::const_word_range b);

// The objects specialised to the secp256r1 prime (with the MULX/ADX kernel where the processor has it)
// or its group order; null for any other modulus, and where setup fails as above.
std::unique_ptr<prime_field> make_secp256r1_field(bignum::const_word_range modulus);
std::unique_ptr<curve> make_secp256r1_curve(bignum::const_word_range p, bignum::const_word_range a,
                                            bignum::const_word_range b);

} // namespace krel::public_key_cryptography::ecc::fast::detail
