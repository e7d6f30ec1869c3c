// The engine for moduli of 449 to 512 bits (brainpoolP512r1): 8 limbs of 64 bits.
#include "krel_ecc_fast_engine.h"

namespace krel::public_key_cryptography::ecc::fast::detail {

template std::unique_ptr<prime_field> make_field_of_width<8>(bignum::const_word_range modulus);
template std::unique_ptr<curve> make_curve_of_width<8>(bignum::const_word_range p, bignum::const_word_range a,
                                                       bignum::const_word_range b);

} // namespace krel::public_key_cryptography::ecc::fast::detail
