// The engine specialised to secp256r1: its prime as a compile-time modulus (the short reduction
// step of its special form), with the MULX/ADX kernel for processors that have it, and its group order.
#include "krel_ecc_fast_engine.h"

namespace krel::public_key_cryptography::ecc::fast::detail {

namespace {

// The prime and the group order of secp256r1, the curve of most key exchanges and signatures.
struct p256_p {
    static constexpr fe<4> m{{0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001}};
    static constexpr u64 m_inv = montgomery_inverse(m.v[0]);
    static constexpr bool p256_shape = true;
};
// The same prime with the MULX/ADX kernel, for processors that have it.
struct p256_p_adx : p256_p {
    static constexpr bool adx_kernel = true;
};
struct p256_n {
    static constexpr fe<4> m{
        {0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000}};
    static constexpr u64 m_inv = montgomery_inverse(m.v[0]);
};

template <class C> bool matches(bignum::const_word_range modulus) {
    fe<4> v;
    if (words_to_limbs(v.v, 4, modulus) != 0)
        return false;
    return equal_mask(v, C::m) != 0;
}

} // namespace

std::unique_ptr<prime_field> make_secp256r1_field(bignum::const_word_range modulus) {
    if (matches<p256_p>(modulus))
        return p256_kernel_available() ? make_field_sized<4, p256_p_adx>(modulus)
                                       : make_field_sized<4, p256_p>(modulus);
    if (matches<p256_n>(modulus))
        return make_field_sized<4, p256_n>(modulus);
    return nullptr;
}

std::unique_ptr<curve> make_secp256r1_curve(bignum::const_word_range p, bignum::const_word_range a,
                                            bignum::const_word_range b) {
    if (!matches<p256_p>(p))
        return nullptr;
    return p256_kernel_available() ? make_curve_sized<4, p256_p_adx>(p, a, b)
                                   : make_curve_sized<4, p256_p>(p, a, b);
}

} // namespace krel::public_key_cryptography::ecc::fast::detail
