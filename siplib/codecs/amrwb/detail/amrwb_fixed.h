#pragma once

// The 16/32-bit integer arithmetic the AMR-WB decoder is defined in. Saturating operations clip to the
// type's range; the plain accumulations ("wrap_*", "acc") wrap modulo 2^32 as the reference arithmetic
// does on two's-complement machines, so they are spelt with unsigned arithmetic to stay defined.
// Every rounding, mask and shift limit below is part of the bit-exact result; none is an accident to tidy.

#include <cstdint>

#include "codecs/amrwb/detail/amrwb_tables.h"

namespace Codecs::AmrwbDetail {

using i16 = std::int16_t;
using i32 = std::int32_t;

inline constexpr i16 max16 = 32767;
inline constexpr i16 min16 = -32768;
inline constexpr i32 max32 = 0x7fffffff;
inline constexpr i32 min32 = static_cast<i32>(0x80000000u);

inline i32 wrap_add(i32 a, i32 b) { return static_cast<i32>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)); }
inline i32 wrap_sub(i32 a, i32 b) { return static_cast<i32>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b)); }
inline i32 wrap_neg(i32 a) { return static_cast<i32>(0u - static_cast<std::uint32_t>(a)); }
// a + x * y without saturation.
inline i32 acc(i32 a, i16 x, i16 y) { return wrap_add(a, static_cast<i32>(x) * y); }

inline i16 sat16(i32 v) {
    if ((v >> 15) != (v >> 31))
        v = (v >> 31) ^ max16;
    return static_cast<i16>(v);
}
inline i16 add16(i16 a, i16 b) { return sat16(static_cast<i32>(a) + b); }
inline i16 sub16(i16 a, i16 b) { return sat16(static_cast<i32>(a) - b); }
inline i16 mult16(i16 a, i16 b) { return sat16((static_cast<i32>(a) * b) >> 15); }
inline i16 mult16_r(i16 a, i16 b) { return sat16((static_cast<i32>(a) * b + 0x4000) >> 15); }
inline i16 negate16(i16 a) { return a == min16 ? max16 : static_cast<i16>(-a); }

// Left shift with saturation; a negative count shifts right by its magnitude modulo 16.
inline i16 shl16(i16 v, i16 n) {
    if (n < 0)
        return static_cast<i16>(v >> ((-n) & 0xf));
    n &= 0xf;
    const i16 out = static_cast<i16>(v << n);
    if ((out >> n) != v)
        return static_cast<i16>((v >> 15) ^ max16);
    return out;
}
// Left shift with saturation; a negative count shifts right by its magnitude modulo 16.
inline i32 shl32(i32 v, i16 n) {
    if (n > 0) {
        const i32 out = static_cast<i32>(static_cast<std::uint32_t>(v) << n);
        if ((out >> n) != v)
            return (v >> 31) ^ max32;
        return out;
    }
    return v >> ((-n) & 0xf);
}
inline i32 shr32(i32 v, i16 n) {
    if (n >= 0)
        return v >> (n & 0x1f);
    n = static_cast<i16>((-n) & 0x1f);
    const i32 out = static_cast<i32>(static_cast<std::uint32_t>(v) << n);
    if ((out >> n) != v)
        return (v >> 31) ^ max32;
    return out;
}

