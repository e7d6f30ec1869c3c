#include "krel_block_cipher_mode_of_operation_aead_gcm.h"

#include "krel_cpu_features.h"

#include <new>

#include <immintrin.h>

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
    } catch (const std::bad_alloc&) {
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
#define KREL_GCM_AESNI __attribute__((target("sse2,ssse3,pclmul,aes")))
// The same code in VEX encoding: three-operand forms spare the register copies of the two-operand ones.
#define KREL_GCM_AESNI_AVX __attribute__((target("avx,sse2,ssse3,pclmul,aes")))
#define KREL_GCM_VAES __attribute__((target("avx2,pclmul,aes,vaes,vpclmulqdq")))

KREL_CLMUL inline __m128i byte_swap_mask() {
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}
KREL_CLMUL inline __m128i reverse_bytes(__m128i x) {
    return _mm_shuffle_epi8(x, byte_swap_mask());
}
KREL_CLMUL inline __m128i load_reversed(const unsigned char* p) {
    return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A 256-bit carry-less product, or a sum of them, before reduction: low, middle (the two cross
// products) and high 128-bit parts. Sums of products reduce to the sum of the reduced products,
// so many blocks can share one reduction.
struct unreduced {
    __m128i lo, mid, hi;
};

KREL_CLMUL inline unreduced clmul(__m128i a, __m128i b) {
    return {_mm_clmulepi64_si128(a, b, 0x00),
            _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)),
            _mm_clmulepi64_si128(a, b, 0x11)};
}
KREL_CLMUL inline void clmul_add(unreduced& acc, __m128i a, __m128i b) {
    acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
    acc.mid = _mm_xor_si128(
        acc.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01)));
    acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
}

// The product of byte-reversed field elements: shifted left by one for the bit reflection, reduced
// modulo x^128 + x^7 + x^2 + x + 1.
KREL_CLMUL inline __m128i reduce(const unreduced& p) {
    __m128i lo = _mm_xor_si128(p.lo, _mm_slli_si128(p.mid, 8));
    __m128i hi = _mm_xor_si128(p.hi, _mm_srli_si128(p.mid, 8));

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

KREL_CLMUL inline __m128i gf_multiply(__m128i a, __m128i b) {
    return reduce(clmul(a, b));
}

KREL_CLMUL void clmul_powers(const unsigned char h[16], unsigned char powers[16][16]) {
    const __m128i h1 = load_reversed(h);
    __m128i p = h1;
    for (int i = 0; i < 16; ++i) {
        _mm_store_si128(reinterpret_cast<__m128i*>(powers[i]), p);
        p = gf_multiply(p, h1);
    }
}

// N blocks folded into y with one reduction: y = (y + X1) H^N + X2 H^(N-1) + ... + XN H.
template <int N> KREL_CLMUL inline __m128i fold_blocks(__m128i y, const __m128i* h, const unsigned char* p) {
    unreduced acc = clmul(_mm_xor_si128(y, load_reversed(p)), h[N - 1]);
    for (int j = 1; j < N; ++j)
        clmul_add(acc, load_reversed(p + 16 * j), h[N - 1 - j]);
    return reduce(acc);
}

KREL_CLMUL void clmul_absorb(unsigned char y_bytes[16], const unsigned char powers[16][16],
                             const unsigned char* p, std::size_t count) {
    const __m128i* h = reinterpret_cast<const __m128i*>(powers);
    __m128i y = load_reversed(y_bytes);
    for (; count >= 8; count -= 8, p += 128)
        y = fold_blocks<8>(y, h, p);
    if (count >= 4) {
        y = fold_blocks<4>(y, h, p);
        count -= 4;
        p += 64;
    }
    for (; count != 0; --count, p += 16)
        y = fold_blocks<1>(y, h, p);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bytes), reverse_bytes(y));
}

// ---- 256-bit carry-less products: two blocks per register ----

struct unreduced2 {
    __m256i lo, mid, hi;
};

