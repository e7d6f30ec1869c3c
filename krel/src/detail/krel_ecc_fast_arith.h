#pragma once

// Fixed-width arithmetic behind krel_ecc_fast.h: Montgomery multiplication modulo an odd number of N
// 64-bit limbs, and Jacobian point formulas over such a field.
//
// Every routine here runs the same instruction sequence and touches the same memory whatever the
// values: selections are done with masks, never with branches. Callers decide where a branch on a
// value is harmless (public inputs, or a result that leaves the engine anyway).

#include "krel_ecc_fast_p256.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace krel::public_key_cryptography::ecc::fast::detail {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

#define KREL_ECC_FAST_INLINE inline __attribute__((always_inline))

// An all-ones mask for 1, zero for 0.
inline u64 mask_of(u64 bit) noexcept {
    return 0 - bit;
}

// out := a + b + carry; returns the carry out.
KREL_ECC_FAST_INLINE unsigned char adc(unsigned char carry, u64 a, u64 b, u64& out) noexcept {
#if defined(__x86_64__)
    unsigned long long r;
    carry = _addcarry_u64(carry, a, b, &r);
    out = r;
    return carry;
#else
    const u128 s = static_cast<u128>(a) + b + carry;
    out = static_cast<u64>(s);
    return static_cast<unsigned char>(s >> 64);
#endif
}

template <int N> struct fe { u64 v[N]; };

template <int N> inline void cmov(fe<N>& r, const fe<N>& a, u64 mask) noexcept {
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i)
        r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

// out := entry index - 1 of a table of count entries of W words (zero for index 0), reading every
// entry: the index never chooses an address. Two words at a time, which the compiler keeps in vector
// registers.
template <int W> inline void lookup(u64* out, const u64* table, int count, u64 index) noexcept {
    // Loads and stores go through memcpy: entries are only 8-byte aligned, and compilers differ on
    // whether an alignment attribute may lower a vector type's own.
    using pair = u64 __attribute__((vector_size(16)));
    pair acc[W / 2 + 1] = {};
    [[maybe_unused]] u64 last = 0;
    for (int j = 0; j < count; ++j) {
        // index ^ (j + 1) is zero exactly at the wanted entry.
        const u64 d = index ^ static_cast<u64>(j + 1);
        const u64 m = ((d | (0 - d)) >> 63) - 1;
        const pair mv = {m, m};
        const u64* entry = table + static_cast<std::ptrdiff_t>(j) * W;
#pragma GCC unroll 18
        for (int w = 0; w < W / 2; ++w) {
            pair v;
            __builtin_memcpy(&v, entry + 2 * w, sizeof v);
            acc[w] |= v & mv;
        }
        if constexpr (W % 2 != 0)
            last |= entry[W - 1] & m;
    }
#pragma GCC unroll 18
    for (int w = 0; w < W / 2; ++w)
        __builtin_memcpy(out + 2 * w, &acc[w], sizeof acc[w]);
    if constexpr (W % 2 != 0)
        out[W - 1] = last;
}

// All-ones when a is zero.
template <int N> inline u64 is_zero_mask(const fe<N>& a) noexcept {
    u64 acc = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i)
        acc |= a.v[i];
    // acc | -acc has its top bit set exactly when acc is non-zero.
    return ((acc | (0 - acc)) >> 63) - 1;
}

template <int N> inline u64 equal_mask(const fe<N>& a, const fe<N>& b) noexcept {
    u64 acc = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i)
        acc |= a.v[i] ^ b.v[i];
    return ((acc | (0 - acc)) >> 63) - 1;
}

// r := a - b over N limbs; returns the borrow (0 or 1). The carry-flag intrinsics keep the chain in
// one adc/sbb sequence, which the 128-bit form does not reliably give.
template <int N> KREL_ECC_FAST_INLINE u64 sub_n(u64* r, const u64* a, const u64* b) noexcept {
#if defined(__x86_64__)
    unsigned char borrow = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
        unsigned long long out;
        borrow = _subborrow_u64(borrow, a[i], b[i], &out);
        r[i] = out;
    }
    return borrow;
#else
    u64 borrow = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    return borrow;
#endif
}

template <int N> KREL_ECC_FAST_INLINE u64 add_n(u64* r, const u64* a, const u64* b) noexcept {
#if defined(__x86_64__)
    unsigned char carry = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
        unsigned long long out;
        carry = _addcarry_u64(carry, a[i], b[i], &out);
        r[i] = out;
    }
    return carry;
#else
    u64 carry = 0;
#pragma GCC unroll 9
    for (int i = 0; i < N; ++i) {
        const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    return carry;
#endif
}

