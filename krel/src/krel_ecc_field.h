#pragma once

// Prime fields for the elliptic-curve code: an abstract field object reached through virtual
// operations, and the generic implementation over krel::bignum.
//
// Elements are krel::bignum integers below the modulus. Operations change only their arguments: a
// field object is immutable after construction and may be shared by threads that only read it.
// The generic implementation's running time depends on the values (schoolbook arithmetic with long
// division); callers that compute with secrets blind their inputs or use the group's fixed-length
// ladder.

#include "krel_bignum.h"

#include <memory>

namespace krel::public_key_cryptography::ecc {

namespace hidden {

// F_p for a prime p, over owning integers. Elements are kept at the modulus's width.
class unbounded_field_fp {
public:
    // The modulus is copied at its own width. The operations assume an odd prime; square_root refuses
    // any other modulus.
    explicit unbounded_field_fp(bignum::const_word_range modulus);

    const bignum::integer& modulus() const noexcept { return _p; }
    bool is_element(bignum::const_word_range v) const noexcept;
    bool is_nonzero_element(bignum::const_word_range v) const noexcept;

    // x := x mod p, for any x.
    void reduce(bignum::integer& x) const;
    // x := x + v, x - v, -x: single correction by p, so x and v must be elements.
    void add(bignum::integer& x, bignum::const_word_range v) const;
    void subtract(bignum::integer& x, bignum::const_word_range v) const;
    void negate(bignum::integer& x) const;
    // x := x * v mod p; v may be any integer.
    void multiply(bignum::integer& x, bignum::const_word_range v) const;
    // x := x^-1 mod p; 0 stays 0.
    void invert(bignum::integer& x) const;
    // x := x * y^-1 mod p (y is not changed).
    void divide(bignum::integer& x, const bignum::integer& y) const;
    // x := x^e mod p.
    void power(bignum::integer& x, bignum::const_word_range e) const;
    // x := uniformly random in [1, p - 1] from the secure generator, at the modulus's width, in time and
    // memory access that depend on the modulus only (bignum::integer::random_nonzero_below_secret).
    void random_nonzero(bignum::integer& x) const;

    // g := a square root of g modulo p (IEEE 1363-2000 A.2.5, the Lucas-sequence method for
    // p = 1 mod 8). False when g has no root or the modulus is not an odd prime of one of the three
    // residue classes; g is then of no use. The Lucas method draws at most 128 random parameters, so a
    // composite modulus (which may find no root however long it draws) ends in false.
    [[nodiscard]] bool square_root(bignum::integer& g) const;

private:
    // x := the element's value at the modulus's width (x must already be below p).
    void fit(bignum::integer& x) const;

    bignum::integer _p;
};

namespace field {

// A field object: the operations of unbounded_field_fp behind virtual calls, so that a domain can
// hold a specialised implementation for a named curve's field without its callers knowing.
class implementation {
public:
    implementation() = default;
    implementation(const implementation&) = delete;
    implementation& operator=(const implementation&) = delete;
    // Wipes the modulus.
    virtual ~implementation();

    virtual const bignum::integer& modulus() const noexcept = 0;
    virtual bool is_element(bignum::const_word_range v) const noexcept = 0;
    virtual bool is_nonzero_element(bignum::const_word_range v) const noexcept = 0;
    virtual void reduce(bignum::integer& x) const = 0;
    virtual void add(bignum::integer& x, bignum::const_word_range v) const = 0;
    virtual void subtract(bignum::integer& x, bignum::const_word_range v) const = 0;
    virtual void negate(bignum::integer& x) const = 0;
    virtual void multiply(bignum::integer& x, bignum::const_word_range v) const = 0;
    virtual void invert(bignum::integer& x) const = 0;
    virtual void divide(bignum::integer& x, const bignum::integer& y) const = 0;
    virtual void power(bignum::integer& x, bignum::const_word_range e) const = 0;
    virtual void random_nonzero(bignum::integer& x) const = 0;
};

template <class Field> class implementation_;

// The generic field object.
template <> class implementation_<unbounded_field_fp> final : public implementation {
public:
    explicit implementation_(bignum::const_word_range modulus) : _field(modulus) {}

    const unbounded_field_fp& field() const noexcept { return _field; }

    // implementation
    const bignum::integer& modulus() const noexcept override { return _field.modulus(); }
    bool is_element(bignum::const_word_range v) const noexcept override { return _field.is_element(v); }
    bool is_nonzero_element(bignum::const_word_range v) const noexcept override {
        return _field.is_nonzero_element(v);
    }
    void reduce(bignum::integer& x) const override { _field.reduce(x); }
    void add(bignum::integer& x, bignum::const_word_range v) const override { _field.add(x, v); }
    void subtract(bignum::integer& x, bignum::const_word_range v) const override { _field.subtract(x, v); }
    void negate(bignum::integer& x) const override { _field.negate(x); }
    void multiply(bignum::integer& x, bignum::const_word_range v) const override { _field.multiply(x, v); }
    void invert(bignum::integer& x) const override { _field.invert(x); }
    void divide(bignum::integer& x, const bignum::integer& y) const override { _field.divide(x, y); }
    void power(bignum::integer& x, bignum::const_word_range e) const override { _field.power(x, e); }
    void random_nonzero(bignum::integer& x) const override { _field.random_nonzero(x); }

private:
    unbounded_field_fp _field;
};

} // namespace field

// The one place where field objects are made: a modulus equal to a named curve's p or n is copied
// from the curve table (the first match in curve order), any other modulus as given. Always a field
// object; a specialised implementation for a named curve's modulus is chosen here.
std::unique_ptr<field::implementation> make_field(bignum::const_word_range modulus);

} // namespace hidden

} // namespace krel::public_key_cryptography::ecc
