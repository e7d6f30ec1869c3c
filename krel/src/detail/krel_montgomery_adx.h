#pragma once

// Montgomery multiplication and squaring for 1024- and 2048-bit moduli (16 and 32 limbs: the CRT
// halves and the public operations of RSA-2048) on the flag-free 64-bit multiply (MULX) and the two
// independent carry chains (ADCX on the carry flag, ADOX on the overflow flag) of x86-64.
//
// A row adds x times an 8-limb block of one factor into a window of eight accumulator limbs held in
// registers: the low halves of the products go into their own limb on one chain, the high halves into
// the next limb on the other, so a product costs a multiply and two additions with no carry
// bookkeeping between them. The window then emits its lowest limb and moves up by one. Everything is
// unrolled at compile time; no branch or memory address depends on the values.

#include "detail/krel_montgomery.h"

#include <cstdint>

namespace krel::bignum::hidden {

// True when the processor has MULX (BMI2) and ADCX/ADOX (ADX) and no feature restriction forbids
// them.
bool adx_available() noexcept;

// The operands, modulus and working space of one product, kept together so that the unrolled code
// reaches all of them from one register.
template <std::int32_t N> struct alignas(64) adx_state {
    static_assert(N == 16 || N == 32);
    limb a[N];         // first factor, and the result
    limb b[N];         // second factor
    limb m[N];         // the odd modulus
    limb t[2 * N + 2]; // the double-width product being reduced
    limb u[N];         // the multiples of m that clear the low limbs
    limb n0;           // -m^-1 mod 2^64
    limb zero;         // always 0
    limb discard;      // a sink for limbs that are known to be zero
};

// Fills the modulus part of the state.
template <std::int32_t N> void adx_prepare(adx_state<N>& s, const limb* m, limb n0) noexcept;

// s.a = s.a x s.b / R mod m, fully reduced, for s.a x s.b < m R (both below m suffices).
template <std::int32_t N> void adx_multiply(adx_state<N>& s) noexcept;
// s.a = s.a^2 / R mod m, fully reduced, for s.a below m. s.b is left alone.
template <std::int32_t N> void adx_square(adx_state<N>& s) noexcept;

extern template void adx_prepare<16>(adx_state<16>&, const limb*, limb) noexcept;
extern template void adx_prepare<32>(adx_state<32>&, const limb*, limb) noexcept;
extern template void adx_multiply<16>(adx_state<16>&) noexcept;
extern template void adx_multiply<32>(adx_state<32>&) noexcept;
extern template void adx_square<16>(adx_state<16>&) noexcept;
extern template void adx_square<32>(adx_state<32>&) noexcept;

} // namespace krel::bignum::hidden
