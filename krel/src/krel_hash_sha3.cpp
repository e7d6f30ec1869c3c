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

// The state while it is permuted, lane i = x + 5y; a local value the compiler takes apart into
// registers once every index is a constant.
struct keccak_lanes {
    std::uint64_t l[25];
};

// Chi over one output row from the five lanes rho and pi brought there.

[[gnu::always_inline]] inline void chi_row(keccak_lanes& e, int y, std::uint64_t b0, std::uint64_t b1,
                                           std::uint64_t b2, std::uint64_t b3, std::uint64_t b4) {
    e.l[5 * y] = b0 ^ (~b1 & b2);
    e.l[5 * y + 1] = b1 ^ (~b2 & b3);
    e.l[5 * y + 2] = b2 ^ (~b3 & b4);
    e.l[5 * y + 3] = b3 ^ (~b4 & b0);
    e.l[5 * y + 4] = b4 ^ (~b0 & b1);
}

// One round from lanes a to lanes e, every index and rotation a constant: theta's column parities c
// and their mix d, then each output row's lanes through rho and pi into chi, and iota on lane 0.
[[gnu::always_inline]] inline void keccak_round(const keccak_lanes& a, keccak_lanes& e, std::uint64_t rc) {
    const std::uint64_t* s = a.l;
    const std::uint64_t c0 = s[0] ^ s[5] ^ s[10] ^ s[15] ^ s[20];
    const std::uint64_t c1 = s[1] ^ s[6] ^ s[11] ^ s[16] ^ s[21];
    const std::uint64_t c2 = s[2] ^ s[7] ^ s[12] ^ s[17] ^ s[22];
    const std::uint64_t c3 = s[3] ^ s[8] ^ s[13] ^ s[18] ^ s[23];
    const std::uint64_t c4 = s[4] ^ s[9] ^ s[14] ^ s[19] ^ s[24];
    const std::uint64_t d0 = c4 ^ std::rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ std::rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ std::rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ std::rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ std::rotl(c0, 1);
    chi_row(e, 0, s[0] ^ d0, std::rotl(s[6] ^ d1, 44), std::rotl(s[12] ^ d2, 43), std::rotl(s[18] ^ d3, 21),
            std::rotl(s[24] ^ d4, 14));
    chi_row(e, 1, std::rotl(s[3] ^ d3, 28), std::rotl(s[9] ^ d4, 20), std::rotl(s[10] ^ d0, 3),
            std::rotl(s[16] ^ d1, 45), std::rotl(s[22] ^ d2, 61));
    chi_row(e, 2, std::rotl(s[1] ^ d1, 1), std::rotl(s[7] ^ d2, 6), std::rotl(s[13] ^ d3, 25),
            std::rotl(s[19] ^ d4, 8), std::rotl(s[20] ^ d0, 18));
    chi_row(e, 3, std::rotl(s[4] ^ d4, 27), std::rotl(s[5] ^ d0, 36), std::rotl(s[11] ^ d1, 10),
            std::rotl(s[17] ^ d2, 15), std::rotl(s[23] ^ d3, 56));
    chi_row(e, 4, std::rotl(s[2] ^ d2, 62), std::rotl(s[8] ^ d3, 55), std::rotl(s[14] ^ d4, 39),
            std::rotl(s[15] ^ d0, 41), std::rotl(s[21] ^ d1, 2));
    e.l[0] ^= rc;
}

// Two rounds a step, from a to e and back.
[[gnu::always_inline]] inline void permute_lanes(std::uint64_t lanes[25]) {
    keccak_lanes a, e;
    std::memcpy(a.l, lanes, sizeof a.l);
    for (int round = 0; round < 24; round += 2) {
        keccak_round(a, e, round_constants[round]);
        keccak_round(e, a, round_constants[round + 1]);
    }
    std::memcpy(lanes, a.l, sizeof a.l);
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
