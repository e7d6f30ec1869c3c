#include "krel_ecc_field.h"

#include "krel_ecc_domain.h"
#include "krel_ecc_fast_objects.h"
#include "krel_ecc_named_curves.h"
#include "krel_random_fortuna.h"

namespace krel::public_key_cryptography::ecc {

namespace hidden {

namespace {

using bignum::const_word_range;
using bignum::integer;
using bignum::word;

bool is_zero(const_word_range v) noexcept {
    return bignum::leading_zero_words(v) == v.size();
}

bool equals_small(const_word_range v, word value) noexcept {
    const std::int32_t n = v.size();
    if (n == 0)
        return value == 0;
    for (std::int32_t i = 0; i + 1 < n; ++i)
        if (v[i] != 0)
            return false;
    return v[n - 1] == value;
}

integer small(word value) {
    integer x;
    x.set_small(value);
    return x;
}

} // namespace

unbounded_field_fp::unbounded_field_fp(const_word_range modulus) : _p(modulus) {}

void unbounded_field_fp::fit(integer& x) const {
    if (x.width() == _p.width())
        return;
    integer t(_p.width());
    (void)bignum::copy(t.words(), x.words());
    x.swap(t);
}

bool unbounded_field_fp::is_element(const_word_range v) const noexcept {
    return bignum::compare(v, _p.words()) < 0;
}

bool unbounded_field_fp::is_nonzero_element(const_word_range v) const noexcept {
    return !is_zero(v) && is_element(v);
}

void unbounded_field_fp::reduce(integer& x) const {
    x.mod(_p);
    fit(x);
}

// At the modulus's width with a masked correction: the signature adds its secret r·d here, and the
// fixed-width form needs no allocation, so public sums take it as well.
void unbounded_field_fp::add(integer& x, const_word_range v) const {
    if (x.width() == _p.width() && v.size() == _p.width()) {
        // Also when v is x's own words: each word is read before it is written.
        bignum::add_modulo_constant_time(x.words(), v, _p.words());
        return;
    }
    // v is copied before x is refitted, which may free the words v points into.
    integer addend(_p.width());
    (void)bignum::copy(addend.words(), v);
    fit(x);
    bignum::add_modulo_constant_time(x.words(), addend.words(), _p.words());
}

void unbounded_field_fp::subtract(integer& x, const_word_range v) const {
    if (bignum::compare(x.words(), v) < 0)
        x.add(_p.words());
    (void)bignum::sub(x.words(), v);
    fit(x);
}

void unbounded_field_fp::negate(integer& x) const {
    if (x.is_zero()) {
        fit(x);
        return;
    }
    integer t(_p);
    (void)bignum::sub(t.words(), x.words());
    x.swap(t);
}

void unbounded_field_fp::multiply(integer& x, const_word_range v) const {
    x.mod_mul(_p.words(), v);
    fit(x);
}

void unbounded_field_fp::invert(integer& x) const {
    x.mod_inverse(_p.words());
    fit(x);
}

void unbounded_field_fp::divide(integer& x, const integer& y) const {
    integer inverse(y);
    invert(inverse);
    multiply(x, inverse.words());
}

void unbounded_field_fp::power(integer& x, const_word_range e) const {
    x.mod_pow(_p.words(), e);
    fit(x);
}

void unbounded_field_fp::random_nonzero(integer& x) const {
    const bignum::random_bytes_source secure([](array_ref<unsigned char> out) { random::secure_bytes(out); });
    integer r;
    // Private keys and blinding factors come from here: the draw and its range check follow the
    // widths only.
    r.random_nonzero_below_secret(secure, _p.words());
    x.swap(r);
}

namespace {
constexpr std::int32_t maximum_lucas_attempts = 128;
} // namespace

bool unbounded_field_fp::square_root(integer& g) const {
    reduce(g);
    if (g.is_zero())
        return true;
    const const_word_range pw = _p.words();
    if (pw.size() == 0 || (pw[pw.size() - 1] & 1) == 0 || bignum::compare(pw, small(3).words()) < 0)
        return false;
    const word p_mod_8 = pw[pw.size() - 1] & 7;
    integer y;
    if ((p_mod_8 & 3) == 3) {
        // y = g^((p + 1) / 4)
        integer e(_p);
        e.add_small(1);
        bignum::shift_right(e.words(), 2);
        y = g;
        power(y, e.words());
    } else if (p_mod_8 == 5) {
        // γ = (2g)^((p - 5) / 8), i = 2g·γ^2, y = g·γ·(i - 1)
        integer two_g(g);
        add(two_g, g.words());
        integer e(_p);
        (void)bignum::sub_small(e.words(), 5);
        bignum::shift_right(e.words(), 3);
        integer gamma(two_g);
        power(gamma, e.words());
        integer i(two_g);
        multiply(i, gamma.words());
        multiply(i, gamma.words());
        const integer one = small(1);
        subtract(i, one.words());
        y = g;
        multiply(y, gamma.words());
        multiply(y, i.words());
    } else {
        // p = 1 mod 8: the Lucas sequence V_k(P, g) with k = (p + 1) / 2 for random P (IEEE 1363 A.2.5).
        integer k(_p);
        k.add_small(1);
        bignum::shift_right(k.words(), 1);
        integer two_inverse = small(2);
        invert(two_inverse);
        integer p_minus_one(_p);
        (void)bignum::sub_small(p_minus_one.words(), 1);
        integer p_minus_two(_p);
        (void)bignum::sub_small(p_minus_two.words(), 2);
        // Euler's criterion refuses a non-residue before any random draw: for a prime modulus every
        // draw below then finds the root with probability about one half.
        integer euler(g);
        integer half(p_minus_one);
        bignum::shift_right(half.words(), 1);
        power(euler, half.words());
        if (!equals_small(euler.words(), 1))
            return false;
        random::uniform::generator generator;
        const const_word_range kw = k.words();
        const auto k_bits = bignum::bit_length(kw);
        // The draws are bounded because the modulus may come from outside (explicit curve parameters)
        // and need not be prime: modulo 33, say, -1 passes Euler's criterion and every Q0 is 1 or -1,
        // yet no root exists. A prime leaves a root unfound after all the draws with probability 2^-128.
        for (std::int32_t attempt = 0; attempt < maximum_lucas_attempts; ++attempt) {
            // P uniform in [1, p - 1]: draw from [0, p - 2] and add one.
            integer lucas_p;
            draw_uniform_from_generator(generator, lucas_p, p_minus_two);
            lucas_p.add_small(1);
            fit(lucas_p);
            // IEEE 1363 A.2.4, from the top bit of k down.
            integer v0 = small(2);
            fit(v0);
            integer v1(lucas_p);
            integer q0 = small(1);
            fit(q0);
            integer q1 = small(1);
            fit(q1);
            for (std::int64_t bit = k_bits - 1; bit >= 0; --bit) {
                const auto word_index = kw.size() - 1 - static_cast<std::int32_t>(bit / 32);
                const bool set = ((kw[word_index] >> (bit % 32)) & 1) != 0;
                multiply(q0, q1.words());
                integer p_q0(lucas_p);
                multiply(p_q0, q0.words());
                if (set) {
                    q1 = q0;
                    multiply(q1, g.words());
                    multiply(v0, v1.words());
                    subtract(v0, p_q0.words());
                    integer two_q1(q1);
                    add(two_q1, q1.words());
                    multiply(v1, v1.words());
                    subtract(v1, two_q1.words());
                } else {
                    q1 = q0;
                    multiply(v1, v0.words());
                    subtract(v1, p_q0.words());
                    integer two_q0(q0);
                    add(two_q0, q0.words());
                    multiply(v0, v0.words());
                    subtract(v0, two_q0.words());
                }
            }
            integer z(v0);
            multiply(z, two_inverse.words());
            integer check(z);
            multiply(check, z.words());
            if (bignum::compare(check.words(), g.words()) == 0) {
                g.swap(z);
                return true;
            }
            // Q0 = g^floor(k/2) outside {1, p - 1} proves g a non-residue.
            if (!equals_small(q0.words(), 1) && bignum::compare(q0.words(), p_minus_one.words()) != 0)
                return false;
        }
        return false;
    }
    integer check(y);
    multiply(check, y.words());
    if (bignum::compare(check.words(), g.words()) != 0)
        return false;
    g.swap(y);
    return true;
}

namespace field {
implementation::~implementation() = default;
} // namespace field

std::unique_ptr<field::implementation> make_field(const_word_range modulus) {
    // A named curve's modulus is copied from its constant, at the constant's width.
    for (std::int32_t id = 1; id <= named_curve_count; ++id) {
        const named_curve_constants* c = constants_of(static_cast<named_curve>(id));
        if (bignum::compare(modulus, c->p) == 0)
            return make_field_object(c->p, true);
        if (bignum::compare(modulus, c->n) == 0)
            return make_field_object(c->n, true);
    }
    // Leading zero words carry no value; an element's width follows the significant length.
    const std::int32_t skip = bignum::leading_zero_words(modulus);
    const std::int32_t keep = modulus.size() - skip > 0 ? modulus.size() - skip : 1;
    return make_field_object(const_word_range(modulus.data() + (modulus.size() - keep), keep), false);
}

} // namespace hidden

} // namespace krel::public_key_cryptography::ecc