KREL_GCM_VAES inline __m256i load_reversed2(const unsigned char* p, __m256i swap) {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), swap);
}
KREL_GCM_VAES inline void clmul2_add(unreduced2& acc, __m256i a, __m256i b) {
    acc.lo = _mm256_xor_si256(acc.lo, _mm256_clmulepi64_epi128(a, b, 0x00));
    acc.mid = _mm256_xor_si256(acc.mid, _mm256_xor_si256(_mm256_clmulepi64_epi128(a, b, 0x10),
                                                         _mm256_clmulepi64_epi128(a, b, 0x01)));
    acc.hi = _mm256_xor_si256(acc.hi, _mm256_clmulepi64_epi128(a, b, 0x11));
}
KREL_GCM_VAES inline __m128i fold_lanes(__m256i v) {
    return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
KREL_GCM_VAES inline __m128i reduce2(const unreduced2& p) {
    return reduce(unreduced{fold_lanes(p.lo), fold_lanes(p.mid), fold_lanes(p.hi)});
}

// Sixteen blocks (eight registers x) folded into y with one reduction. pairs[j] holds H^(16-2j) in
// its low lane and H^(15-2j) in its high lane, matching blocks 2j and 2j+1.
KREL_GCM_VAES inline __m128i fold_16_blocks(__m128i y, const __m256i* pairs, const __m256i* x) {
    unreduced2 acc{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    clmul2_add(acc, _mm256_xor_si256(x[0], _mm256_zextsi128_si256(y)), pairs[0]);
    for (int j = 1; j < 8; ++j)
        clmul2_add(acc, x[j], pairs[j]);
    return reduce2(acc);
}

KREL_GCM_VAES inline void load_power_pairs(const unsigned char powers[16][16], __m256i pairs[8]) {
    for (int j = 0; j < 8; ++j)
        pairs[j] = _mm256_set_m128i(_mm_load_si128(reinterpret_cast<const __m128i*>(powers[14 - 2 * j])),
                                    _mm_load_si128(reinterpret_cast<const __m128i*>(powers[15 - 2 * j])));
}

KREL_GCM_VAES void vpclmul_absorb(unsigned char y_bytes[16], const unsigned char powers[16][16],
                                  const unsigned char* p, std::size_t count) {
    const __m256i swap = _mm256_broadcastsi128_si256(byte_swap_mask());
    __m256i pairs[8];
    load_power_pairs(powers, pairs);
    __m128i y = load_reversed(y_bytes);
    for (; count >= 16; count -= 16, p += 256) {
        __m256i x[8];
        for (int j = 0; j < 8; ++j)
            x[j] = load_reversed2(p + 32 * j, swap);
        y = fold_16_blocks(y, pairs, x);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bytes), reverse_bytes(y));
    if (count != 0)
        clmul_absorb(y_bytes, powers, p, count);
}

// ---- one pass of counter mode and GHASH ----

// Karatsuba's form of the carry-less product: the middle part from one product of the halves' sums,
// corrected by the low and high parts once for a whole sum of products. `b_halves` holds the sum of
// b's halves in its low 64 bits.
KREL_CLMUL inline __m128i halves_sum(__m128i a) {
    return _mm_xor_si128(a, _mm_shuffle_epi32(a, 0x4E));
}
KREL_CLMUL inline void karatsuba_add(unreduced& acc, __m128i a, __m128i b, __m128i b_halves) {
    acc.lo = _mm_xor_si128(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
    acc.hi = _mm_xor_si128(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
    acc.mid = _mm_xor_si128(acc.mid, _mm_clmulepi64_si128(halves_sum(a), b_halves, 0x00));
}

// The twisted form of a byte-reversed element: the element times x^-1 modulo the field polynomial.
// Read with bit i standing for x^-i, the multiplier's products are plain polynomial products, and
// multiplying by x^-1 is a left shift by one; a bit shifted out stands for x^-128, which the
// polynomial turns into 1 + x^-121 + x^-126 + x^-127 (0xC2 in the top byte, 1 in the bottom bit).
KREL_CLMUL inline __m128i twist(__m128i v) {
    const __m128i shifted = _mm_or_si128(_mm_slli_epi64(v, 1), _mm_slli_si128(_mm_srli_epi64(v, 63), 8));
    const __m128i top = _mm_shuffle_epi32(_mm_srai_epi32(v, 31), 0xFF);
    const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
    return _mm_xor_si128(shifted, _mm_and_si128(top, poly));
}

// A sum of products with twisted powers, reduced in two multiplications: two steps of Montgomery
// reduction, each adding the multiple of the polynomial that clears the low 64 bits and dropping
// them (the multiple's other terms fall in one 64-bit constant). The reduction divides by x^-128 in
// the reading above, which the twist and the reversed order's own offset make up for: the result is
// the product, fully reduced, the same bytes as the shifting reduction gives.
//
// The middle part is not shifted into place: its low half lands where the first step's result has
// the low part's high half, and its high half where that result carries what the second step only
// moves into the high part, so it is added once after the first step.
KREL_CLMUL inline __m128i karatsuba_reduce(unreduced acc) {
    const __m128i mid = _mm_xor_si128(acc.mid, _mm_xor_si128(acc.lo, acc.hi));
    const __m128i k = _mm_set_epi64x(0, static_cast<long long>(0xC200000000000000ull));
    __m128i lo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi32(acc.lo, 0x4E), mid),
                               _mm_clmulepi64_si128(acc.lo, k, 0x00));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4E), _mm_clmulepi64_si128(lo, k, 0x00));
    return _mm_xor_si128(acc.hi, lo);
}

