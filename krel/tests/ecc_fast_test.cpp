// The fast curve engine against OpenSSL's EC_POINT_mul and against the generic integers, on every
// SEC 2 and Brainpool prime curve OpenSSL knows.

#include "krel_ecc_fast.h"

#include "detail/krel_ecc_fast_arith.h"
#include "detail/krel_ecc_fast_p256.h"
#include "krel_cpu_features.h"
#include "krel_ecc_domain.h"
#include "krel_ecc_fast_objects.h"

#include "crypto_test_support.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::bignum::integer;
using krel_test::bytes;
namespace fast = krel::public_key_cryptography::ecc::fast;

struct bn_free {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct group_free {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct point_free {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct ctx_free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using group_ptr = std::unique_ptr<EC_GROUP, group_free>;
using point_ptr = std::unique_ptr<EC_POINT, point_free>;
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_free>;

bn_ptr new_bn() {
    return bn_ptr(BN_new());
}

integer to_integer(const BIGNUM* v, int words = 0) {
    bytes b(static_cast<std::size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, b.data());
    const int needed = std::max<int>(1, static_cast<int>((b.size() + 3) / 4));
    integer out(std::max(words, needed));
    EXPECT_TRUE(krel::bignum::from_bytes(out.words(), krel_test::view(b)));
    return out;
}

bn_ptr to_bn(krel::bignum::const_word_range v) {
    krel::array<unsigned char> b;
    krel::bignum::to_bytes(v, b);
    return bn_ptr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

std::string hex(krel::bignum::const_word_range v) {
    krel::string s;
    krel::bignum::append_hex(s, v, false);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A curve as OpenSSL describes it, with the engine built from the same numbers.
struct curve_case {
    const char* name;
    int nid;
};

void PrintTo(const curve_case& c, std::ostream* os) {
    *os << c.name;
}

const curve_case curve_cases[] = {
    {"secp112r1", NID_secp112r1},
    {"secp112r2", NID_secp112r2},
    {"secp128r1", NID_secp128r1},
    {"secp128r2", NID_secp128r2},
    {"secp160k1", NID_secp160k1},
    {"secp160r1", NID_secp160r1},
    {"secp160r2", NID_secp160r2},
    {"secp192k1", NID_secp192k1},
    {"secp192r1", NID_X9_62_prime192v1},
    {"secp224k1", NID_secp224k1},
    {"secp224r1", NID_secp224r1},
    {"secp256k1", NID_secp256k1},
    {"secp256r1", NID_X9_62_prime256v1},
    {"secp384r1", NID_secp384r1},
    {"secp521r1", NID_secp521r1},
    {"brainpoolP160r1", NID_brainpoolP160r1},
    {"brainpoolP192r1", NID_brainpoolP192r1},
    {"brainpoolP224r1", NID_brainpoolP224r1},
    {"brainpoolP256r1", NID_brainpoolP256r1},
    {"brainpoolP320r1", NID_brainpoolP320r1},
    {"brainpoolP384r1", NID_brainpoolP384r1},
    {"brainpoolP512r1", NID_brainpoolP512r1},
};

struct reference_curve {
    group_ptr group;
    ctx_ptr ctx{BN_CTX_new()};
    integer p, a, b, gx, gy, n;
    int cofactor = 0;
    int words = 0;

    explicit reference_curve(int nid) : group(EC_GROUP_new_by_curve_name(nid)) {
        if (!group)
            return;
        auto bp = new_bn(), ba = new_bn(), bb = new_bn(), x = new_bn(), y = new_bn();
        EC_GROUP_get_curve(group.get(), bp.get(), ba.get(), bb.get(), ctx.get());
        words = (BN_num_bits(bp.get()) + 31) / 32;
        p = to_integer(bp.get(), words);
        a = to_integer(ba.get(), words);
        b = to_integer(bb.get(), words);
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(),
                                        ctx.get());
        gx = to_integer(x.get(), words);
        gy = to_integer(y.get(), words);
        n = to_integer(EC_GROUP_get0_order(group.get()));
        cofactor = static_cast<int>(BN_get_word(EC_GROUP_get0_cofactor(group.get())));
    }

    fast::point generator() const { return fast::point{false, gx, gy}; }

    fast::point to_point(const EC_POINT* q) const {
        if (EC_POINT_is_at_infinity(group.get(), q))
            return {};
        auto x = new_bn(), y = new_bn();
        EC_POINT_get_affine_coordinates(group.get(), q, x.get(), y.get(), ctx.get());
        return fast::point{false, to_integer(x.get(), words), to_integer(y.get(), words)};
    }

    point_ptr to_ec(const fast::point& q) const {
        point_ptr r(EC_POINT_new(group.get()));
        if (q.is_infinity) {
            EC_POINT_set_to_infinity(group.get(), r.get());
        } else {
            EXPECT_EQ(1, EC_POINT_set_affine_coordinates(group.get(), r.get(), to_bn(q.x).get(),
                                                         to_bn(q.y).get(), ctx.get()));
        }
        return r;
    }

    // k·q by OpenSSL; q null for the generator.
    fast::point multiply(const EC_POINT* q, krel::bignum::const_word_range k) const {
        point_ptr r(EC_POINT_new(group.get()));
        auto kb = to_bn(k);
        const int ok = q ? EC_POINT_mul(group.get(), r.get(), nullptr, q, kb.get(), ctx.get())
                         : EC_POINT_mul(group.get(), r.get(), kb.get(), nullptr, nullptr, ctx.get());
        EXPECT_EQ(1, ok);
        return to_point(r.get());
    }

    // A point of the curve outside the subgroup generated by G when the cofactor allows one: x is
    // drawn until it has a root.
    point_ptr random_curve_point(std::mt19937_64& rng) const {
        point_ptr r(EC_POINT_new(group.get()));
        auto x = new_bn();
        auto bp = to_bn(p);
        for (;;) {
            bytes raw(static_cast<std::size_t>(words) * 4);
            for (auto& c : raw)
                c = static_cast<unsigned char>(rng());
            BN_bin2bn(raw.data(), static_cast<int>(raw.size()), x.get());
            BN_mod(x.get(), x.get(), bp.get(), ctx.get());
            ERR_set_mark();
            const int ok = EC_POINT_set_compressed_coordinates(group.get(), r.get(), x.get(), 0, ctx.get());
            ERR_pop_to_mark();
            if (ok == 1)
                return r;
        }
    }
};

integer random_scalar(std::mt19937_64& rng, int words) {
    integer k(words);
    for (auto& w : k.words())
        w = static_cast<krel::bignum::word>(rng());
    return k;
}

integer plus_small(const integer& v, std::uint32_t addend) {
    integer r(v);
    r.add_small(addend);
    return r;
}

integer minus_small(const integer& v, std::uint32_t subtrahend) {
    integer r(v);
    krel::bignum::sub_small(r.words(), subtrahend);
    return r;
}

void expect_same(const fast::point& expected, const fast::point& actual) {
    ASSERT_EQ(expected.is_infinity, actual.is_infinity);
    if (expected.is_infinity)
        return;
    EXPECT_EQ(hex(expected.x), hex(actual.x));
    EXPECT_EQ(hex(expected.y), hex(actual.y));
}

std::unique_ptr<fast::curve> make_engine(const reference_curve& rc, bool with_base) {
    auto c = fast::curve::make(rc.p, rc.a, rc.b);
    EXPECT_TRUE(c);
    if (c && with_base) {
        EXPECT_TRUE(c->set_base_point(rc.gx, rc.gy, rc.n, rc.cofactor == 1, -1));
    }
    return c;
}

// Scalars that stress the reductions and the windows: 0, 1, n - 1, n, n + 1, 2n, values wider than n,
// then random ones.
std::vector<integer> scalar_table(const integer& n, std::mt19937_64& rng, int random_count) {
    std::vector<integer> ks;
    ks.emplace_back(1); // zero
    integer one(1);
    one.set_small(1);
    ks.push_back(one);
    integer two(1);
    two.set_small(2);
    ks.push_back(two);
    ks.push_back(minus_small(n, 1));
    ks.push_back(n);
    ks.push_back(plus_small(n, 1));
    integer twice_n(n);
    twice_n.add(n);
    ks.push_back(twice_n);
    ks.push_back(random_scalar(rng, n.width() + 3));
    for (int i = 0; i < random_count; ++i)
        ks.push_back(random_scalar(rng, n.width()));
    return ks;
}

class EccFastCurves : public ::testing::TestWithParam<curve_case> {};

TEST_P(EccFastCurves, MultiplesOfTheGeneratorEqualOpenSsl) {
    const reference_curve rc(GetParam().nid);
    ASSERT_TRUE(rc.group) << GetParam().name;
    std::mt19937_64 rng(GetParam().nid);
    auto with_table = make_engine(rc, true);
    auto without_base = make_engine(rc, false);
    ASSERT_TRUE(with_table && without_base);
    EXPECT_TRUE(with_table->is_base_point(rc.generator()));
    for (const integer& k : scalar_table(rc.n, rng, 12)) {
        SCOPED_TRACE("k = " + hex(k));
        const fast::point expected = rc.multiply(nullptr, k);
        fast::point r;
        ASSERT_TRUE(with_table->multiply(r, rc.generator(), k));
        expect_same(expected, r);
        ASSERT_TRUE(without_base->multiply(r, rc.generator(), k));
        expect_same(expected, r);
    }
}

TEST_P(EccFastCurves, MultiplesOfOtherPointsEqualOpenSsl) {
    const reference_curve rc(GetParam().nid);
    ASSERT_TRUE(rc.group);
    std::mt19937_64 rng(GetParam().nid + 1000);
    auto engine = make_engine(rc, true);
    ASSERT_TRUE(engine);
    for (int round = 0; round < 4; ++round) {
        // In the subgroup of G, and (on the cofactor-4 curves) anywhere on the curve.
        const integer m = random_scalar(rng, rc.n.width());
        std::vector<point_ptr> bases;
        bases.push_back(rc.to_ec(rc.multiply(nullptr, m)));
        bases.push_back(rc.random_curve_point(rng));
        for (const point_ptr& q : bases) {
            const fast::point base = rc.to_point(q.get());
            for (const integer& k : scalar_table(rc.n, rng, 3)) {
                SCOPED_TRACE("k = " + hex(k));
                fast::point r;
                ASSERT_TRUE(engine->multiply(r, base, k));
                expect_same(rc.multiply(q.get(), k), r);
            }
        }
    }
}

// u1·G + u2·Q, including sums whose halves are equal (the final addition doubles) or opposite.
TEST_P(EccFastCurves, MultiplyAddEqualsOpenSsl) {
    const reference_curve rc(GetParam().nid);
    ASSERT_TRUE(rc.group);
    std::mt19937_64 rng(GetParam().nid + 2000);
    auto engine = make_engine(rc, true);
    ASSERT_TRUE(engine);
    integer m = random_scalar(rng, rc.n.width());
    m.mod(rc.n);
    const fast::point q = rc.multiply(nullptr, m);
    const point_ptr q_ec = rc.to_ec(q);
    for (int round = 0; round < 6; ++round) {
        integer u2 = random_scalar(rng, rc.n.width());
        u2.mod(rc.n);
        integer u1 = random_scalar(rng, rc.n.width());
        if (round == 1 || round == 2) {
            u1 = u2; // u1 = u2·m, and for round 2 its negative
            u1.mod_mul(rc.n, m);
            if (round == 2) {
                integer negated(rc.n);
                krel::bignum::sub(negated.words(), u1.words());
                u1 = negated;
            }
        }
        if (round == 3)
            u1 = integer(1); // zero
        if (round == 4)
            u2 = integer(1); // zero
        SCOPED_TRACE("u1 = " + hex(u1) + ", u2 = " + hex(u2));
        point_ptr expected(EC_POINT_new(rc.group.get()));
        ASSERT_EQ(1, EC_POINT_mul(rc.group.get(), expected.get(), to_bn(u1).get(), q_ec.get(),
                                  to_bn(u2).get(), rc.ctx.get()));
        fast::point r;
        ASSERT_TRUE(engine->multiply_add(r, u1, q, u2));
        expect_same(rc.to_point(expected.get()), r);
        if (round == 2) {
            EXPECT_TRUE(r.is_infinity);
        }
    }
    fast::point r;
    EXPECT_FALSE(make_engine(rc, false)->multiply_add(r, m, q, m));
}

INSTANTIATE_TEST_SUITE_P(AllCurves, EccFastCurves, ::testing::ValuesIn(curve_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Points of order 2 and 4 exist on the cofactor-4 curves: doubling y = 0 gives infinity, and the
// additions inside the windows meet P + P and P + (-P) on such small orders.
TEST(EccFast, SmallOrderPointsOnCofactorFourCurves) {
    for (int nid : {NID_secp112r2, NID_secp128r2}) {
        SCOPED_TRACE(nid);
        const reference_curve rc(nid);
        ASSERT_TRUE(rc.group);
        ASSERT_EQ(4, rc.cofactor);
        std::mt19937_64 rng(nid);
        auto engine = make_engine(rc, true);
        // n·R has order dividing 4; find one of order 2 or 4.
        fast::point torsion;
        for (int attempt = 0; attempt < 50 && torsion.is_infinity; ++attempt) {
            point_ptr r = rc.random_curve_point(rng);
            torsion = rc.multiply(r.get(), rc.n);
        }
        ASSERT_FALSE(torsion.is_infinity);
        const point_ptr t = rc.to_ec(torsion);
        for (std::uint32_t k = 0; k < 9; ++k) {
            SCOPED_TRACE(k);
            integer kk(1);
            kk.set_small(k);
            fast::point r;
            ASSERT_TRUE(engine->multiply(r, torsion, kk));
            expect_same(rc.multiply(t.get(), kk), r);
        }
        // A point of order 2 (y = 0) doubles to infinity.
        integer two(1);
        two.set_small(2);
        fast::point order_two;
        ASSERT_TRUE(engine->multiply(order_two, torsion, two));
        if (order_two.is_infinity)
            order_two = torsion;
        EXPECT_TRUE(order_two.y.is_zero());
        fast::point r;
        ASSERT_TRUE(engine->multiply(r, order_two, two));
        EXPECT_TRUE(r.is_infinity);
    }
}

TEST(EccFast, RefusesPointsOffTheCurveAndOutOfRange) {
    const reference_curve rc(NID_X9_62_prime256v1);
    auto engine = make_engine(rc, true);
    integer k(1);
    k.set_small(5);
    const fast::point off{false, rc.gx, rc.gx};
    const fast::point x_is_p{false, rc.p, rc.gy};
    const fast::point y_beyond{false, rc.gx, plus_small(rc.p, 1)};
    for (const fast::point* q : {&off, &x_is_p, &y_beyond}) {
        fast::point r;
        r.is_infinity = false;
        EXPECT_FALSE(engine->is_on_curve(*q));
        EXPECT_FALSE(engine->multiply(r, *q, k));
        EXPECT_FALSE(r.is_infinity); // untouched
    }
    fast::point r;
    EXPECT_TRUE(engine->is_on_curve(fast::point{}));
    ASSERT_TRUE(engine->multiply(r, fast::point{}, k));
    EXPECT_TRUE(r.is_infinity);
}

TEST(EccFast, FactoriesRefuseWhatTheEngineCannotHold) {
    const reference_curve rc(NID_X9_62_prime256v1);
    integer even(rc.p);
    krel::bignum::sub_small(even.words(), 1);
    integer wide(19);
    wide.words()[0] = 1; // 577 bits
    wide.words()[18] = 1;
    integer one(1);
    one.set_small(1);
    EXPECT_FALSE(fast::curve::make(even, rc.a, rc.b));
    EXPECT_FALSE(fast::curve::make(wide, rc.a, rc.b));
    EXPECT_FALSE(fast::curve::make(one, one, one));
    EXPECT_FALSE(fast::curve::make(rc.p, rc.p, rc.b)); // a not below p
    EXPECT_FALSE(fast::prime_field::make(even));
    EXPECT_FALSE(fast::prime_field::make(wide));
    EXPECT_TRUE(fast::prime_field::make(rc.n));

    auto engine = fast::curve::make(rc.p, rc.a, rc.b);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->set_base_point(rc.gx, rc.gx, rc.n, true, -1)); // G off the curve
    EXPECT_FALSE(engine->set_base_point(rc.gx, rc.gy, even, true, -1));
    EXPECT_FALSE(engine->set_base_point(rc.gx, rc.gy, rc.n, true, 64));
    EXPECT_FALSE(engine->is_base_point(rc.generator()));
}

// The field of integers modulo a prime against the generic integers, for the curve primes and orders
// of all widths, with operands at the edges and wider than the modulus.
TEST(EccFast, PrimeFieldEqualsGenericIntegers) {
    std::mt19937_64 rng(7);
    for (const curve_case& cc : curve_cases) {
        SCOPED_TRACE(cc.name);
        const reference_curve rc(cc.nid);
        for (const integer* modulus : {&rc.p, &rc.n}) {
            auto field = fast::prime_field::make(*modulus);
            ASSERT_TRUE(field);
            std::vector<integer> values{integer(1), minus_small(*modulus, 1), minus_small(*modulus, 2),
                                        integer(*modulus), random_scalar(rng, modulus->width() + 5)};
            // Every bit of the modulus's width set, the widest chunk a reduction takes; a power of two
            // with a run of zero bits longer than a limb, and one of a few bits, for the inversion's
            // halvings.
            integer ones(modulus->width());
            for (auto& w : ones.words())
                w = 0xffffffff;
            values.push_back(ones);
            integer sparse(modulus->width());
            sparse.words()[1] = 1;
            values.push_back(sparse);
            integer small_power(1);
            small_power.words()[0] = 0x40;
            values.push_back(small_power);
            for (int i = 0; i < 12; ++i) {
                integer v = random_scalar(rng, modulus->width());
                v.mod(*modulus);
                values.push_back(v);
            }
            for (const integer& x : values) {
                SCOPED_TRACE("x = " + hex(x));
                integer reduced(x);
                field->reduce(reduced);
                integer expected(x);
                expected.mod(*modulus);
                EXPECT_EQ(hex(expected), hex(reduced));

                const integer& y = values[static_cast<std::size_t>(rng() % values.size())];
                integer product(x);
                field->multiply(product, y);
                integer expected_product(x);
                expected_product.mod_mul(*modulus, y);
                EXPECT_EQ(hex(expected_product), hex(product));
                // A factor wider than the modulus.
                integer wide_product(x);
                field->multiply(wide_product, values[4]);
                integer expected_wide(x);
                expected_wide.mod_mul(*modulus, values[4]);
                EXPECT_EQ(hex(expected_wide), hex(wide_product));

                // The fixed-sequence and the variable-time inversion give the same residue.
                integer inverse(x);
                field->invert(inverse);
                integer fast_inverse(x);
                field->invert_variable_time(fast_inverse);
                EXPECT_EQ(hex(inverse), hex(fast_inverse));
                if (expected.is_zero()) {
                    EXPECT_TRUE(inverse.is_zero());
                } else {
                    integer check(inverse);
                    check.mod_mul(*modulus, expected);
                    EXPECT_EQ("1", hex(check));
                }
            }
        }
    }
}

// The constant-time inversion runs a number of division-step batches fixed by the modulus's bit
// length, with its own bound below 46 bits, and its signed 62-bit limbs straddle the 64-bit ones
// differently at each width: tiny primes, primes just above and below a limb boundary and the widest.
TEST(EccFast, ConstantTimeInversionEqualsTheIntegers) {
    struct prime_case {
        const char* name;
        const char* hex;
    };
    const prime_case primes[] = {
        {"3", "3"},
        {"5", "5"},
        {"13", "d"},
        {"2^61 - 1", "1fffffffffffffff"},
        {"2^64 - 59", "ffffffffffffffc5"},
        {"2^127 - 1", "7fffffffffffffffffffffffffffffff"},
        {"2^255 - 19", "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed"},
        {"2^448 - 2^224 - 1", "fffffffffffffffffffffffffffffffffffffffffffffffffffffffe"
                              "ffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"2^521 - 1", "1fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
                      "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
        {"2^130 - 5", "3fffffffffffffffffffffffffffffffb"},
        {"2^107 - 1", "7ffffffffffffffffffffffffff"},
        {"2^64 + 13", "1000000000000000d"},
        {"a 45-bit prime", "1a424d4dc379"},
        {"a 46-bit prime", "3d139a096a25"},
        {"a 576-bit prime", "e9b389297039738af9553f53abf7c404a336f9da28aedb0c34bcf951b040ca7f92a7d17e8b7048d6"
                            "a37e4db87ef1cf4ebbbf05a9739c040c545ec06a596c3fc42caa58d662de726b"},
    };
    std::mt19937_64 rng(11);
    for (const prime_case& pc : primes) {
        SCOPED_TRACE(pc.name);
        BIGNUM* raw = nullptr;
        ASSERT_NE(BN_hex2bn(&raw, pc.hex), 0);
        const bn_ptr bn(raw);
        ASSERT_EQ(BN_check_prime(bn.get(), nullptr, nullptr), 1);
        const integer modulus = to_integer(bn.get());
        auto field = fast::prime_field::make(modulus);
        ASSERT_TRUE(field);
        std::vector<integer> values{integer(1), minus_small(modulus, 1), plus_small(integer(1), 1)};
        for (int i = 0; i < 6; ++i) {
            integer v = random_scalar(rng, modulus.width());
            v.mod(modulus);
            values.push_back(v);
        }
        for (const integer& x : values) {
            if (x.is_zero())
                continue;
            SCOPED_TRACE("x = " + hex(x));
            integer inverse(x);
            field->invert(inverse);
            integer check(inverse);
            check.mod_mul(modulus, x);
            EXPECT_EQ("1", hex(check));
            integer euclid(x);
            field->invert_variable_time(euclid);
            EXPECT_EQ(hex(euclid), hex(inverse));
        }
    }
}

// The shared base-point table is built once, under concurrent first use, and every thread sees a
// complete one.
TEST(EccFast, SharedBaseTableUnderConcurrentFirstUse) {
    const reference_curve rc(NID_secp384r1);
    std::mt19937_64 rng(384);
    const integer k = random_scalar(rng, rc.n.width());
    const fast::point expected = rc.multiply(nullptr, k);
    std::vector<std::unique_ptr<fast::curve>> engines;
    for (int i = 0; i < 4; ++i) {
        engines.push_back(fast::curve::make(rc.p, rc.a, rc.b));
        ASSERT_TRUE(engines.back()->set_base_point(rc.gx, rc.gy, rc.n, true, 14));
    }
    std::vector<fast::point> results(engines.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < engines.size(); ++i)
        threads.emplace_back([&, i] { EXPECT_TRUE(engines[i]->multiply(results[i], rc.generator(), k)); });
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        expect_same(expected, r);
}

// ---- The secp256r1 field kernel ----

namespace detail = fast::detail;

struct p256_prime {
    static constexpr detail::fe<4> m{{0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001}};
    static constexpr detail::u64 m_inv = 1;
    static constexpr bool p256_shape = true;
};

struct p256_prime_kernel : p256_prime {
    static constexpr bool adx_kernel = true;
};

integer integer_of(const detail::fe<4>& v) {
    integer r(8);
    for (int i = 0; i < 4; ++i) {
        r.words()[7 - 2 * i] = static_cast<krel::bignum::word>(v.v[i]);
        r.words()[6 - 2 * i] = static_cast<krel::bignum::word>(v.v[i] >> 32);
    }
    return r;
}

// Operands below p at the edges of the limbs and of the reductions, then random ones.
std::vector<detail::fe<4>> p256_operands(std::mt19937_64& rng) {
    const detail::fe<4>& p = p256_prime::m;
    std::vector<detail::fe<4>> values{
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{p.v[0] - 1, p.v[1], p.v[2], p.v[3]}}, // p - 1
        {{p.v[0] - 2, p.v[1], p.v[2], p.v[3]}}, // p - 2
        {{0, 0, 0, p.v[3]}},
        {{~0ULL, ~0ULL, ~0ULL, p.v[3] - 1}},
        {{~0ULL, ~0ULL, ~0ULL, 0x7fffffffffffffff}},
        {{0, 0, 0, 0x8000000000000000}},
        {{~0ULL, 0, ~0ULL, 0}},
        {{0xffffffff, 0xffffffff00000000, 0xffffffff, 0xffffffff}},
        {{2, 0, 0, 0}},
        {{0, 1, 0, 0}},
    };
    for (int i = 0; i < 200; ++i) {
        detail::fe<4> v{{rng(), rng(), rng(), rng()}};
        // Random values are reduced by one subtraction (all are below 2p).
        detail::fe<4> d;
        if (detail::sub_n<4>(d.v, v.v, p.v) == 0)
            v = d;
        values.push_back(v);
    }
    return values;
}

#if defined(__x86_64__)
// The MULX/ADX kernel against the portable Montgomery code and against the generic integers
// (x·R = a·b mod p), on every pair of the operand table; the assembly addition and subtraction that
// come with it against the portable ones.
TEST(EccFastP256Kernel, EqualsThePortableCodeAndTheIntegers) {
    if (!detail::p256_kernel_available())
        GTEST_SKIP() << "the processor lacks BMI2 or ADX";
    std::mt19937_64 rng(256);
    const std::vector<detail::fe<4>> values = p256_operands(rng);
    detail::mont_field<4, p256_prime> portable{};
    detail::mont_field<4, p256_prime_kernel> kernel{};
    const integer p = integer_of(p256_prime::m);
    integer r_mod_p(9);
    r_mod_p.words()[0] = 1; // 2^256
    r_mod_p.mod(p);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const detail::fe<4>& a = values[i];
        SCOPED_TRACE("a = " + hex(integer_of(a)));
        detail::fe<4> expected, actual;
        portable.sqr(expected, a);
        krel_p256_sqr_mont_adx(actual.v, a.v);
        ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
        // In place, as the point formulas call it.
        actual = a;
        krel_p256_sqr_mont_adx(actual.v, actual.v);
        ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
        for (std::size_t j = 0; j < values.size(); j += (i < 12 ? 1 : 17)) {
            const detail::fe<4>& b = values[j];
            SCOPED_TRACE("b = " + hex(integer_of(b)));
            portable.mul(expected, a, b);
            krel_p256_mul_mont_adx(actual.v, a.v, b.v);
            ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
            integer lhs = integer_of(actual);
            lhs.mod_mul(p, r_mod_p);
            integer rhs = integer_of(a);
            rhs.mod_mul(p, integer_of(b));
            ASSERT_EQ(hex(rhs), hex(lhs));
            ASSERT_LT(krel::bignum::compare(integer_of(actual), p), 0);
            portable.add(expected, a, b);
            kernel.add(actual, a, b);
            ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
            portable.sub(expected, a, b);
            kernel.sub(actual, a, b);
            ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
            // In place on either side.
            actual = a;
            kernel.sub(actual, actual, b);
            ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
            actual = b;
            kernel.sub(actual, a, actual);
            ASSERT_EQ(hex(integer_of(expected)), hex(integer_of(actual)));
        }
    }
}
#endif

// The secp256r1 engine with the kernel and with the portable code (the processor features masked
// off while it is built) give OpenSSL's points for the generator, other points and the sum of two
// products.
TEST(EccFastP256Kernel, EnginesWithAndWithoutTheKernelEqualOpenSsl) {
    const reference_curve rc(NID_X9_62_prime256v1);
    ASSERT_TRUE(rc.group);
    std::mt19937_64 rng(2560);
    const integer m = random_scalar(rng, rc.n.width());
    const point_ptr q = rc.to_ec(rc.multiply(nullptr, m));
    const fast::point base = rc.to_point(q.get());
    for (const bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "kernel when available");
        std::unique_ptr<fast::curve> engine;
        std::unique_ptr<fast::prime_field> field;
        {
            std::optional<krel::cpu::hidden::scoped_restriction> restriction;
            if (portable)
                restriction.emplace(krel::cpu::feature_set{});
            engine = make_engine(rc, true);
            field = fast::prime_field::make(rc.p);
        }
        ASSERT_TRUE(engine && field);
        for (const integer& k : scalar_table(rc.n, rng, 6)) {
            SCOPED_TRACE("k = " + hex(k));
            fast::point r;
            ASSERT_TRUE(engine->multiply(r, rc.generator(), k, 256));
            expect_same(rc.multiply(nullptr, k), r);
            ASSERT_TRUE(engine->multiply(r, base, k, 256));
            expect_same(rc.multiply(q.get(), k), r);
            ASSERT_TRUE(engine->multiply_public(r, base, k));
            expect_same(rc.multiply(q.get(), k), r);
            ASSERT_TRUE(engine->multiply_add(r, k, base, m));
            point_ptr sum(EC_POINT_new(rc.group.get()));
            ASSERT_EQ(1, EC_POINT_mul(rc.group.get(), sum.get(), to_bn(k).get(), q.get(), to_bn(m).get(),
                                      rc.ctx.get()));
            expect_same(rc.to_point(sum.get()), r);
            // The field's inversion (the addition chain) undoes multiplication.
            integer x(k);
            field->reduce(x);
            integer inverse(x);
            field->invert(inverse);
            if (x.is_zero()) {
                EXPECT_TRUE(inverse.is_zero());
            } else {
                field->multiply(inverse, x);
                EXPECT_EQ("1", hex(inverse));
            }
        }
    }
}

} // namespace

// ---- The engine behind the domain's objects, against the generic arithmetic ----

namespace {

namespace ecc = krel::public_key_cryptography::ecc;
using generic_group = ecc::hidden::curve_group<ecc::hidden::unbounded_field_fp>;

bool same(const ecc::affine_point& a, const ecc::affine_point& b) {
    if (a.is_infinity || b.is_infinity)
        return a.is_infinity == b.is_infinity;
    return krel::bignum::compare(a.x, b.x) == 0 && krel::bignum::compare(a.y, b.y) == 0;
}

std::string text_of(const ecc::affine_point& p) {
    return p.is_infinity ? std::string("infinity") : hex(p.x) + ", " + hex(p.y);
}

// Every named curve: secret and public multiplication, addition and the curve test of the domain's
// (fast) group equal the generic group's on random points, on the generator, on infinity and on
// points off the curve; the order field's fast operations equal the generic field's. One test per
// curve: under the sanitizers the whole set takes minutes on one thread.
class EccFastNamedCurve : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(EccFastNamedCurve, EqualsTheGenericArithmetic) {
    const std::int32_t id = GetParam();
    std::mt19937_64 rng(11 + static_cast<std::uint64_t>(id));
    {
        ecc::domain_parameters parameters;
        parameters.curve = static_cast<ecc::named_curve>(id);
        const auto d = ecc::make_domain(parameters);
        ASSERT_TRUE(d);
        const auto* fast_group = dynamic_cast<const ecc::hidden::fast_group*>(d->group.get());
        ASSERT_TRUE(fast_group);
        const generic_group& generic = fast_group->generic();
        const integer& n = d->order->modulus();
        const auto bits = static_cast<std::int32_t>(krel::bignum::bit_length(n.words()));

        std::vector<ecc::affine_point> points{d->generator, ecc::affine_point{}};
        for (int i = 0; i < 1; ++i) {
            ecc::affine_point q;
            generic.multiply(q, d->generator, random_scalar(rng, n.width()).words());
            points.push_back(q);
        }
        ecc::affine_point off{false, d->generator.x, d->generator.x};
        points.push_back(off);
        for (const auto& p : points) {
            SCOPED_TRACE(text_of(p));
            EXPECT_EQ(generic.is_on_curve(p), d->group->is_on_curve(p));
            for (const integer& k : scalar_table(n, rng, 1)) {
                SCOPED_TRACE("k = " + hex(k));
                ecc::affine_point expected, actual;
                generic.multiply(expected, p, k.words());
                d->group->multiply(actual, p, k.words());
                EXPECT_TRUE(same(expected, actual)) << text_of(expected) << " / " << text_of(actual);
                if (krel::bignum::bit_length(k.words()) <= bits) {
                    // Off the curve the generic ladder and double-and-add part ways; each is the
                    // reference for its own operation.
                    generic.multiply_secret(expected, p, k.words(), bits);
                    d->group->multiply_secret(actual, p, k.words(), bits);
                    EXPECT_TRUE(same(expected, actual)) << text_of(expected) << " / " << text_of(actual);
                }
            }
            for (const auto& q : points) {
                ecc::affine_point expected, actual;
                generic.add(expected, p, q);
                d->group->add(actual, p, q);
                EXPECT_TRUE(same(expected, actual)) << text_of(q);
            }
        }

        ecc::hidden::unbounded_field_fp order_field(n.words());
        for (int i = 0; i < 3; ++i) {
            integer x = random_scalar(rng, n.width() + 2);
            integer y = random_scalar(rng, n.width());
            integer fx(x), gx(x);
            d->order->reduce(fx);
            order_field.reduce(gx);
            EXPECT_EQ(hex(gx), hex(fx));
            integer fy(y), gy(y);
            d->order->reduce(fy);
            order_field.reduce(gy);
            integer fp(fx), gp(gx);
            d->order->multiply(fp, fy.words());
            order_field.multiply(gp, gy.words());
            EXPECT_EQ(hex(gp), hex(fp));
            d->order->invert(fp);
            order_field.invert(gp);
            EXPECT_EQ(hex(gp), hex(fp));
            integer fq(fx), gq(gx);
            d->order->divide(fq, fy);
            order_field.divide(gq, gy);
            EXPECT_EQ(hex(gq), hex(fq));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, EccFastNamedCurve,
                         ::testing::Range(std::int32_t{1}, ecc::named_curve_count + 1));

// Explicit parameters: a prime modulus outside the named curves takes the engine, a composite one
// or a singular curve keeps the generic objects, and the results agree.
TEST(EccFastObjects, ExplicitCurvesChooseByPrimality) {
    // y^2 = x^3 + 2x + 3 over the prime 2^127 - 1, and over the composite 2^127 + 1.
    integer prime(4), composite(4), a(4), b(4);
    for (auto* v : {&prime, &composite})
        for (auto& w : v->words())
            w = 0xFFFFFFFF;
    prime.words()[0] = 0x7FFFFFFF;
    composite.words()[0] = 0x80000000;
    for (auto& w : composite.words())
        if (&w != &composite.words()[0])
            w = 0;
    composite.words()[3] = 1;
    a.words()[3] = 2;
    b.words()[3] = 3;
    auto fast_objects = ecc::hidden::make_group(prime.words(), a.words(), b.words());
    ASSERT_TRUE(dynamic_cast<const ecc::hidden::fast_group*>(fast_objects.get()));
    EXPECT_FALSE(dynamic_cast<const ecc::hidden::fast_group*>(
        ecc::hidden::make_group(composite.words(), a.words(), b.words()).get()));
    integer zero(4);
    EXPECT_FALSE(dynamic_cast<const ecc::hidden::fast_group*>(
        ecc::hidden::make_group(prime.words(), zero.words(), zero.words()).get())); // singular
    EXPECT_FALSE(dynamic_cast<const ecc::hidden::fast_group*>(
        ecc::hidden::make_group(composite.words(), a.words(), b.words()).get()));

    const generic_group generic(prime.words(), a.words(), b.words());
    std::mt19937_64 rng(127);
    int found = 0;
    while (found < 3) {
        // A point from a random x with a root.
        ecc::affine_point p{false, random_scalar(rng, 4), integer(1)};
        p.x.mod(prime);
        p.y.words()[0] = static_cast<krel::bignum::word>(rng() & 1);
        if (!generic.decompress(p))
            continue;
        ++found;
        for (int i = 0; i < 3; ++i) {
            const integer k = random_scalar(rng, 4 + i);
            ecc::affine_point expected, actual;
            generic.multiply(expected, p, k.words());
            fast_objects->multiply_secret(actual, p, k.words(), 128);
            EXPECT_TRUE(same(expected, actual));
            fast_objects->multiply(actual, p, k.words());
            EXPECT_TRUE(same(expected, actual));
        }
    }
}

} // namespace
