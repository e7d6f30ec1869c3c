// The engine for moduli of 193 to 256 bits other than the secp256r1 prime (secp224r1, secp256k1,
// brainpoolP224r1, brainpoolP256r1): 4 limbs of 64 bits.
#include "krel_ecc_fast_engine.h"

namespace krel::public_key_cryptography::ecc::fast::detail {

template std::unique_ptr<prime_field> make_field_of_width<4>(bignum::const_word_range modulus);
template std::unique_ptr<curve> make_curve_of_width<4>(bignum::const_word_range p, bignum::const_word_range a,
                                                       bignum::const_word_range b);

} // namespace krel::public_key_cryptography::ecc::fast::detail