// Ones in the first n bytes (0 to 16), zeros after: what keeps the ciphertext of a partial block
// and pads it with zeros as GHASH wants it.
KREL_CLMUL inline __m128i first_bytes_mask(std::size_t n) {
    static const unsigned char ones_then_zeros[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(ones_then_zeros + 16 - n));
}

// AES rounds 1 to the last over Lanes blocks that already hold the first round key; the lanes
// unrolled so that each keeps a register of its own.
template <int Lanes>
[[gnu::always_inline]] KREL_GCM_AESNI inline void aes_rounds(const __m128i* k, int rounds, __m128i* b) {
#pragma GCC unroll 14
    for (int r = 1; r < rounds; ++r) {
        const __m128i key = _mm_load_si128(k + r);
#pragma GCC unroll 8
        for (int j = 0; j < Lanes; ++j)
            b[j] = _mm_aesenc_si128(b[j], key);
    }
    const __m128i last = _mm_load_si128(k + rounds);
#pragma GCC unroll 8
    for (int j = 0; j < Lanes; ++j)
        b[j] = _mm_aesenclast_si128(b[j], last);
}

// The last 1 to 127 bytes of a message: its Blocks counter blocks through AES together, the
// ciphertext out and into GHASH with one reduction, a partial block padded with zeros as GHASH wants
// it. h holds the twisted powers and h_halves their halves' sums. Returns the new y. With the count
// fixed at compile time every lane keeps a register of its own, so no keystream is left in memory.
template <int Blocks = 1>
[[gnu::always_inline]] KREL_GCM_AESNI inline __m128i
aesni_gcm_encrypt_tail(const __m128i* k, int rounds, __m128i& ctr, unsigned char* data, std::size_t size,
                       __m128i y, const __m128i* h, const __m128i* h_halves) {
    if constexpr (Blocks < 8)
        if (size > 16 * Blocks)
            return aesni_gcm_encrypt_tail<Blocks + 1>(k, rounds, ctr, data, size, y, h, h_halves);
    const __m128i swap = byte_swap_mask();
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    const std::size_t tail = size % 16;
    __m128i b[Blocks];
#pragma GCC unroll 8
    for (int j = 0; j < Blocks; ++j) {
        b[j] = _mm_xor_si128(_mm_shuffle_epi8(ctr, swap), k[0]);
        ctr = _mm_add_epi32(ctr, one);
    }
    aes_rounds<Blocks>(k, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < Blocks; ++j) {
        __m128i* p = reinterpret_cast<__m128i*>(data + 16 * j);
        if (j < Blocks - 1 || tail == 0) {
            b[j] = _mm_xor_si128(b[j], _mm_loadu_si128(p));
            _mm_storeu_si128(p, b[j]);
        } else {
            // Only the text, the ciphertext and zeros pass through memory.
            alignas(16) unsigned char text[16] = {};
            std::memcpy(text, p, tail);
            b[j] = _mm_and_si128(_mm_xor_si128(b[j], _mm_load_si128(reinterpret_cast<__m128i*>(text))),
                                 first_bytes_mask(tail));
            _mm_store_si128(reinterpret_cast<__m128i*>(text), b[j]);
            std::memcpy(p, text, tail);
        }
    }
    const __m128i zero = _mm_setzero_si128();
    unreduced acc{zero, zero, zero};
#pragma GCC unroll 8
    for (int j = 0; j < Blocks; ++j)
        karatsuba_add(acc, _mm_xor_si128(j == 0 ? y : zero, _mm_shuffle_epi8(b[j], swap)), h[Blocks - 1 - j],
                      h_halves[Blocks - 1 - j]);
    return karatsuba_reduce(acc);
}