inline i32 add32(i32 a, i32 b) {
    const i32 out = wrap_add(a, b);
    if (((a ^ b) & min32) == 0 && ((out ^ a) & min32) != 0)
        return (a >> 31) ^ max32;
    return out;
}
inline i32 sub32(i32 a, i32 b) {
    const i32 out = wrap_sub(a, b);
    if (((a ^ b) & min32) != 0 && ((out ^ a) & min32) != 0)
        return (a >> 31) ^ max32;
    return out;
}
// 2 x a x b, saturated.
inline i32 mul32(i16 a, i16 b) {
    const i32 p = static_cast<i32>(a) * b;
    return p != 0x40000000 ? p << 1 : max32;
}
inline i32 mac32(i32 acc_, i16 a, i16 b) { return add32(acc_, mul32(a, b)); }
inline i32 msu32(i32 acc_, i16 a, i16 b) { return sub32(acc_, mul32(a, b)); }
inline i16 round16(i32 v) {
    if (v != max32)
        v = wrap_add(v, 0x8000);
    return static_cast<i16>(v >> 16);
}
inline i16 shl1_round(i32 v) {
    if (((v << 1) >> 1) == v)
        return static_cast<i16>(wrap_add(v, 0x4000) >> 15);
    return static_cast<i16>(((v >> 31) ^ max32) >> 16);
}
inline i16 extract_h(i32 v) { return static_cast<i16>(v >> 16); }
inline i32 deposit_h(i16 v) { return static_cast<i32>(v) << 16; }
// (32-bit value x Q15 n) >> 15 in the split high/low form.
inline i32 mul_32by16(i16 hi, i16 lo, i16 n) {
    return ((static_cast<i32>(hi) * n) + ((static_cast<i32>(lo) * n) >> 15)) << 1;
}
// (a x (b << 16)) >> 32.
inline i32 mul32_by16(i32 a, i32 b) {
    return static_cast<i32>((static_cast<std::int64_t>(a) * (static_cast<std::int64_t>(b) << 16)) >> 32);
}
inline void to_dpf(i32 v, i16& hi, i16& lo) {
    hi = static_cast<i16>(v >> 16);
    lo = static_cast<i16>((v - (static_cast<i32>(hi) << 16)) >> 1);
}
inline i32 mpy_dpf(i16 hi1, i16 lo1, i16 hi2, i16 lo2) {
    i32 v = mul32(hi1, hi2);
    v = mac32(v, mult16(hi1, lo2), 1);
    return mac32(v, mult16(lo1, hi2), 1);
}

inline i16 norm_s(i16 v) {
    if (v == 0)
        return 0;
    if (v == -1)
        return 15;
    if (v < 0)
        v = static_cast<i16>(~v);
    i16 n = 0;
    while (v < 0x4000) {
        v = static_cast<i16>(v << 1);
        ++n;
    }
    return n;
}

// Normalisation shift of a positive value; 0 gives 27, as the reference's search does.
inline i16 norm_l(i32 x) {
    i16 i;
    if (x > 0x0FFFFFFF)
        i = 0;
    else if (x > 0x00FFFFFF)
        i = 3;
    else if (x > 0x0000FFFF)
        i = x > 0x000FFFFF ? 7 : 11;
    else if (x > 0x000000FF)
        i = x > 0x00000FFF ? 15 : 19;
    else
        i = x > 0x0000000F ? 23 : 27;
    x = static_cast<i32>(static_cast<std::uint32_t>(x) << i);
    switch (x & 0x78000000) {
    case 0x08000000:
        i += 3;
        break;
    case 0x18000000:
    case 0x10000000:
        i += 2;
        break;
    case 0x28000000:
    case 0x20000000:
    case 0x38000000:
    case 0x30000000:
        i += 1;
        break;
    default:
        break;
    }
    return i;
}

inline i16 shr_rnd(i16 v, i16 n) {
    i16 out = static_cast<i16>(v >> (n & 0xf));
    if (n != 0 && (v & (static_cast<i16>(1) << (n - 1))) != 0)
        ++out;
    return out;
}

// Fractional division of 0 <= a <= b, 15 bits of quotient.
inline i16 div16(i16 a, i16 b) {
    if (a > b || a < 0)
        return 0;
    if (a == 0)
        return 0;
    if (a == b)
        return max16;
    i32 num = a;
    const i32 den = b, den2 = den << 1, den4 = den << 2;
    i16 out = 0;
    for (int it = 5; it > 0; --it) {
        out = static_cast<i16>(out << 3);
        num <<= 3;
        if (num >= den4) {
            num -= den4;
            out |= 4;
        }
        if (num >= den2) {
            num -= den2;
            out |= 2;
        }
        if (num >= den) {
            num -= den;
            out |= 1;
        }
    }
    return out;
}