// Arithmetic modulo an odd m < 2^(64N) on residues kept below m, in Montgomery form (a·R mod m with
// R = 2^(64N)) wherever the caller converts them.
// Constants, when given, is a type with `static constexpr fe<N> m` and `static constexpr u64 m_inv`
// for a fixed modulus, so that the compiler folds the modulus limbs (the special forms of the NIST
// primes turn most reduction products into shifts and additions).
template <int N, class Constants = void> struct mont_field {
    fe<N> m;
    u64 m_inv = 0; // -m^-1 mod 2^64

    static constexpr bool fixed = !std::is_void_v<Constants>;
    KREL_ECC_FAST_INLINE const fe<N>& mod() const noexcept {
        if constexpr (fixed)
            return Constants::m;
        else
            return m;
    }
    KREL_ECC_FAST_INLINE u64 mod_inv() const noexcept {
        if constexpr (fixed)
            return Constants::m_inv;
        else
            return m_inv;
    }
    fe<N> one; // R mod m
    fe<N> r2;  // R^2 mod m

    // CIOS multiplication: r := a·b·R^-1 mod m. The running sum stays below 2m, so one masked
    // subtraction finishes it.
    static constexpr bool p256_shape = [] {
        if constexpr (fixed)
            return requires {
                Constants::p256_shape;
            };
        else
            return false;
    }();

    // Constants with `adx_kernel` take the assembly multiplication and squaring of
    // krel_ecc_fast_p256.h; only objects built after p256_kernel_available() said yes use them.
    static constexpr bool adx_kernel = [] {
        if constexpr (fixed)
            return requires {
                Constants::adx_kernel;
            };
        else
            return false;
    }();

    // CIOS multiplication: r := a·b·R^-1 mod m. Each row adds a·b_i (low halves in one carry chain,
    // high halves in a second), then one reduction step; the running sum stays below 2m, so one masked
    // subtraction finishes it.
    KREL_ECC_FAST_INLINE void mul(fe<N>& r, const fe<N>& a, const fe<N>& b) const noexcept {
#if defined(__x86_64__)
        if constexpr (adx_kernel) {
            krel_p256_mul_mont_adx(r.v, a.v, b.v);
            return;
        }
#endif
        u64 t[N + 2] = {};
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            u64 lo[N], hi[N];
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j) {
                const u128 p = static_cast<u128>(a.v[j]) * b.v[i];
                lo[j] = static_cast<u64>(p);
                hi[j] = static_cast<u64>(p >> 64);
            }
            unsigned char c = 0;
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j)
                c = adc(c, t[j], lo[j], t[j]);
            c = adc(c, t[N], 0, t[N]);
            t[N + 1] = c;
            c = 0;
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j)
                c = adc(c, t[j + 1], hi[j], t[j + 1]);
            t[N + 1] += c;
            reduce_step(t);
        }
        finish(r, t, t[N]);
    }

    // t[0..N+1] := (t + q·m) / 2^64 with q chosen to clear the lowest word.
    KREL_ECC_FAST_INLINE void reduce_step(u64* t) const noexcept {
        if constexpr (p256_shape) {
            // m = 2^256 - 2^224 + 2^192 + 2^96 - 1 and q = t0: the two lowest words of q·m add q·2^96
            // and clear t0, the third is zero, the fourth is one product.
            const u64 q = t[0];
            const u128 p3 = static_cast<u128>(q) * Constants::m.v[3];
            unsigned char c = adc(0, t[1], q << 32, t[0]);
            c = adc(c, t[2], q >> 32, t[1]);
            c = adc(c, t[3], static_cast<u64>(p3), t[2]);
            c = adc(c, t[4], static_cast<u64>(p3 >> 64), t[3]);
            t[4] = t[5] + c;
        } else {
            const u64 q = t[0] * mod_inv();
            u64 lo[N], hi[N];
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j) {
                const u128 p = static_cast<u128>(q) * mod().v[j];
                lo[j] = static_cast<u64>(p);
                hi[j] = static_cast<u64>(p >> 64);
            }
            unsigned char c = 0;
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j)
                c = adc(c, t[j], lo[j], t[j]);
            c = adc(c, t[N], 0, t[N]);
            const u64 top = t[N + 1] + c;
            c = 0;