KREL_CLMUL void twist_powers(const unsigned char powers[16][16], unsigned char twisted[16][16]) {
    for (int i = 0; i < 16; ++i)
        _mm_store_si128(reinterpret_cast<__m128i*>(twisted[i]),
                        twist(_mm_load_si128(reinterpret_cast<const __m128i*>(powers[i]))));
}

// Eight blocks a step: their counter blocks through AES, the ciphertext out and into GHASH. The
// GHASH of one group runs between the AES rounds of the next, so the multiplier and the AES unit
// work side by side. The last `tail` bytes (less than a group) follow in one step of their own.
template <int Rounds>
[[gnu::always_inline]] KREL_GCM_AESNI inline void
aesni_gcm_encrypt_body(const unsigned char* round_keys, int rounds_given, unsigned char counter[16],
                       unsigned char* data, std::size_t groups, std::size_t tail, unsigned char y_bytes[16],
                       const unsigned char twisted[16][16]) {
    const int rounds = Rounds != 0 ? Rounds : rounds_given;
    const __m128i* k = reinterpret_cast<const __m128i*>(round_keys);
    const __m128i* h = reinterpret_cast<const __m128i*>(twisted);
    const __m128i swap = byte_swap_mask();
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    // Little-endian counter: adding to the low 32-bit lane is inc32.
    __m128i ctr = load_reversed(counter);
    __m128i y = load_reversed(y_bytes);
    __m128i h_halves[8];
    for (int j = 0; j < 8; ++j)
        h_halves[j] = halves_sum(h[j]);
    // The last group's ciphertext, byte-reflected, while its GHASH waits for the next group's rounds.
    __m128i x[8];
    bool pending = false;
    for (; groups != 0; --groups, data += 128) {
        __m128i b[8];
        if ((_mm_cvtsi128_si32(ctr) & 0xFF) <= 0xFF - 7) {
            // The counter's last byte does not wrap within the group: the blocks are the first one with
            // 0 to 7 added to that byte, in block order, so one byte swap serves the eight.
            const __m128i first = _mm_shuffle_epi8(ctr, swap);
            for (int j = 0; j < 8; ++j)
                b[j] = _mm_xor_si128(_mm_add_epi32(first, _mm_set_epi32(j << 24, 0, 0, 0)), k[0]);
            ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 8));
        } else {
            for (int j = 0; j < 8; ++j) {
                b[j] = _mm_xor_si128(_mm_shuffle_epi8(ctr, swap), k[0]);
                ctr = _mm_add_epi32(ctr, one);
            }
        }
        int r = 1;
        if (pending) {
            // AES has at least ten rounds: the first eight each take one block of the last group.
            const __m128i zero = _mm_setzero_si128();
            unreduced acc{zero, zero, zero};
            x[0] = _mm_xor_si128(x[0], y);
            for (; r <= 8; ++r) {
                const __m128i key = _mm_load_si128(k + r);
                for (int j = 0; j < 8; ++j)
                    b[j] = _mm_aesenc_si128(b[j], key);
                karatsuba_add(acc, x[r - 1], h[8 - r], h_halves[8 - r]);
            }
            y = karatsuba_reduce(acc);
        }
        for (; r < rounds; ++r) {
            const __m128i key = _mm_load_si128(k + r);
            for (int j = 0; j < 8; ++j)
                b[j] = _mm_aesenc_si128(b[j], key);
        }
        const __m128i last = _mm_load_si128(k + rounds);
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm_xor_si128(_mm_aesenclast_si128(b[j], last),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * j)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + 16 * j), b[j]);
            x[j] = _mm_shuffle_epi8(b[j], swap);
        }
        pending = true;
    }
    if (pending) {
        const __m128i zero = _mm_setzero_si128();
        unreduced acc{zero, zero, zero};
        x[0] = _mm_xor_si128(x[0], y);
        for (int j = 0; j < 8; ++j)
            karatsuba_add(acc, x[j], h[7 - j], h_halves[7 - j]);
        y = karatsuba_reduce(acc);
    }
    if (tail != 0)
        y = aesni_gcm_encrypt_tail(k, rounds, ctr, data, tail, y, h, h_halves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counter), _mm_shuffle_epi8(ctr, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bytes), reverse_bytes(y));
}

