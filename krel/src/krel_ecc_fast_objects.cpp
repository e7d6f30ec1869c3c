#include "krel_ecc_fast_objects.h"

#include "krel_prime.h"

namespace krel::public_key_cryptography::ecc::hidden {

namespace {

bool probably_prime(bignum::const_word_range n) {
    if (bignum::is_known_prime(n))
        return true;
    const auto verdict = bignum::is_probable_prime(n, bignum::miller_rabin_rounds(bignum::bit_length(n)));
    return verdict && *verdict;
}

// 4a^3 + 27b^2 = 0 (mod p).
bool is_singular(bignum::const_word_range p, bignum::const_word_range a, bignum::const_word_range b) {
    bignum::integer three;
    three.set_small(3);
    bignum::integer a3(a);
    a3.mod_pow(p, three);
    a3.mul_small(4);
    bignum::integer b2(b);
    b2.mod_mul(p, b);
    b2.mul_small(27);
    a3.add(b2);
    a3.mod(bignum::integer(p));
    return a3.is_zero();
}

fast::point to_fast(const affine_point& p) {
    if (p.is_infinity)
        return {};
    return fast::point{false, p.x, p.y};
}

void from_fast(affine_point& r, fast::point& p) {
    if (p.is_infinity) {
        r.set_infinity();
        return;
    }
    r.is_infinity = false;
    r.x.swap(p.x);
    r.y.swap(p.y);
}

class fast_field final : public field::implementation {
public:
    fast_field(bignum::const_word_range modulus, std::unique_ptr<fast::prime_field> engine)
        : _generic(modulus), _engine(std::move(engine)) {}

    // implementation
    const bignum::integer& modulus() const noexcept override { return _generic.modulus(); }
    bool is_element(bignum::const_word_range v) const noexcept override { return _generic.is_element(v); }
    bool is_nonzero_element(bignum::const_word_range v) const noexcept override {
        return _generic.is_nonzero_element(v);
    }
    void reduce(bignum::integer& x) const override { _engine->reduce(x); }
    void add(bignum::integer& x, bignum::const_word_range v) const override { _generic.add(x, v); }
    void subtract(bignum::integer& x, bignum::const_word_range v) const override { _generic.subtract(x, v); }
    void negate(bignum::integer& x) const override { _generic.negate(x); }
    void multiply(bignum::integer& x, bignum::const_word_range v) const override { _engine->multiply(x, v); }
    // Signing inverts its secret nonce here, so the inversion is the engine's fixed program.
    void invert(bignum::integer& x) const override { _engine->invert(x); }
    void divide(bignum::integer& x, const bignum::integer& y) const override {
        bignum::integer inverse(y);
        _engine->invert_variable_time(inverse);
        _engine->multiply(x, inverse.words());
    }
    void power(bignum::integer& x, bignum::const_word_range e) const override { _generic.power(x, e); }
    void random_nonzero(bignum::integer& x) const override { _generic.random_nonzero(x); }

private:
    unbounded_field_fp _generic;
    std::unique_ptr<fast::prime_field> _engine;
};

} // namespace

fast_group::fast_group(bignum::const_word_range p, bignum::const_word_range a, bignum::const_word_range b,
                       std::unique_ptr<fast::curve> engine)
    : _generic(p, a, b), _engine(std::move(engine)) {}

fast_group::~fast_group() = default;

bool fast_group::is_on_curve(const affine_point& p) const {
    return _engine->is_on_curve(to_fast(p));
}

// Points off the curve take the generic formulas, whose results for them are what callers see.
void fast_group::add(affine_point& r, const affine_point& p, const affine_point& q) const {
    fast::point out;
    if (_engine->add(out, to_fast(p), to_fast(q)))
        from_fast(r, out);
    else
        _generic.add(r, p, q);
}

void fast_group::multiply(affine_point& r, const affine_point& p, bignum::const_word_range k) const {
    fast::point out;
    if (_engine->multiply_public(out, to_fast(p), k))
        from_fast(r, out);
    else
        _generic.multiply(r, p, k);
}

void fast_group::multiply_secret(affine_point& r, const affine_point& p, bignum::const_word_range k,
                                 std::int32_t bits) const {
    fast::point out;
    if (_engine->multiply(out, to_fast(p), k, bits))
        from_fast(r, out);
    else
        _generic.multiply_secret(r, p, k, bits);
}

std::unique_ptr<field::implementation> make_field_object(bignum::const_word_range modulus, bool known_prime) {
    if (auto engine = fast::prime_field::make(modulus); engine && (known_prime || probably_prime(modulus)))
        return std::make_unique<fast_field>(modulus, std::move(engine));
    return std::make_unique<field::implementation_<unbounded_field_fp>>(modulus);
}

std::unique_ptr<group::implementation> make_group_object(bignum::const_word_range p,
                                                         bignum::const_word_range a,
                                                         bignum::const_word_range b,
                                                         const named_curve_constants* named) {
    if (auto engine = fast::curve::make(p, a, b)) {
        // A named curve's constants are those of its standard: G has prime order n, and with cofactor
        // 1 n is the order of the whole group.
        if (named && engine->set_base_point(named->x, named->y, named->n, named->cofactor == 1,
                                            static_cast<std::int32_t>(named->curve)))
            return std::make_unique<fast_group>(p, a, b, std::move(engine));
        // The generic formulas are the reference on a singular curve, whose singular point has no
        // tangent; only non-singular explicit curves take the engine.
        if (!named && probably_prime(p) && !is_singular(p, a, b))
            return std::make_unique<fast_group>(p, a, b, std::move(engine));
    }
    return std::make_unique<group::implementation_<curve_group<unbounded_field_fp>>>(p, a, b);
}

} // namespace krel::public_key_cryptography::ecc::hidden
