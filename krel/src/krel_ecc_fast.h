#pragma once

// A fast, constant-time engine for prime fields and short-Weierstrass curves over them, for moduli
// up to 576 bits (fixed-width Montgomery arithmetic on 2 to 9 limbs of 64 bits, Jacobian
// coordinates, masked table lookups).
//
// Results equal those of the generic arithmetic (krel_ecc_field.h, krel_ecc_group.h) for every input
// the engine accepts; where it does not accept an input (a point off the curve) it says so and the
// caller keeps the generic result. Secret values (scalars, field elements handed to invert) never
// choose a branch or an address: every scalar multiplication runs a number of steps fixed by the
// scalar's width or the group order's bit length, and reads every table entry.
//
// Objects are immutable after construction except for the lazily built base-point table, whose
// construction is synchronised: one object may be used by several threads at once.

#include "krel_bignum.h"

#include <cstdint>
#include <memory>

namespace krel::public_key_cryptography::ecc::fast {

// The engine's exchange form of a point; infinity has x = y = 0. Coordinates written by the engine
// have the modulus's width in words.
struct point {
    bool is_infinity = true;
    bignum::integer x;
    bignum::integer y;
};

// The integers modulo an odd prime m (the field of a curve or of its group order).
class prime_field {
public:
    prime_field() = default;
    prime_field(const prime_field&) = delete;
    prime_field& operator=(const prime_field&) = delete;
    virtual ~prime_field();

    // Null for an even modulus, one below 3 or one above 576 bits. Primality is the caller's promise
    // (invert relies on it).
    static std::unique_ptr<prime_field> make(bignum::const_word_range modulus);

    // x := x mod m for x of any width, in a time that depends only on the width. The result has the
    // modulus's width in words.
    virtual void reduce(bignum::integer& x) const = 0;
    // x := x·v mod m; x and v of any width.
    virtual void multiply(bignum::integer& x, bignum::const_word_range v) const = 0;
    // x := x^-1 mod m in constant time (safegcd: steps fixed by the bit length of m); 0 stays 0. x of
    // any width.
    virtual void invert(bignum::integer& x) const = 0;
    // x := x^-1 mod m by binary extended Euclid, whose steps follow x: for public values only. 0 stays
    // 0. x of any width.
    virtual void invert_variable_time(bignum::integer& x) const = 0;
};

// The curve y^2 = x^3 + a·x + b over F_p.
class curve {
public:
    curve() = default;
    curve(const curve&) = delete;
    curve& operator=(const curve&) = delete;
    virtual ~curve();

    // Null when p is even, below 3 or above 576 bits, or a or b is not below p. Primality of p is the
    // caller's promise. A singular curve is accepted: its formulas still give the chord-and-tangent
    // results of the generic code for non-singular points.
    static std::unique_ptr<curve> make(bignum::const_word_range p, bignum::const_word_range a,
                                       bignum::const_word_range b);

    // Declares the base point G = (gx, gy), on the curve and of prime order n (n of at most the width
    // of p). Multiplications of G then use a precomputed table and take the scalar modulo n. With
    // group_of_prime_order (cofactor 1: every point on the curve has order n) scalars for every point
    // are taken modulo n. table_slot 0 to 63 names a process-wide table shared by all curve objects
    // built with the same constants (a named curve's id); -1 keeps the table to this object. The
    // table is built on the first multiplication of G. False (nothing changed) when G is not on the
    // curve, n is even, below 3 or wider than p, or the slot is out of range.
    [[nodiscard]] virtual bool set_base_point(bignum::const_word_range gx, bignum::const_word_range gy,
                                              bignum::const_word_range n, bool group_of_prime_order,
                                              std::int32_t table_slot) = 0;

    // True for infinity; otherwise x < p, y < p and the curve equation holds.
    virtual bool is_on_curve(const point& p) const = 0;

    // r := k·p for k of any width (not reduced unless set_base_point allows it; k = 0 gives
    // infinity), with the same field operations and memory accesses for every k of the same width
    // and every p. bits (the bit length of the group order, for a secret scalar) sets the least number
    // of bits the ladder runs over, so that a scalar passed at its significant width shows no more
    // than that bound. False (r unchanged) when p is not on the curve.
    [[nodiscard]] virtual bool multiply(point& r, const point& p, bignum::const_word_range k,
                                        std::int32_t bits = 0) const = 0;

    // r := u1·G + u2·q for the declared base point G, with one conversion to affine coordinates:
    // the verification of a signature. The scalars are public; the time depends on whether either
    // product is infinity. False (r unchanged) without a base point or when q is not on the curve.
    [[nodiscard]] virtual bool multiply_add(point& r, bignum::const_word_range u1, const point& q,
                                            bignum::const_word_range u2) const = 0;

    // r := k·p for a public k: the running time depends on k (a width-5 non-adjacent form; the base
    // point takes its table). False (r unchanged) when p is not on the curve.
    [[nodiscard]] virtual bool multiply_public(point& r, const point& p,
                                               bignum::const_word_range k) const = 0;

    // r := p + q. False (r unchanged) when p or q is not on the curve.
    [[nodiscard]] virtual bool add(point& r, const point& p, const point& q) const = 0;

    // Whether p is the declared base point.
    virtual bool is_base_point(const point& p) const = 0;
};

} // namespace krel::public_key_cryptography::ecc::fast