KREL_GCM_AESNI void aesni_gcm_encrypt(const unsigned char* round_keys, int rounds, unsigned char counter[16],
                                      unsigned char* data, std::size_t groups, std::size_t tail,
                                      unsigned char y_bytes[16], const unsigned char twisted[16][16]) {
    aesni_gcm_encrypt_body<0>(round_keys, rounds, counter, data, groups, tail, y_bytes, twisted);
}
KREL_GCM_AESNI_AVX void aesni_gcm_encrypt_avx(const unsigned char* round_keys, int rounds,
                                              unsigned char counter[16], unsigned char* data,
                                              std::size_t groups, std::size_t tail, unsigned char y_bytes[16],
                                              const unsigned char twisted[16][16]) {
    // With the round count known, AES-128's rounds unroll and the multiplier's work is scheduled
    // among them at compile time.
    if (rounds == 10)
        aesni_gcm_encrypt_body<10>(round_keys, rounds, counter, data, groups, tail, y_bytes, twisted);
    else
        aesni_gcm_encrypt_body<0>(round_keys, rounds, counter, data, groups, tail, y_bytes, twisted);
}

// The same sixteen blocks a step, two per register.
KREL_GCM_VAES void vaes_gcm_encrypt(const unsigned char* round_keys, int rounds, unsigned char counter[16],
                                    unsigned char* data, std::size_t pairs_of_groups,
                                    unsigned char y_bytes[16], const unsigned char powers[16][16]) {
    const __m128i* k = reinterpret_cast<const __m128i*>(round_keys);
    const __m256i swap = _mm256_broadcastsi128_si256(byte_swap_mask());
    __m256i pairs[8];
    load_power_pairs(powers, pairs);
    // Little-endian counters, the high lane one ahead of the low one.
    __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(load_reversed(counter)),
                                   _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
    const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
    __m128i y = load_reversed(y_bytes);
    for (; pairs_of_groups != 0; --pairs_of_groups, data += 256) {
        __m256i b[8];
        const __m256i k0 = _mm256_broadcastsi128_si256(_mm_load_si128(k));
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm256_xor_si256(_mm256_shuffle_epi8(ctr, swap), k0);
            ctr = _mm256_add_epi32(ctr, two);
        }
        for (int r = 1; r < rounds; ++r) {
            const __m256i key = _mm256_broadcastsi128_si256(_mm_load_si128(k + r));
            for (int j = 0; j < 8; ++j)
                b[j] = _mm256_aesenc_epi128(b[j], key);
        }
        const __m256i last = _mm256_broadcastsi128_si256(_mm_load_si128(k + rounds));
        for (int j = 0; j < 8; ++j) {
            b[j] = _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], last),
                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * j)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + 32 * j), b[j]);
            b[j] = _mm256_shuffle_epi8(b[j], swap);
        }
        y = fold_16_blocks(y, pairs, b);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counter),
                     _mm_shuffle_epi8(_mm256_castsi256_si128(ctr), byte_swap_mask()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bytes), reverse_bytes(y));
}