#pragma GCC unroll 9
            for (int j = 0; j < N; ++j)
                c = adc(c, t[j + 1], hi[j], t[j]);
            t[N] = top + c;
        }
    }

    // r := t or t - m, t below 2m with `above` its bit 64N.
    KREL_ECC_FAST_INLINE void finish(fe<N>& r, const u64* t, u64 above) const noexcept {
        fe<N> d;
        const u64 borrow = sub_n<N>(d.v, t, mod().v);
        // t >= m when the limb above is set or the subtraction did not borrow.
        const u64 use_d = mask_of((above | (borrow ^ 1)) & 1);
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i)
            r.v[i] = (t[i] & ~use_d) | (d.v[i] & use_d);
    }

    // Squaring: each cross product once, doubled, then the diagonal; then word-by-word Montgomery
    // reduction of the double-width value, whose carries run into the next word's reduction.
    KREL_ECC_FAST_INLINE void sqr(fe<N>& r, const fe<N>& a) const noexcept {
#if defined(__x86_64__)
        if constexpr (adx_kernel) {
            krel_p256_sqr_mont_adx(r.v, a.v);
            return;
        }
#endif
        u64 t[2 * N] = {};
#pragma GCC unroll 9
        for (int i = 0; i < N - 1; ++i) {
            u64 c = 0;
#pragma GCC unroll 9
            for (int j = i + 1; j < N; ++j) {
                const u128 s = static_cast<u128>(a.v[i]) * a.v[j] + t[i + j] + c;
                t[i + j] = static_cast<u64>(s);
                c = static_cast<u64>(s >> 64);
            }
            t[i + N] = c;
        }
        // The cross sum is below 2^(128N - 1), so doubling it fits.
        u64 high = 0;
#pragma GCC unroll 18
        for (int i = 0; i < 2 * N; ++i) {
            const u64 next = t[i] >> 63;
            t[i] = (t[i] << 1) | high;
            high = next;
        }
        u64 c = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            const u128 sq = static_cast<u128>(a.v[i]) * a.v[i];
            u128 s = static_cast<u128>(t[2 * i]) + static_cast<u64>(sq) + c;
            t[2 * i] = static_cast<u64>(s);
            s = static_cast<u128>(t[2 * i + 1]) + static_cast<u64>(sq >> 64) + static_cast<u64>(s >> 64);
            t[2 * i + 1] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        u64 top = 0;
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i) {
            if constexpr (p256_shape) {
                const u64 q = t[i];
                const u128 p3 = static_cast<u128>(q) * Constants::m.v[3];
                unsigned char c3 = adc(0, t[i + 1], q << 32, t[i + 1]);
                c3 = adc(c3, t[i + 2], q >> 32, t[i + 2]);
                c3 = adc(c3, t[i + 3], static_cast<u64>(p3), t[i + 3]);
                const u128 s = static_cast<u128>(t[i + 4]) + static_cast<u64>(p3 >> 64) + c3 + top;
                t[i + 4] = static_cast<u64>(s);
                top = static_cast<u64>(s >> 64);
                continue;
            }
            const u64 q = t[i] * mod_inv();
            u128 s = static_cast<u128>(q) * mod().v[0] + t[i];
            u64 carry = static_cast<u64>(s >> 64);
#pragma GCC unroll 9
            for (int j = 1; j < N; ++j) {
                s = static_cast<u128>(q) * mod().v[j] + t[i + j] + carry;
                t[i + j] = static_cast<u64>(s);
                carry = static_cast<u64>(s >> 64);
            }
            s = static_cast<u128>(t[i + N]) + carry + top;
            t[i + N] = static_cast<u64>(s);
            top = static_cast<u64>(s >> 64);
        }
        finish(r, t + N, top);
    }

    KREL_ECC_FAST_INLINE void add(fe<N>& r, const fe<N>& a, const fe<N>& b) const noexcept {
#if defined(__x86_64__)
        if constexpr (adx_kernel) {
            // The sum, then the sum less p kept by CMOV unless that borrows past the sum's carry.
            u64 s0 = a.v[0], s1 = a.v[1], s2 = a.v[2], s3 = a.v[3], c = 0, d0, d1, d2, d3;
            const u64 p1 = Constants::m.v[1], p3 = Constants::m.v[3];
            asm("addq %[b0], %[s0]\n\t"
                "adcq %[b1], %[s1]\n\t"
                "adcq %[b2], %[s2]\n\t"
                "adcq %[b3], %[s3]\n\t"
                "sbbq %[c], %[c]\n\t"
                "movq %[s0], %[d0]\n\t"
                "movq %[s1], %[d1]\n\t"
                "movq %[s2], %[d2]\n\t"
                "movq %[s3], %[d3]\n\t"
                "subq $-1, %[d0]\n\t"
                "sbbq %[p1], %[d1]\n\t"
                "sbbq $0, %[d2]\n\t"
                "sbbq %[p3], %[d3]\n\t"
                "sbbq $0, %[c]\n\t"
                "cmovcq %[s0], %[d0]\n\t"
                "cmovcq %[s1], %[d1]\n\t"
                "cmovcq %[s2], %[d2]\n\t"
                "cmovcq %[s3], %[d3]"
                : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [c] "+&r"(c),
                  [d0] "=&r"(d0), [d1] "=&r"(d1), [d2] "=&r"(d2), [d3] "=&r"(d3)
                : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [p1] "rm"(p1),
                  [p3] "rm"(p3)
                : "cc");
            r.v[0] = d0;
            r.v[1] = d1;
            r.v[2] = d2;
            r.v[3] = d3;
            return;
        }
#endif
        fe<N> s, d;
        const u64 carry = add_n<N>(s.v, a.v, b.v);
        const u64 borrow = sub_n<N>(d.v, s.v, mod().v);
        const u64 use_d = mask_of((carry | (borrow ^ 1)) & 1);
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i)
            r.v[i] = (s.v[i] & ~use_d) | (d.v[i] & use_d);
    }

    KREL_ECC_FAST_INLINE void sub(fe<N>& r, const fe<N>& a, const fe<N>& b) const noexcept {
#if defined(__x86_64__)
        if constexpr (adx_kernel) {
            // The difference, plus p masked by its borrow: p's limbs are the mask, its top half, zero
            // and the mask and p3.
            u64 d0 = a.v[0], d1 = a.v[1], d2 = a.v[2], d3 = a.v[3], c = 0, t1, t3;
            const u64 p3 = Constants::m.v[3];
            asm("subq %[b0], %[d0]\n\t"
                "sbbq %[b1], %[d1]\n\t"
                "sbbq %[b2], %[d2]\n\t"
                "sbbq %[b3], %[d3]\n\t"
                "sbbq %[c], %[c]\n\t"
                "movq %[c], %[t1]\n\t"
                "shrq $32, %[t1]\n\t"
                "movq %[c], %[t3]\n\t"
                "andq %[p3], %[t3]\n\t"
                "addq %[c], %[d0]\n\t"
                "adcq %[t1], %[d1]\n\t"
                "adcq $0, %[d2]\n\t"
                "adcq %[t3], %[d3]"
                : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [c] "+&r"(c),
                  [t1] "=&r"(t1), [t3] "=&r"(t3)
                : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3]), [p3] "rm"(p3)
                : "cc");
            r.v[0] = d0;
            r.v[1] = d1;
            r.v[2] = d2;
            r.v[3] = d3;
            return;
        }
