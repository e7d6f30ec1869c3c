#include "krel_hash_sha3.h"

#include "krel_cpu_features.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <immintrin.h>

namespace krel::hash::detail {
namespace {

constexpr std::uint64_t round_constants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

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

template <void (*XorBuffer)(keccak_sponge&)> void pad(keccak_sponge& s) {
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

template <void (*XorBuffer)(keccak_sponge&),
          void (*CopyOut)(const keccak_sponge&, int, unsigned char*, std::size_t)>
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

// Two rounds a step over the lanes as 25 named variables (lane i = x + 5y), from a to e and back, so
// every index and rotation is a constant and the compiler keeps what it can in registers. Theta's
// column parities c and their mix d, then rho and pi into the five lanes b of one output row, chi
// and iota.
namespace {

[[gnu::always_inline]] inline void permute_lanes(std::uint64_t lanes[25]) {
    std::uint64_t a0 = lanes[0], a1 = lanes[1], a2 = lanes[2], a3 = lanes[3], a4 = lanes[4], a5 = lanes[5],
                  a6 = lanes[6], a7 = lanes[7], a8 = lanes[8], a9 = lanes[9], a10 = lanes[10],
                  a11 = lanes[11], a12 = lanes[12], a13 = lanes[13], a14 = lanes[14], a15 = lanes[15],
                  a16 = lanes[16], a17 = lanes[17], a18 = lanes[18], a19 = lanes[19], a20 = lanes[20],
                  a21 = lanes[21], a22 = lanes[22], a23 = lanes[23], a24 = lanes[24];
    std::uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19,
        e20, e21, e22, e23, e24;
    std::uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    for (int round = 0; round < 24; round += 2) {
        c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
        c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
        c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
        c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
        c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
        d0 = c4 ^ std::rotl(c1, 1);
        d1 = c0 ^ std::rotl(c2, 1);
        d2 = c1 ^ std::rotl(c3, 1);
        d3 = c2 ^ std::rotl(c4, 1);
        d4 = c3 ^ std::rotl(c0, 1);
        b0 = a0 ^ d0;
        b1 = std::rotl(a6 ^ d1, 44);
        b2 = std::rotl(a12 ^ d2, 43);
        b3 = std::rotl(a18 ^ d3, 21);
        b4 = std::rotl(a24 ^ d4, 14);
        e0 = b0 ^ (~b1 & b2) ^ round_constants[round];
        e1 = b1 ^ (~b2 & b3);
        e2 = b2 ^ (~b3 & b4);
        e3 = b3 ^ (~b4 & b0);
        e4 = b4 ^ (~b0 & b1);
        b0 = std::rotl(a3 ^ d3, 28);
        b1 = std::rotl(a9 ^ d4, 20);
        b2 = std::rotl(a10 ^ d0, 3);
        b3 = std::rotl(a16 ^ d1, 45);
        b4 = std::rotl(a22 ^ d2, 61);
        e5 = b0 ^ (~b1 & b2);
        e6 = b1 ^ (~b2 & b3);
        e7 = b2 ^ (~b3 & b4);
        e8 = b3 ^ (~b4 & b0);
        e9 = b4 ^ (~b0 & b1);
        b0 = std::rotl(a1 ^ d1, 1);
        b1 = std::rotl(a7 ^ d2, 6);
        b2 = std::rotl(a13 ^ d3, 25);
        b3 = std::rotl(a19 ^ d4, 8);
        b4 = std::rotl(a20 ^ d0, 18);
        e10 = b0 ^ (~b1 & b2);
        e11 = b1 ^ (~b2 & b3);
        e12 = b2 ^ (~b3 & b4);
        e13 = b3 ^ (~b4 & b0);
        e14 = b4 ^ (~b0 & b1);
        b0 = std::rotl(a4 ^ d4, 27);
        b1 = std::rotl(a5 ^ d0, 36);
        b2 = std::rotl(a11 ^ d1, 10);
        b3 = std::rotl(a17 ^ d2, 15);
        b4 = std::rotl(a23 ^ d3, 56);
        e15 = b0 ^ (~b1 & b2);
        e16 = b1 ^ (~b2 & b3);
        e17 = b2 ^ (~b3 & b4);
        e18 = b3 ^ (~b4 & b0);
        e19 = b4 ^ (~b0 & b1);
        b0 = std::rotl(a2 ^ d2, 62);
        b1 = std::rotl(a8 ^ d3, 55);
        b2 = std::rotl(a14 ^ d4, 39);
        b3 = std::rotl(a15 ^ d0, 41);
        b4 = std::rotl(a21 ^ d1, 2);
        e20 = b0 ^ (~b1 & b2);
        e21 = b1 ^ (~b2 & b3);
        e22 = b2 ^ (~b3 & b4);
        e23 = b3 ^ (~b4 & b0);
        e24 = b4 ^ (~b0 & b1);
        c0 = e0 ^ e5 ^ e10 ^ e15 ^ e20;
        c1 = e1 ^ e6 ^ e11 ^ e16 ^ e21;
        c2 = e2 ^ e7 ^ e12 ^ e17 ^ e22;
        c3 = e3 ^ e8 ^ e13 ^ e18 ^ e23;
        c4 = e4 ^ e9 ^ e14 ^ e19 ^ e24;
        d0 = c4 ^ std::rotl(c1, 1);
        d1 = c0 ^ std::rotl(c2, 1);
        d2 = c1 ^ std::rotl(c3, 1);
        d3 = c2 ^ std::rotl(c4, 1);
        d4 = c3 ^ std::rotl(c0, 1);
        b0 = e0 ^ d0;
        b1 = std::rotl(e6 ^ d1, 44);
        b2 = std::rotl(e12 ^ d2, 43);
        b3 = std::rotl(e18 ^ d3, 21);
        b4 = std::rotl(e24 ^ d4, 14);
        a0 = b0 ^ (~b1 & b2) ^ round_constants[round + 1];
        a1 = b1 ^ (~b2 & b3);
        a2 = b2 ^ (~b3 & b4);
        a3 = b3 ^ (~b4 & b0);
        a4 = b4 ^ (~b0 & b1);
        b0 = std::rotl(e3 ^ d3, 28);
        b1 = std::rotl(e9 ^ d4, 20);
        b2 = std::rotl(e10 ^ d0, 3);
        b3 = std::rotl(e16 ^ d1, 45);
        b4 = std::rotl(e22 ^ d2, 61);
        a5 = b0 ^ (~b1 & b2);
        a6 = b1 ^ (~b2 & b3);
        a7 = b2 ^ (~b3 & b4);
        a8 = b3 ^ (~b4 & b0);
        a9 = b4 ^ (~b0 & b1);
        b0 = std::rotl(e1 ^ d1, 1);
        b1 = std::rotl(e7 ^ d2, 6);
        b2 = std::rotl(e13 ^ d3, 25);
        b3 = std::rotl(e19 ^ d4, 8);
        b4 = std::rotl(e20 ^ d0, 18);
        a10 = b0 ^ (~b1 & b2);
        a11 = b1 ^ (~b2 & b3);
        a12 = b2 ^ (~b3 & b4);
        a13 = b3 ^ (~b4 & b0);
        a14 = b4 ^ (~b0 & b1);
        b0 = std::rotl(e4 ^ d4, 27);
        b1 = std::rotl(e5 ^ d0, 36);
        b2 = std::rotl(e11 ^ d1, 10);
        b3 = std::rotl(e17 ^ d2, 15);
        b4 = std::rotl(e23 ^ d3, 56);
        a15 = b0 ^ (~b1 & b2);
        a16 = b1 ^ (~b2 & b3);
        a17 = b2 ^ (~b3 & b4);
        a18 = b3 ^ (~b4 & b0);
        a19 = b4 ^ (~b0 & b1);
        b0 = std::rotl(e2 ^ d2, 62);
        b1 = std::rotl(e8 ^ d3, 55);
        b2 = std::rotl(e14 ^ d4, 39);
        b3 = std::rotl(e15 ^ d0, 41);
        b4 = std::rotl(e21 ^ d1, 2);
        a20 = b0 ^ (~b1 & b2);
        a21 = b1 ^ (~b2 & b3);
        a22 = b2 ^ (~b3 & b4);
        a23 = b3 ^ (~b4 & b0);
        a24 = b4 ^ (~b0 & b1);
    }
    lanes[0] = a0;
    lanes[1] = a1;
    lanes[2] = a2;
    lanes[3] = a3;
    lanes[4] = a4;
    lanes[5] = a5;
    lanes[6] = a6;
    lanes[7] = a7;
    lanes[8] = a8;
    lanes[9] = a9;
    lanes[10] = a10;
    lanes[11] = a11;
    lanes[12] = a12;
    lanes[13] = a13;
    lanes[14] = a14;
    lanes[15] = a15;
    lanes[16] = a16;
    lanes[17] = a17;
    lanes[18] = a18;
    lanes[19] = a19;
    lanes[20] = a20;
    lanes[21] = a21;
    lanes[22] = a22;
    lanes[23] = a23;
    lanes[24] = a24;
}

// With BMI1 and BMI2 chi's and-not and the rotations take one instruction each and leave their inputs
// alone, which saves the copies the two-operand forms need.
__attribute__((target("bmi,bmi2"))) void permute_with_bmi(std::uint64_t lanes[25]) {
    permute_lanes(lanes);
}
void permute_without_bmi(std::uint64_t lanes[25]) {
    permute_lanes(lanes);
}

} // namespace

void keccak_permute(std::uint64_t lanes[25]) {
    static void (*const permute)(std::uint64_t*) =
        __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") ? permute_with_bmi
                                                                        : permute_without_bmi;
    permute(lanes);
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

bool keccak_x86_form_supported() {
    return cpu::supports(cpu::avx2_requirement);
}

} // namespace krel::hash::detail