// ---- whole short messages in one step ----

// Adds x times the twisted power h[power] to acc.
[[gnu::always_inline]] KREL_CLMUL inline void add_product(unreduced& acc, __m128i x, const __m128i* h,
                                                          std::size_t power) {
    const __m128i p = _mm_load_si128(h + power);
    karatsuba_add(acc, x, p, halves_sum(p));
}

// Lanes counter blocks through AES: J0 with c0 added to its last byte in lane 0, with c1 + j - 1 in
// lane j > 0.
template <int Rounds, int Lanes>
[[gnu::always_inline]] KREL_GCM_AESNI inline void aes_batch(const __m128i* k, int rounds_given, __m128i j0,
                                                            int c0, int c1, __m128i b[8]) {
    const int rounds = Rounds != 0 ? Rounds : rounds_given;
    b[0] = _mm_xor_si128(_mm_add_epi32(j0, _mm_set_epi32(c0 << 24, 0, 0, 0)), k[0]);
#pragma GCC unroll 8
    for (int j = 1; j < Lanes; ++j)
        b[j] = _mm_xor_si128(_mm_add_epi32(j0, _mm_set_epi32((c1 + j - 1) << 24, 0, 0, 0)), k[0]);
    aes_rounds<Lanes>(k, rounds, b);
}

// Text blocks first ... first + Lanes - 1 that lie wholly in the message, encrypted in place with
// the lanes of ks; the lane of a partial last block is kept in partial_ks.
template <std::size_t Lanes>
[[gnu::always_inline]] KREL_CLMUL inline void seal_batch(unsigned char* data, std::size_t whole,
                                                         std::size_t tail, std::size_t first,
                                                         const __m128i* ks, __m128i& partial_ks) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < Lanes; ++j) {
        const std::size_t i = first + j;
        if (i < whole) {
            __m128i* p = reinterpret_cast<__m128i*>(data + 16 * i);
            _mm_storeu_si128(p, _mm_xor_si128(ks[j], _mm_loadu_si128(p)));
        } else if (i == whole && tail != 0) {
            partial_ks = ks[j];
        }
    }
}

// The last batch: E(J0) in lane 0, which it returns, and the text blocks from first to the message's
// end in the other lanes (at most seven).
template <int Rounds, int Lanes = 1>
[[gnu::always_inline]] KREL_GCM_AESNI inline __m128i
last_batch(const __m128i* k, int rounds, __m128i j0, unsigned char* data, std::size_t whole, std::size_t tail,
           std::size_t first, __m128i& partial_ks) {
    // A lane for each block left and no more: lanes past the message's end would cost their rounds
    // for nothing.
    if constexpr (Lanes < 8)
        if (first + Lanes - 1 < whole + (tail != 0 ? 1 : 0))
            return last_batch<Rounds, Lanes + 1>(k, rounds, j0, data, whole, tail, first, partial_ks);
    __m128i b[8];
    aes_batch<Rounds, Lanes>(k, rounds, j0, 0, static_cast<int>(first) + 1, b);
    seal_batch<Lanes - 1>(data, whole, tail, first, b + 1, partial_ks);
    return b[0];
}