#endif
        fe<N> d, mm;
        const u64 borrow = sub_n<N>(d.v, a.v, b.v);
        const u64 mask = mask_of(borrow);
#pragma GCC unroll 9
        for (int i = 0; i < N; ++i)
            mm.v[i] = mod().v[i] & mask;
        add_n<N>(r.v, d.v, mm.v);
    }

    void neg(fe<N>& r, const fe<N>& a) const noexcept {
        fe<N> zero{};
        sub(r, zero, a);
    }

    // r := -a where the mask is set, a elsewhere.
    void cond_neg(fe<N>& r, const fe<N>& a, u64 mask) const noexcept {
        fe<N> n;
        neg(n, a);
        r = a;
        cmov(r, n, mask);
    }

    void to_mont(fe<N>& r, const fe<N>& a) const noexcept {
        mul(r, a, r2);
    }
    void from_mont(fe<N>& r, const fe<N>& a) const noexcept {
        fe<N> plain_one{};
        plain_one.v[0] = 1;
        mul(r, a, plain_one);
    }

    // r := a^-1 for a prime m (0 stays 0), in Montgomery form: safegcd, whose steps depend only on m's
    // bit length; the secp256r1 prime takes its addition chain.
    void inv(fe<N>& r, const fe<N>& a) const noexcept {
        if constexpr (p256_shape) {
            inv_p256(r, a);
            return;
        }
        fe<N> t;
        from_mont(t, a);
        inverse_constant_time(t, t, mod());
        to_mont(r, t);
    }

    // a^(p-2) for the secp256r1 prime by an addition chain of 255 squarings and 12 multiplications.
    // p - 2 from the top bit: 32 ones, 31 zeros, a one, 96 zeros, 32 ones, 62 ones, a zero, a one.
    void inv_p256(fe<N>& r, const fe<N>& a) const noexcept {
        auto sqr_n = [this](fe<N>& x, int n) {
            for (int i = 0; i < n; ++i)
                sqr(x, x);
        };
        fe<N> x2, x3, x6, x12, x15, x30, x32, t;
        sqr(x2, a);
        mul(x2, x2, a); // 2^2 - 1
        sqr(x3, x2);
        mul(x3, x3, a); // 2^3 - 1
        x6 = x3;
        sqr_n(x6, 3);
        mul(x6, x6, x3);
        x12 = x6;
        sqr_n(x12, 6);
        mul(x12, x12, x6);
        x15 = x12;
        sqr_n(x15, 3);
        mul(x15, x15, x3);
        x30 = x15;
        sqr_n(x30, 15);
        mul(x30, x30, x15);
        x32 = x30;
        sqr_n(x32, 2);
        mul(x32, x32, x2);
        t = x32;
        sqr_n(t, 32);
        mul(t, t, a); // bits 255..192
        sqr_n(t, 128);
        mul(t, t, x32); // through bit 64
        sqr_n(t, 32);
        mul(t, t, x32);
        sqr_n(t, 30);
        mul(t, t, x30);
        sqr_n(t, 2);
        mul(r, t, a);
        for (fe<N>* w : {&x2, &x3, &x6, &x12, &x15, &x30, &x32, &t})
            for (auto& v : w->v)
                reinterpret_cast<volatile u64&>(v) = 0;
    }

    // r := a^-1 in Montgomery form by inverse_variable_time: for public values only.
    void inv_variable_time(fe<N>& r, const fe<N>& a) const noexcept;
};

