#include "krel_block_cipher_mode_of_operation_aead_gcm.h"

#include "krel_cpu_features.h"

#include <new>

#include <emmintrin.h>
#include <tmmintrin.h>
#include <wmmintrin.h>

namespace krel::block_cipher_mode_of_operation::aead::hidden {

using krel::hidden::bytes::load_be64;
using krel::hidden::bytes::store_be64;

// ---- table variant ----

gcm_ghash_table::gcm_ghash_table(const unsigned char h[16]) : _h_hi(load_be64(h)), _h_lo(load_be64(h + 8)) {
    // A table that cannot be had is no failure: the products are then formed bit by bit.
    try {
        if (ghash_table_refused())
            throw std::bad_alloc();
        auto table = krel::make_shared<precomputed_table2>();
        // V[i] = H * x^i in GCM's bit-reflected convention: multiplying by x shifts right, and a bit
        // falling out of the low end folds back as 0xE1 in the top byte.
        std::uint64_t v_hi[128], v_lo[128];
        v_hi[0] = _h_hi;
        v_lo[0] = _h_lo;
        for (int i = 1; i < 128; ++i) {
            const std::uint64_t carry = v_lo[i - 1] & 1;
            v_lo[i] = (v_lo[i - 1] >> 1) | (v_hi[i - 1] << 63);
            v_hi[i] = (v_hi[i - 1] >> 1) ^ (carry ? 0xE100000000000000ull : 0);
        }
        for (int p = 0; p < 32; ++p)
            for (int v = 0; v < 16; ++v) {
                std::uint64_t hi = 0, lo = 0;
                for (int j = 0; j < 4; ++j)
                    if (v & (8 >> j)) {
                        hi ^= v_hi[4 * p + j];
                        lo ^= v_lo[4 * p + j];
                    }
                table->hi[p][v] = hi;
                table->lo[p][v] = lo;
            }
        krel::hidden::bytes::wipe_object(v_hi);
        krel::hidden::bytes::wipe_object(v_lo);
        _table = std::move(table);
    } catch (...) {
        _table = nullptr;
    }
}

void gcm_ghash_table::absorb(const unsigned char* blocks, std::size_t count) {
    if (!_table) {
        unsigned char h[16];
        store_be64(h, _h_hi);
        store_be64(h + 8, _h_lo);
        for (; count != 0; --count, blocks += 16) {
            krel::hidden::bytes::xor_bytes(_y, blocks, 16);
            gcm_gf128_multiply(array_ref<unsigned char>(_y, 16), array_const_ref<unsigned char>(h, 16));
        }
        krel::hidden::bytes::wipe_object(h);
        return;
    }
    const precomputed_table2& t = *_table;
    for (; count != 0; --count, blocks += 16) {
        krel::hidden::bytes::xor_bytes(_y, blocks, 16);
        std::uint64_t hi = 0, lo = 0;
        for (int k = 0; k < 16; ++k) {
            const unsigned b = _y[k];
            hi ^= t.hi[2 * k][b >> 4] ^ t.hi[2 * k + 1][b & 15];
            lo ^= t.lo[2 * k][b >> 4] ^ t.lo[2 * k + 1][b & 15];
        }
        store_be64(_y, hi);
        store_be64(_y + 8, lo);
    }
}

// ---- carry-less variant ----

namespace {

#define KREL_CLMUL __attribute__((target("sse2,ssse3,pclmul")))

KREL_CLMUL inline __m128i reverse_bytes(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Product of two byte-reversed field elements: the 256-bit carry-less product, shifted left by one
// for the bit reflection, reduced modulo x^128 + x^7 + x^2 + x + 1.
KREL_CLMUL inline __m128i gf_multiply(__m128i a, __m128i b) {
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

    __m128i carry_lo = _mm_srli_epi32(lo, 31);
    __m128i carry_hi = _mm_srli_epi32(hi, 31);
    lo = _mm_slli_epi32(lo, 1);
    hi = _mm_slli_epi32(hi, 1);
    __m128i cross = _mm_srli_si128(carry_lo, 12);
    carry_hi = _mm_slli_si128(carry_hi, 4);
    carry_lo = _mm_slli_si128(carry_lo, 4);
    lo = _mm_or_si128(lo, carry_lo);
    hi = _mm_or_si128(hi, carry_hi);
    hi = _mm_or_si128(hi, cross);

    __m128i a1 = _mm_slli_epi32(lo, 31);
    __m128i a2 = _mm_slli_epi32(lo, 30);
    __m128i a3 = _mm_slli_epi32(lo, 25);
    a1 = _mm_xor_si128(_mm_xor_si128(a1, a2), a3);
    __m128i spill = _mm_srli_si128(a1, 4);
    a1 = _mm_slli_si128(a1, 12);
    lo = _mm_xor_si128(lo, a1);
    __m128i b1 = _mm_srli_epi32(lo, 1);
    __m128i b2 = _mm_srli_epi32(lo, 2);
    __m128i b3 = _mm_srli_epi32(lo, 7);
    b1 = _mm_xor_si128(_mm_xor_si128(b1, b2), _mm_xor_si128(b3, spill));
    lo = _mm_xor_si128(lo, b1);
    return _mm_xor_si128(hi, lo);
}

KREL_CLMUL void clmul_powers(const unsigned char h[16], unsigned char powers[4][16]) {
    const __m128i h1 = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)));
    const __m128i h2 = gf_multiply(h1, h1);
    const __m128i h3 = gf_multiply(h2, h1);
    const __m128i h4 = gf_multiply(h3, h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[0]), h1);
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[1]), h2);
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[2]), h3);
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[3]), h4);
}

KREL_CLMUL void clmul_absorb(unsigned char y_bytes[16], const unsigned char powers[4][16], const unsigned char* p,
                             std::size_t count) {
    const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[0]));
    __m128i y = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y_bytes)));
    if (count >= 4) {
        const __m128i h2 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[1]));
        const __m128i h3 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[2]));
        const __m128i h4 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[3]));
        for (; count >= 4; count -= 4, p += 64) {
            const __m128i x1 = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
            const __m128i x2 = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
            const __m128i x3 = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
            const __m128i x4 = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
            y = _mm_xor_si128(_mm_xor_si128(gf_multiply(_mm_xor_si128(y, x1), h4), gf_multiply(x2, h3)),
                              _mm_xor_si128(gf_multiply(x3, h2), gf_multiply(x4, h1)));
        }
    }
    for (; count != 0; --count, p += 16) {
        const __m128i x = reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        y = gf_multiply(_mm_xor_si128(y, x), h1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bytes), reverse_bytes(y));
}

} // namespace

gcm_ghash_x86_pclmulqdq_with_block_folding::gcm_ghash_x86_pclmulqdq_with_block_folding(const unsigned char h[16]) {
    clmul_powers(h, _powers);
}

void gcm_ghash_x86_pclmulqdq_with_block_folding::absorb(const unsigned char* blocks, std::size_t count) {
    clmul_absorb(_y, _powers, blocks, count);
}

// ---- selector ----

gcm_ghash_runtime_selector::gcm_ghash_runtime_selector(const unsigned char h[16]) {
    if (cpu::supports(cpu::pclmul_requirement))
        _active.emplace<1>(h);
    else
        _active.emplace<2>(h);
}

} // namespace krel::block_cipher_mode_of_operation::aead::hidden