// One whole message of at most 15 blocks with a 12-byte IV, its additional data already padded to
// aad_count whole blocks (the two together at most 15). The pre-counter block J0 and the counter
// blocks go through AES in batches of up to eight held in registers; then GHASH of the additional data,
// the ciphertext (read back from the buffer) and the length block is one sum of products with
// H^n ... H, reduced once. Counter i is J0 with i added to its last byte, which holds 1, so no
// counter wraps. Only text and ciphertext pass through the buffer of a partial last block.
template <int Rounds>
[[gnu::always_inline]] KREL_GCM_AESNI inline void
aesni_gcm_seal_small_body(const unsigned char* round_keys, int rounds, const unsigned char iv[12],
                          unsigned char* data, std::size_t size, const unsigned char* aad_blocks,
                          std::size_t aad_count, std::size_t aad_size, const unsigned char twisted[16][16],
                          unsigned char tag[16]) {
    const __m128i* k = reinterpret_cast<const __m128i*>(round_keys);
    const __m128i* h = reinterpret_cast<const __m128i*>(twisted);
    const std::size_t whole = size / 16, tail = size % 16;
    const __m128i j0 = _mm_set_epi32(1 << 24, static_cast<int>(krel::hidden::bytes::load_le32(iv + 8)),
                                     static_cast<int>(krel::hidden::bytes::load_le32(iv + 4)),
                                     static_cast<int>(krel::hidden::bytes::load_le32(iv)));
    // Lane 0 of the last batch is E(J0), which masks the tag; it waits in a register for the hash.
    __m128i b[8], partial_ks = _mm_setzero_si128();
    std::size_t first = 0;
    if (size > 7 * 16) {
        aes_batch<Rounds, 8>(k, rounds, j0, 1, 2, b);
        seal_batch<8>(data, whole, tail, 0, b, partial_ks);
        first = 8;
        // The round keys are read again from the key rather than kept from the first batch, which
        // would leave copies of them in this frame.
        __asm__("" : "+r"(k));
    }
    const __m128i ej0 = last_batch<Rounds>(k, rounds, j0, data, whole, tail, first, partial_ks);

    const __m128i zero = _mm_setzero_si128();
    unreduced acc{zero, zero, zero};
    std::size_t power = aad_count + whole + (tail != 0 ? 1 : 0);
    for (std::size_t i = 0; i < aad_count; ++i)
        add_product(acc, load_reversed(aad_blocks + 16 * i), h, power--);
    for (std::size_t i = 0; i < whole; ++i)
        add_product(acc, load_reversed(data + 16 * i), h, power--);
    if (tail != 0) {
        alignas(16) unsigned char text[16] = {};
        std::memcpy(text, data + 16 * whole, tail);
        const __m128i c =
            _mm_and_si128(_mm_xor_si128(partial_ks, _mm_load_si128(reinterpret_cast<__m128i*>(text))),
                          first_bytes_mask(tail));
        _mm_store_si128(reinterpret_cast<__m128i*>(text), c);
        std::memcpy(data + 16 * whole, text, tail);
        add_product(acc, reverse_bytes(c), h, power--);
    }
    // The length block byte-reflected: the bit counts of the additional data and of the text as its
    // high and low halves.
    add_product(acc,
                _mm_set_epi64x(static_cast<long long>(8 * static_cast<std::uint64_t>(aad_size)),
                               static_cast<long long>(8 * static_cast<std::uint64_t>(size))),
                h, 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(tag),
                     _mm_xor_si128(reverse_bytes(karatsuba_reduce(acc)), ej0));
}