// r := a^-1 mod m for an odd m and a < m, plain (not Montgomery) residues; 0 stays 0. Binary extended
// Euclid: the running time and the branches follow a, so it serves only public values (a random
// factor hides a secret from the clock but not from a trace of its branches).
//
// Each run of zero bits leaves u or v in one shift, and its coefficient is divided by 2^t mod m in one
// step: x + q·m with q = x·(-m^-1) mod 2^t is a multiple of 2^t, and below 2^t·m for x < m, so the
// quotient is again below m.
template <int N> void inverse_variable_time(fe<N>& r, const fe<N>& a, const fe<N>& m) noexcept {
    fe<N> u = a, v = m, x1{}, x2{};
    x1.v[0] = 1;
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - m.v[0] * inv;
    const u64 minus_m_inv = 0 - inv;
    // x := x / 2^t mod m for x < m, 0 < t < 64.
    auto divide = [&](fe<N>& x, int t) {
        const u64 q = (x.v[0] * minus_m_inv) & ((u64{1} << t) - 1);
        u64 wide[N + 1];
        u64 carry = 0;
        for (int i = 0; i < N; ++i) {
            const u128 s = static_cast<u128>(q) * m.v[i] + x.v[i] + carry;
            wide[i] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
        wide[N] = carry;
        for (int i = 0; i < N; ++i)
            x.v[i] = (wide[i] >> t) | (wide[i + 1] << (64 - t));
    };
    // Strips the trailing zero bits of y (non-zero), dividing its coefficient x alike.
    auto strip = [&](fe<N>& y, fe<N>& x) {
        while ((y.v[0] & 1) == 0) {
            const int t = y.v[0] == 0 ? 63 : std::min(63, __builtin_ctzll(y.v[0]));
            for (int i = 0; i < N - 1; ++i)
                y.v[i] = (y.v[i] >> t) | (y.v[i + 1] << (64 - t));
            y.v[N - 1] >>= t;
            divide(x, t);
        }
    };
    // x := x - y mod m for x, y < m.
    auto sub_mod = [&](fe<N>& x, const fe<N>& y) {
        if (sub_n<N>(x.v, x.v, y.v))
            add_n<N>(x.v, x.v, m.v);
    };
    // x1·a = u and x2·a = v (mod m) throughout, u and v odd between the steps; u reaches 0 with
    // v = gcd(a, m) = 1.
    while (is_zero_mask(u) == 0) {
        strip(u, x1);
        fe<N> d;
        if (sub_n<N>(d.v, u.v, v.v) == 0) {
            u = d;
            sub_mod(x1, x2);
        } else {
            sub_n<N>(v.v, v.v, u.v);
            sub_mod(x2, x1);
            strip(v, x2);
        }
    }
    r = x2;
}

// r := a^-1 mod m for an odd m and a < m, plain residues; 0 stays 0. Bernstein and Yang's safegcd
// ("Fast constant-time gcd computation and modular inversion", 2019) in the form of libsecp256k1's
// modinv64: batches of 59 division steps on the low bits alone, each batch's 2x2 matrix then applied
// to f, g and to the coefficients d, e in signed 62-bit limbs. Every step is masks and shifts, and the
// number of batches follows only m's bit length: the bound of the paper's theorem 11.2 on the steps
// that take g to zero.
template <int N> void inverse_constant_time(fe<N>& r, const fe<N>& a, const fe<N>& m) noexcept {
    constexpr int L = 64 * N / 62 + 1; // signed limbs: two bits of headroom over 2m and a sign
    using i64 = std::int64_t;
    using i128 = __int128;
    constexpr u64 M62 = ~u64{0} >> 2;
    struct s62 {
        i64 v[L];
    };
    auto to_s62 = [](s62& out, const fe<N>& x) {
        for (int i = 0; i < L; ++i) {
            const int bit = 62 * i, limb = bit / 64, shift = bit % 64;
            u64 w = limb < N ? x.v[limb] >> shift : 0;
            if (shift > 2 && limb + 1 < N)
                w |= x.v[limb + 1] << (64 - shift);
            out.v[i] = static_cast<i64>(w & M62);
        }
    };
    int bits = 0;
    for (int i = N - 1; i >= 0 && bits == 0; --i)
        if (m.v[i] != 0)
            bits = 64 * i + 64 - __builtin_clzll(m.v[i]);
    const int steps = bits < 46 ? (49 * bits + 80) / 17 : (49 * bits + 57) / 17;
    const int batches = (steps + 58) / 59;
    u64 inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - m.v[0] * inv;
    const u64 m_inv62 = inv & M62;

    s62 md{}, d{}, e{}, f, g;
    to_s62(md, m);
    e.v[0] = 1;
    f = md;
    to_s62(g, a);
    i64 zeta = -1; // -(delta + 1/2)
    for (int batch = 0; batch < batches; ++batch) {
        // 59 division steps on the low words, the matrix scaled by 2^62 (it starts at 2^3).
        u64 u = 8, v = 0, q = 0, rr = 8, fl = static_cast<u64>(f.v[0]), gl = static_cast<u64>(g.v[0]);
        for (int i = 3; i < 62; ++i) {
            u64 mask1 = static_cast<u64>(zeta >> 63);
            const u64 mask2 = 0 - (gl & 1);
            const u64 x = (fl ^ mask1) - mask1;
            const u64 y = (u ^ mask1) - mask1;
            const u64 z = (v ^ mask1) - mask1;
            gl += x & mask2;
            q += y & mask2;
            rr += z & mask2;
            mask1 &= mask2;
            zeta = (zeta ^ static_cast<i64>(mask1)) - 1;
            fl += gl & mask1;
            u += q & mask1;
            v += rr & mask1;
            gl >>= 1;
            u <<= 1;
            v <<= 1;
        }
        const i64 tu = static_cast<i64>(u), tv = static_cast<i64>(v), tq = static_cast<i64>(q),
                  tr = static_cast<i64>(rr);

        // [d, e] := t·[d, e] / 2^62 mod m, kept in (-2m, m): add the multiples of m that clear the
        // low 62 bits, and the sign corrections that keep the range.
        {
            const i64 sd = d.v[L - 1] >> 63, se = e.v[L - 1] >> 63;
            i64 cm_d = (tu & sd) + (tv & se);
            i64 cm_e = (tq & sd) + (tr & se);
            i128 cd = static_cast<i128>(tu) * d.v[0] + static_cast<i128>(tv) * e.v[0];
            i128 ce = static_cast<i128>(tq) * d.v[0] + static_cast<i128>(tr) * e.v[0];
            cm_d -= static_cast<i64>((m_inv62 * static_cast<u64>(cd) + static_cast<u64>(cm_d)) & M62);
            cm_e -= static_cast<i64>((m_inv62 * static_cast<u64>(ce) + static_cast<u64>(cm_e)) & M62);
            cd += static_cast<i128>(md.v[0]) * cm_d;
            ce += static_cast<i128>(md.v[0]) * cm_e;
            cd >>= 62;
            ce >>= 62;
            for (int i = 1; i < L; ++i) {
                cd += static_cast<i128>(tu) * d.v[i] + static_cast<i128>(tv) * e.v[i];
                ce += static_cast<i128>(tq) * d.v[i] + static_cast<i128>(tr) * e.v[i];
                cd += static_cast<i128>(md.v[i]) * cm_d;
                ce += static_cast<i128>(md.v[i]) * cm_e;
                d.v[i - 1] = static_cast<i64>(static_cast<u64>(cd) & M62);
                e.v[i - 1] = static_cast<i64>(static_cast<u64>(ce) & M62);
                cd >>= 62;
                ce >>= 62;
            }
            d.v[L - 1] = static_cast<i64>(cd);
            e.v[L - 1] = static_cast<i64>(ce);
        }
        // [f, g] := t·[f, g] / 2^62, exact.
        {
            i128 cf = static_cast<i128>(tu) * f.v[0] + static_cast<i128>(tv) * g.v[0];
            i128 cg = static_cast<i128>(tq) * f.v[0] + static_cast<i128>(tr) * g.v[0];
            cf >>= 62;
            cg >>= 62;
            for (int i = 1; i < L; ++i) {
                cf += static_cast<i128>(tu) * f.v[i] + static_cast<i128>(tv) * g.v[i];
                cg += static_cast<i128>(tq) * f.v[i] + static_cast<i128>(tr) * g.v[i];
                f.v[i - 1] = static_cast<i64>(static_cast<u64>(cf) & M62);
                g.v[i - 1] = static_cast<i64>(static_cast<u64>(cg) & M62);
                cf >>= 62;
                cg >>= 62;
            }
            f.v[L - 1] = static_cast<i64>(cf);
            g.v[L - 1] = static_cast<i64>(cg);
        }
    }
    // g is zero and f = ±gcd = ±1 (0 for a = 0, whose d stays 0), d = ±a^-1 in (-2m, m): add m if d is
    // negative, negate by f's sign, add m again if negative.
    auto carry = [&](s62& x) {
        for (int i = 0; i < L - 1; ++i) {
            x.v[i + 1] += x.v[i] >> 62;
            x.v[i] = static_cast<i64>(static_cast<u64>(x.v[i]) & M62);
        }
    };
    auto add_m_if_negative = [&](s62& x) {
        const i64 neg = x.v[L - 1] >> 63;
        for (int i = 0; i < L; ++i)
            x.v[i] += md.v[i] & neg;
        carry(x);
    };
    add_m_if_negative(d);
    const i64 negate = f.v[L - 1] >> 63;
    for (int i = 0; i < L; ++i)
        d.v[i] = (d.v[i] ^ negate) - negate;
    carry(d);
    add_m_if_negative(d);
    for (int i = 0; i < N; ++i) {
        // 64·i mod 62 is even, so two limbs always hold the 64 bits.
        const int bit = 64 * i, limb = bit / 62, shift = bit % 62;
        u64 w = static_cast<u64>(d.v[limb]) >> shift;
        if (limb + 1 < L)
            w |= static_cast<u64>(d.v[limb + 1]) << (62 - shift);
        r.v[i] = w;
    }
    auto* wipe_d = reinterpret_cast<volatile i64*>(&d);
    auto* wipe_e = reinterpret_cast<volatile i64*>(&e);
    auto* wipe_f = reinterpret_cast<volatile i64*>(&f);
    auto* wipe_g = reinterpret_cast<volatile i64*>(&g);
    for (int i = 0; i < L; ++i) {
        wipe_d[i] = 0;
        wipe_e[i] = 0;
        wipe_f[i] = 0;
        wipe_g[i] = 0;
    }
}

template <int N, class Constants>
void mont_field<N, Constants>::inv_variable_time(fe<N>& r, const fe<N>& a) const noexcept {
    fe<N> t;
    from_mont(t, a);
    inverse_variable_time(t, t, mod());
    to_mont(r, t);
}

// Jacobian coordinates: x = X/Z^2, y = Y/Z^3, and Z = 0 exactly for the point at infinity.
template <int N> struct jacobian { fe<N> x, y, z; };

// An affine point in Montgomery form, as held in the precomputed tables.
template <int N> struct affine { fe<N> x, y; };

enum class a_kind { zero, minus_three, general };

template <int N, class Constants = void> struct curve_arith {
    mont_field<N, Constants> f;
    fe<N> a; // Montgomery form
    fe<N> b;
    a_kind kind = a_kind::general;

    // Doubling has no exceptional input: Z3 = 2·Y·Z is 0 for infinity and for a point with y = 0,
    // and those double to infinity.
    void dbl(jacobian<N>& r, const jacobian<N>& p) const noexcept {
        if (kind == a_kind::minus_three) {
            // dbl-2001-b
            fe<N> delta, gamma, beta, alpha, t1, t2;
            f.sqr(delta, p.z);
            f.sqr(gamma, p.y);
            f.mul(beta, p.x, gamma);
            f.sub(t1, p.x, delta);
            f.add(t2, p.x, delta);
            f.mul(alpha, t1, t2);
            f.add(t1, alpha, alpha);
            f.add(alpha, t1, alpha);
            // Z3 = (Y + Z)^2 - gamma - delta, before Y and Z are overwritten (r may alias p).
            f.add(t1, p.y, p.z);
            f.sqr(t1, t1);
            f.sub(t1, t1, gamma);
            f.sub(r.z, t1, delta);
            f.add(beta, beta, beta);
            f.add(beta, beta, beta); // 4·beta
            f.sqr(t1, alpha);
            f.add(t2, beta, beta);
            f.sub(r.x, t1, t2);
            f.sub(t1, beta, r.x);
            f.mul(t1, alpha, t1);
            f.sqr(gamma, gamma);
            f.add(gamma, gamma, gamma);
            f.add(gamma, gamma, gamma);
            f.add(gamma, gamma, gamma); // 8·gamma^2
            f.sub(r.y, t1, gamma);
            return;
        }
        // dbl-2007-bl
        fe<N> xx, yy, yyyy, zz, s, m, t;
        f.sqr(xx, p.x);
        f.sqr(yy, p.y);
        f.sqr(yyyy, yy);
        f.sqr(zz, p.z);
        f.add(s, p.x, yy);
        f.sqr(s, s);
        f.sub(s, s, xx);
        f.sub(s, s, yyyy);
        f.add(s, s, s);
        f.add(m, xx, xx);
        f.add(m, m, xx);
        if (kind == a_kind::general) {
            f.sqr(t, zz);
            f.mul(t, t, a);
            f.add(m, m, t);
        }
        f.add(t, p.y, p.z);
        f.sqr(t, t);
        f.sub(t, t, yy);
        f.sub(r.z, t, zz);
        f.sqr(t, m);
        f.sub(t, t, s);
        f.sub(r.x, t, s);
        f.sub(t, s, r.x);
        f.mul(t, m, t);
        f.add(yyyy, yyyy, yyyy);
        f.add(yyyy, yyyy, yyyy);
        f.add(yyyy, yyyy, yyyy);
        f.sub(r.y, t, yyyy);
    }

    // r := p + q for any two points: infinity on either side, p = q (the doubling is computed every
    // time and selected by mask) and p = -q (the formula gives Z3 = 0) included. Without
    // may_be_equal the doubling is left out: for callers that have shown p = q cannot occur.
    template <bool may_be_equal = true>
    void add(jacobian<N>& r, const jacobian<N>& p, const jacobian<N>& q) const noexcept {
        fe<N> z1z1, z2z2, u1, u2, s1, s2, h, rr, hh, hhh, v, t;
        f.sqr(z1z1, p.z);
        f.sqr(z2z2, q.z);
        f.mul(u1, p.x, z2z2);
        f.mul(u2, q.x, z1z1);
        f.mul(s1, p.y, q.z);
        f.mul(s1, s1, z2z2);
        f.mul(s2, q.y, p.z);
        f.mul(s2, s2, z1z1);
        f.sub(h, u2, u1);
        f.sub(rr, s2, s1);
        jacobian<N> sum;
        f.sqr(hh, h);
        f.mul(hhh, hh, h);
        f.mul(v, u1, hh);
        f.sqr(t, rr);
        f.sub(t, t, hhh);
        f.sub(t, t, v);
        f.sub(sum.x, t, v);
        f.sub(t, v, sum.x);
        f.mul(t, rr, t);
        f.mul(s1, s1, hhh);
        f.sub(sum.y, t, s1);
        f.mul(t, p.z, q.z);
        f.mul(sum.z, t, h);

        const u64 p_inf = is_zero_mask(p.z);
        const u64 q_inf = is_zero_mask(q.z);
        if constexpr (may_be_equal) {
            const u64 same = is_zero_mask(h) & is_zero_mask(rr) & ~p_inf & ~q_inf;
            jacobian<N> twice;
            dbl(twice, p);
            select(sum, twice, same);
        }
        select(sum, p, q_inf);
        select(sum, q, p_inf);
        r = sum;
    }

    // r := p + q for q affine (Z = 1), with q_inf the mask of "q is infinity"; the same cases as add.
    template <bool may_be_equal = true>
    void add_affine(jacobian<N>& r, const jacobian<N>& p, const affine<N>& q, u64 q_inf) const noexcept {
        fe<N> z1z1, u2, s2, h, rr, hh, hhh, v, t;
        f.sqr(z1z1, p.z);
        f.mul(u2, q.x, z1z1);
        f.mul(s2, q.y, p.z);
        f.mul(s2, s2, z1z1);
        f.sub(h, u2, p.x);
        f.sub(rr, s2, p.y);
        jacobian<N> sum;
        f.sqr(hh, h);
        f.mul(hhh, hh, h);
        f.mul(v, p.x, hh);
        f.sqr(t, rr);
        f.sub(t, t, hhh);
        f.sub(t, t, v);
        f.sub(sum.x, t, v);
        f.sub(t, v, sum.x);
        f.mul(t, rr, t);
        f.mul(hhh, p.y, hhh);
        f.sub(sum.y, t, hhh);
        f.mul(sum.z, p.z, h);

        const u64 p_inf = is_zero_mask(p.z);
        if constexpr (may_be_equal) {
            const u64 same = is_zero_mask(h) & is_zero_mask(rr) & ~p_inf & ~q_inf;
            jacobian<N> twice;
            dbl(twice, p);
            select(sum, twice, same);
        }
        select(sum, p, q_inf);
        jacobian<N> lifted{q.x, q.y, f.one};
        select(sum, lifted, p_inf & ~q_inf);
        // Both at infinity: p's Z = 0 is already in place.
        r = sum;
    }

    static void select(jacobian<N>& r, const jacobian<N>& a, u64 mask) noexcept {
        cmov(r.x, a.x, mask);
        cmov(r.y, a.y, mask);
        cmov(r.z, a.z, mask);
    }

    // y^2 = x^3 + a·x + b for Montgomery-form x and y.
    bool on_curve(const fe<N>& x, const fe<N>& y) const noexcept {
        fe<N> lhs, rhs, t;
        f.sqr(lhs, y);
        f.sqr(rhs, x);
        f.add(rhs, rhs, a);
        f.mul(rhs, rhs, x);
        f.add(rhs, rhs, b);
        (void)t;
        return equal_mask(lhs, rhs) != 0;
    }
};

} // namespace krel::public_key_cryptography::ecc::fast::detail