inline void inverse_sqrt_norm(i32& frac, i16& exp) {
    if (frac <= 0) {
        exp = 0;
        frac = max32;
        return;
    }
    if ((exp & 1) == 1)
        frac >>= 1;
    exp = negate16(static_cast<i16>((exp - 1) >> 1));
    frac >>= 9;
    i16 i = extract_h(frac);
    frac >>= 1;
    const i16 a = static_cast<i16>(static_cast<i16>(frac) & 0x7fff);
    i -= 16;
    frac = deposit_h(inverse_sqrt_table[i]);
    const i16 tmp = static_cast<i16>(inverse_sqrt_table[i] - inverse_sqrt_table[i + 1]);
    frac = msu32(frac, tmp, a);
}

inline i32 inverse_sqrt(i32 x) {
    i16 exp = norm_l(x);
    x = static_cast<i32>(static_cast<std::uint32_t>(x) << exp);
    exp = static_cast<i16>(31 - exp);
    inverse_sqrt_norm(x, exp);
    return shl32(x, exp);
}

inline i32 power_of_2(i16 exponent, i16 fraction) {
    i32 x = static_cast<i32>(fraction) << 5;
    const i16 i = static_cast<i16>(fraction >> 10);
    const i16 a = static_cast<i16>(static_cast<i16>(x) & 0x7fff);
    x = static_cast<i32>(pow2_table[i]) << 15;
    const i16 tmp = static_cast<i16>(pow2_table[i] - pow2_table[i + 1]);
    x -= static_cast<i32>(tmp) * a;
    const i16 e = static_cast<i16>(29 - exponent);
    if (e != 0)
        x = (x >> e) + ((x >> (e - 1)) & 1);
    return x;
}

// Sum of x[i] y[i] (doubled, saturating, starting from 1), normalised; exp receives its exponent.
inline i32 dot_product12(const i16* x, const i16* y, int n, i16& exp) {
    i32 sum = 1;
    for (int i = 0; i < n; ++i)
        sum = mac32(sum, x[i], y[i]);
    const i16 shift = norm_l(sum);
    sum = static_cast<i32>(static_cast<std::uint32_t>(sum) << shift);
    exp = static_cast<i16>(30 - shift);
    return sum;
}

inline void log2_of(i32 x, i16& exponent, i16& fraction) {
    const i16 e = norm_l(x);
    x = shl32(x, e);
    if (x <= 0) {
        exponent = 0;
        fraction = 0;
        return;
    }
    exponent = static_cast<i16>(30 - e);
    x >>= 9;
    i16 i = extract_h(x);
    x >>= 1;
    const i16 a = static_cast<i16>(static_cast<i16>(x) & 0x7fff);
    i -= 32;
    i32 y = deposit_h(log2_table[i]);
    const i16 tmp = static_cast<i16>(log2_table[i] - log2_table[i + 1]);
    y = msu32(y, tmp, a);
    fraction = extract_h(y);
}

// Keeps the first n - 1 ISFs ordered and at least `min_distance` apart, the first one at least that high.
inline void reorder_isf(i16* isf, i16 min_distance, int n) {
    i16 floor_value = min_distance;
    for (int i = 0; i < n - 1; ++i) {
        if (isf[i] < floor_value)
            isf[i] = floor_value;
        floor_value = add16(isf[i], min_distance);
    }
}

// The codec's random generator: a 16-bit linear congruence.
inline i16 next_random(i16& seed) {
    seed = static_cast<i16>(static_cast<i32>(seed) * 31821 + 13849);
    return seed;
}

} // namespace Codecs::AmrwbDetail