KREL_GCM_AESNI void aesni_gcm_seal_small(const unsigned char* round_keys, int rounds,
                                         const unsigned char iv[12], unsigned char* data, std::size_t size,
                                         const unsigned char* aad_blocks, std::size_t aad_count,
                                         std::size_t aad_size, const unsigned char twisted[16][16],
                                         unsigned char tag[16]) {
    aesni_gcm_seal_small_body<0>(round_keys, rounds, iv, data, size, aad_blocks, aad_count, aad_size, twisted,
                                 tag);
}
KREL_GCM_AESNI_AVX void aesni_gcm_seal_small_avx(const unsigned char* round_keys, int rounds,
                                                 const unsigned char iv[12], unsigned char* data,
                                                 std::size_t size, const unsigned char* aad_blocks,
                                                 std::size_t aad_count, std::size_t aad_size,
                                                 const unsigned char twisted[16][16], unsigned char tag[16]) {
    // AES-128's rounds unrolled, the hash products placed among them at compile time.
    if (rounds == 10)
        aesni_gcm_seal_small_body<10>(round_keys, rounds, iv, data, size, aad_blocks, aad_count, aad_size,
                                      twisted, tag);
    else
        aesni_gcm_seal_small_body<0>(round_keys, rounds, iv, data, size, aad_blocks, aad_count, aad_size,
                                     twisted, tag);
}

} // namespace

gcm_ghash_x86_pclmulqdq_with_block_folding::gcm_ghash_x86_pclmulqdq_with_block_folding(
    const unsigned char h[16]) {
    clmul_powers(h, _powers);
    twist_powers(_powers, _twisted);
    _wide = cpu::supports(cpu::vaes_avx2_requirement) ? 1 : 0;
    static constexpr cpu::feature_set avx_requirement{cpu::feature::xsave, cpu::feature::osxsave,
                                                      cpu::feature::avx};
    _fused = !cpu::supports(cpu::aes_clmul_requirement) ? 0 : cpu::supports(avx_requirement) ? 2 : 1;
}

void gcm_ghash_x86_pclmulqdq_with_block_folding::absorb(const unsigned char* blocks, std::size_t count) {
    if (_wide && count >= 16)
        vpclmul_absorb(_y, _powers, blocks, count);
    else
        clmul_absorb(_y, _powers, blocks, count);
}

std::size_t gcm_ghash_x86_pclmulqdq_with_block_folding::encrypt_and_absorb(
    const aes_x86_aes_ni::encryptor& key, unsigned char counter[16], unsigned char* data, std::size_t size) {
    if (!_fused || !at_block_boundary())
        return 0;
    std::size_t done = 0;
    if (_wide) {
        const std::size_t pairs = size / 256;
        if (pairs != 0)
            vaes_gcm_encrypt(key.round_keys(), key.rounds(), counter, data, pairs, _y, _powers);
        done = 256 * pairs;
    }
    const std::size_t groups = (size - done) / 128, tail = (size - done) % 128;
    if (groups != 0 || tail != 0)
        (_fused == 2 ? aesni_gcm_encrypt_avx : aesni_gcm_encrypt)(key.round_keys(), key.rounds(), counter,
                                                                  data + done, groups, tail, _y, _twisted);
    count_absorbed(size);
    return size;
}

bool gcm_ghash_x86_pclmulqdq_with_block_folding::seal_short(const aes_x86_aes_ni::encryptor& key,
                                                            const unsigned char iv[12], unsigned char* data,
                                                            std::size_t size, const unsigned char* aad_blocks,
                                                            std::size_t aad_size,
                                                            unsigned char tag[16]) const {
    if (!_fused || !fits_short_seal(size, aad_size))
        return false;
    (_fused == 2 ? aesni_gcm_seal_small_avx : aesni_gcm_seal_small)(key.round_keys(), key.rounds(), iv, data,
                                                                    size, aad_blocks, (aad_size + 15) / 16,
                                                                    aad_size, _twisted, tag);
    return true;
}

// ---- selector ----

gcm_ghash_runtime_selector::gcm_ghash_runtime_selector(const unsigned char h[16]) {
    if (cpu::supports(cpu::pclmul_requirement))
        _active.emplace<1>(h);
    else
        _active.emplace<2>(h);
}

} // namespace krel::block_cipher_mode_of_operation::aead::hidden
