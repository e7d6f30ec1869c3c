#include "krel_ghash_bits.h"

#include "krel_byte_buffer.h"

#include <atomic>
#include <cstring>

namespace krel::block_cipher_mode_of_operation::aead::hidden {

namespace {
std::atomic<int> table_refusals{0};
}

array_ref<unsigned char> gcm_gf128_multiply(array_ref<unsigned char> x,
                                            array_const_ref<unsigned char> h) noexcept {
    unsigned char z[16] = {};
    unsigned char v[16];
    // H is copied before X is read and X is written only at the end, so both may be one block.
    std::memcpy(v, h.data(), 16);
    const array_ref<unsigned char> v_view(v, 16);
    for (int i = 0; i < 128; ++i) {
        // Masks in place of branches: the secret bits steer no branch and no memory access.
        const unsigned char take = static_cast<unsigned char>(0u - ((x[i / 8] >> (7 - i % 8)) & 1u));
        for (int k = 0; k < 16; ++k)
            z[k] ^= static_cast<unsigned char>(v[k] & take);
        const unsigned char fold = static_cast<unsigned char>(0u - (v[15] & 1u));
        shift_right(v_view, 1);
        v[0] ^= static_cast<unsigned char>(0xE1 & fold);
    }
    std::memcpy(x.data(), z, 16);
    krel::hidden::secure_zero(z, sizeof z);
    krel::hidden::secure_zero(v, sizeof v);
    return x;
}

scoped_ghash_table_refusal::scoped_ghash_table_refusal() noexcept {
    table_refusals.fetch_add(1);
}

scoped_ghash_table_refusal::~scoped_ghash_table_refusal() {
    table_refusals.fetch_sub(1);
}

bool ghash_table_refused() noexcept {
    return table_refusals.load() != 0;
}

} // namespace krel::block_cipher_mode_of_operation::aead::hidden

namespace krel {

void append_be(array<unsigned char, 16>& block, std::uint64_t value) {
    const std::int32_t at = block.size();
    const unsigned char zeros[8] = {};
    block.append(array_const_ref<unsigned char>(zeros, 8));
    krel::hidden::put_big_endian64(array_ref<unsigned char>(block.data(), block.size()), at, value, 8);
}

} // namespace krel
