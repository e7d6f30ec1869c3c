#include "krel_hash_sha3.h"

#include "krel_cpu_features.h"

#include <algorithm>
#include <cstring>
#include <immintrin.h>

namespace krel::hash::detail {
namespace {

using hidden::bytes::rotl64;

constexpr std::uint64_t round_constants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// rho offsets and pi destinations along the walk that starts at lane 1.
constexpr int rho[24] = {1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44};
constexpr int pi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

void xor_buffer_portable(keccak_sponge& s) {
    for (int i = 0; i < s.rate / 8; ++i)
        s.lanes[i] ^= hidden::bytes::load_le64(s.buffer + 8 * i);
}

// The lanes are little-endian in memory on x86, so state byte i is simply byte i of the lane array.
__attribute__((target("avx,avx2"))) void xor_buffer_avx(keccak_sponge& s) {
    unsigned char* state = reinterpret_cast<unsigned char*>(s.lanes);
    int i = 0;
    for (; i + 32 <= s.rate; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.buffer + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + i), _mm256_xor_si256(a, b));
    }
    for (; i + 16 <= s.rate; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.buffer + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state + i), _mm_xor_si128(a, b));
    }
    for (; i < s.rate; ++i)
        state[i] ^= s.buffer[i];
    _mm256_zeroupper();
}

template <void (*XorBuffer)(keccak_sponge&)>
void absorb(keccak_sponge& s, const unsigned char* data, std::size_t n) {
    while (n != 0) {
        const std::size_t k = std::min<std::size_t>(s.rate - s.absorb_position, n);
        std::memcpy(s.buffer + s.absorb_position, data, k);
        s.absorb_position += static_cast<std::int32_t>(k);
        data += k;
        n -= k;
        if (s.absorb_position == s.rate) {
            XorBuffer(s);
            keccak_permute(s.lanes);
            s.absorb_position = 0;
        }
    }
}

template <void (*XorBuffer)(keccak_sponge&)>
void pad(keccak_sponge& s) {
    std::memset(s.buffer + s.absorb_position, 0, s.rate - s.absorb_position);
    s.buffer[s.absorb_position] ^= s.pad_byte;
    s.buffer[s.rate - 1] ^= 0x80;
    XorBuffer(s);
    keccak_permute(s.lanes);
    s.absorb_position = 0;
    s.squeeze_position = 0;
    s.squeezing = true;
}

void copy_out_portable(const keccak_sponge& s, int from, unsigned char* out, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
        const int b = from + static_cast<int>(i);
        out[i] = static_cast<unsigned char>(s.lanes[b / 8] >> (8 * (b % 8)));
    }
}

__attribute__((target("avx,avx2"))) void copy_out_avx(const keccak_sponge& s, int from, unsigned char* out,
                                                 std::size_t k) {
    const unsigned char* state = reinterpret_cast<const unsigned char*>(s.lanes) + from;
    std::size_t i = 0;
    for (; i + 32 <= k; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + i)));
    for (; i + 16 <= k; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + i)));
    for (; i < k; ++i)
        out[i] = state[i];
    _mm256_zeroupper();
}

template <void (*XorBuffer)(keccak_sponge&), void (*CopyOut)(const keccak_sponge&, int, unsigned char*, std::size_t)>
void squeeze(keccak_sponge& s, unsigned char* out, std::size_t n) {
    if (!s.squeezing)
        pad<XorBuffer>(s);
    while (n != 0) {
        if (s.squeeze_position == s.rate) {
            keccak_permute(s.lanes);
            s.squeeze_position = 0;
        }
        const std::size_t k = std::min<std::size_t>(s.rate - s.squeeze_position, n);
        CopyOut(s, s.squeeze_position, out, k);
        s.squeeze_position += static_cast<std::int32_t>(k);
        out += k;
        n -= k;
    }
}

} // namespace

void keccak_permute(std::uint64_t a[25]) {
    for (int round = 0; round < 24; ++round) {
        std::uint64_t c[5], d[5];
        for (int x = 0; x < 5; ++x)
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x)
            d[x] = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i)
            a[i] ^= d[i % 5];

        std::uint64_t current = a[1];
        for (int i = 0; i < 24; ++i) {
            const int j = pi[i];
            const std::uint64_t next = a[j];
            a[j] = rotl64(current, rho[i]);
            current = next;
        }

        for (int y = 0; y < 25; y += 5) {
            const std::uint64_t r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
            a[y] = r0 ^ (~r1 & r2);
            a[y + 1] = r1 ^ (~r2 & r3);
            a[y + 2] = r2 ^ (~r3 & r4);
            a[y + 3] = r3 ^ (~r4 & r0);
            a[y + 4] = r4 ^ (~r0 & r1);
        }
        a[0] ^= round_constants[round];
    }
}

void keccak_optimized_form::absorb(keccak_sponge& s, const unsigned char* data, std::size_t n) {
    detail::absorb<xor_buffer_portable>(s, data, n);
}
void keccak_optimized_form::squeeze(keccak_sponge& s, unsigned char* out, std::size_t n) {
    detail::squeeze<xor_buffer_portable, copy_out_portable>(s, out, n);
}
void keccak_x86_form::absorb(keccak_sponge& s, const unsigned char* data, std::size_t n) {
    detail::absorb<xor_buffer_avx>(s, data, n);
}
void keccak_x86_form::squeeze(keccak_sponge& s, unsigned char* out, std::size_t n) {
    detail::squeeze<xor_buffer_avx, copy_out_avx>(s, out, n);
}

bool keccak_x86_form_supported() { return cpu::supports(cpu::avx2_requirement); }

} // namespace krel::hash::detail
