/*
 * Checks the elliptic-curve layer from the bottom up: arithmetic modulo p, the group law, scalar
 * multiplication, point decoding, and the building and sharing of curve domains. Expected values
 * come from brute force, tiny moduli worked by hand, or a second route that must reach the same
 * point. The helpers reach through a domain's group to the generic curve and its field, which
 * several tests then drive directly. Field operations such as multiply and square_root overwrite
 * their first argument, so inputs needed later are copied first. Numbers keep their least
 * significant word last.
 */
#include "ecc_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_ecc_fast_objects.h"
#include "krel_ecc_named_curves.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

using namespace ecc_test;
using krel::bignum::integer;
using krel_test::from_hex;
using krel_test::view;

namespace {

using field_fp = ecc::hidden::unbounded_field_fp;
using generic_group = ecc::hidden::curve_group<field_fp>;

integer small(std::uint32_t v) {
    integer x;
    x.set_small(v);
    return x;
}

// Euler's criterion.
bool is_residue(const field_fp& f, const integer& g) {
    // Zero is its own square, but raising it to a power gives 0 and not 1, so the criterion below
    // would wrongly turn it down.
    if (g.is_zero())
        return true;
    // The exponent is (p - 1) / 2. For p = 11 it is 5, and 2^5 = 32 = 10 mod 11, which is not 1,
    // so 2 has no root there. The test holds for odd prime moduli, not for composites.
    integer e(f.modulus());
    (void)krel::bignum::sub_small(e.words(), 1);
    krel::bignum::shift_right(e.words(), 1);
    integer r(g);
    f.power(r, e.words());
    return equal(r.words(), small(1).words());
}

// Fills as many words as the bound has and reduces, so the result lies in [0, bound - 1]. Zero can
// come out, and callers must allow for it.
integer random_below(const integer& bound, std::mt19937& rng) {
    integer x(bound.width());
    for (auto& w : x.words())
        w = rng();
    x.mod(bound);
    return x;
}

// Finds the generic curve behind either kind of group: a fast group carries one beside its own
// arithmetic, and any other group is expected to wrap one directly. Callers keep the domain alive
// while they use the reference.
const generic_group& generic(const ecc::domain& d) {
    if (const auto* fast = dynamic_cast<const ecc::hidden::fast_group*>(d.group.get()))
        return fast->generic();
    // A cast to a reference has no null result: a group of some third kind throws std::bad_cast
    // here and fails the test.
    return dynamic_cast<const ecc::hidden::group::implementation_<generic_group>&>(*d.group).curve();
}

// The inverse of (x, y) is (x, -y), and infinity is its own inverse. The sign changes on a copy,
// so p, often the domain's generator, stays intact.
ecc::affine_point negated(const ecc::domain& d, const ecc::affine_point& p) {
    ecc::affine_point n{p.is_infinity, p.x, p.y};
    if (!p.is_infinity) {
        const field_fp& f = generic(d).field();
        f.negate(n.y);
    }
    return n;
}

} // namespace

// The three residue classes of the square root, exhaustively on small primes and on random squares
// and non-squares of the curve primes that fall in each class.
TEST(ecc_field, square_roots_in_every_residue_class) {
    // 11 and 19 are 3 mod 4, 13 and 29 are 5 mod 8, and the last four are 1 mod 8. A replacement
    // prime must keep all three classes covered.
    for (std::uint32_t p : {11u, 19u, 13u, 29u, 17u, 41u, 73u, 97u}) {
        SCOPED_TRACE(p);
        const field_fp f(small(p).words());
        for (std::uint32_t g = 0; g < p; ++g) {
            // Squaring all x below p decides the answer independently of the field code. The
            // largest product is 96 * 96, far inside 32 bits.
            bool residue = false;
            for (std::uint32_t x = 0; x < p; ++x)
                residue = residue || (x * x) % p == g;
            integer root = small(g);
            ASSERT_EQ(f.square_root(root), residue) << g;
            if (residue) {
                // Both r and p - r are valid roots, so the root is squared and compared with g
                // instead of being matched to one expected value.
                EXPECT_EQ((root.words()[root.width() - 1] * root.words()[root.width() - 1]) % p, g);
            }
        }
    }
    std::mt19937 rng(5);
    // The same classes at full size: secp256r1 and brainpoolP512r1 have p = 3 mod 4, secp224k1 has
    // p = 5 mod 8, and secp224r1 has p = 1 mod 8.
    for (auto curve : {ecc::named_curve::secp256r1, ecc::named_curve::secp224k1, ecc::named_curve::secp224r1,
                       ecc::named_curve::brainpoolP512r1}) {
        const auto d = named_domain(curve);
        const field_fp& f = generic(*d).field();
        SCOPED_TRACE(static_cast<int>(curve));
        integer zero = small(0);
        ASSERT_TRUE(f.square_root(zero));
        EXPECT_TRUE(zero.is_zero());
        for (int i = 0; i < 4; ++i) {
            integer x = random_below(f.modulus(), rng);
            // g becomes x * x, so a root is certain to exist without asking the code under test.
            integer g(x);
            f.multiply(g, x.words());
            integer root(g);
            ASSERT_TRUE(f.square_root(root));
            integer check(root);
            f.multiply(check, root.words());
            EXPECT_TRUE(equal(check.words(), g.words()));
            // A non-residue times a non-zero square is a non-residue.
            integer z = small(2);
            // An odd prime has as many non-residues as non-zero residues, so the upward search
            // from 2 ends.
            while (is_residue(f, z))
                z.add_small(1);
            integer non(g);
            f.multiply(non, z.words());
            // If x was drawn as zero, the product is zero too, which does have a root, so the
            // refusal is not expected then.
            if (!non.is_zero()) {
                EXPECT_FALSE(f.square_root(non));
            }
        }
    }
}

// A modulus from explicit curve parameters need not be prime. For these composites of the class
// p = 1 mod 8, -1 passes Euler's criterion and every Lucas draw keeps Q0 at 1 or -1 while no root
// exists: the draws must run out and refuse instead of looping for ever. Roots that do exist are still
// found (and checked) when the composite has them.
TEST(ecc_field, square_root_of_a_composite_modulus_ends) {
    // In the first three rows g is -1: 8 mod 9, 32 mod 33 and 104 mod 105. Each modulus has the
    // factor 3, where -1 is not a square, so no root can exist. The other rows have one, such as 8
    // * 8 = 64 mod 65.
    const struct {
        std::uint32_t modulus;
        std::uint32_t g;
        bool has_root;
    } cases[] = {
        {9, 8, false}, {33, 32, false}, {105, 104, false}, {33, 1, true}, {65, 64, true}, {9, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.g) + " mod " + std::to_string(c.modulus));
        const field_fp f(small(c.modulus).words());
        integer root = small(c.g);
        const bool found = f.square_root(root);
        if (!c.has_root) {
            EXPECT_FALSE(found);
            continue;
        }
        // A refusal passes here even though a root exists, since the search is not bound to
        // succeed on a composite. A root that is returned must be right: for 64 mod 65 both 8 and
        // 57 would do, as 57 * 57 = 3249 = 49 * 65 + 64.
        if (found) {
            const std::uint64_t r = root.words()[root.width() - 1];
            EXPECT_EQ(r * r % c.modulus, c.g);
        }
    }
}

// Works in the integers mod 5, where results can be checked by hand. Several steps reuse x from
// the step before, so their order matters.
TEST(ecc_field, element_operations) {
    const field_fp f(small(5).words());
    EXPECT_FALSE(f.is_nonzero_element(small(0).words()));
    EXPECT_TRUE(f.is_nonzero_element(small(4).words()));
    EXPECT_FALSE(f.is_element(small(5).words()));
    integer x = small(0);
    // Plain p - x would give 5 for zero, which is not a valid element; negation must keep 0 as 0.
    f.negate(x);
    EXPECT_TRUE(x.is_zero());
    // 4 + 3 = 7 wraps to 2, then 2 - 4 = -2 wraps to 3, and the inverse of 3 is 2 because 3 * 2 =
    // 6 = 1 mod 5.
    x = small(4);
    f.add(x, small(3).words());
    EXPECT_EQ(x.words()[0], 2u);
    f.subtract(x, small(4).words());
    EXPECT_EQ(x.words()[0], 3u);
    f.invert(x);
    EXPECT_EQ(x.words()[0], 2u);
    // Zero has no inverse; the contract is that invert leaves it as zero, with no error reported.
    x = small(0);
    f.invert(x);
    EXPECT_TRUE(x.is_zero());
    // The inverse of 4 mod 5 is 4 itself, so 3 / 4 = 3 * 4 = 12 = 2.
    x = small(3);
    f.divide(x, small(4));
    EXPECT_EQ(x.words()[0], 2u);
    x = small(23);
    f.reduce(x);
    EXPECT_EQ(x.words()[0], 3u);
    // random_nonzero covers [1, p - 1] and nothing else.
    std::array<int, 5> seen{};
    // With four possible values, 400 even draws give about 100 of each, so a value missing by
    // chance is out of the question in practice.
    for (int i = 0; i < 400; ++i) {
        integer r;
        f.random_nonzero(r);
        ASSERT_EQ(r.width(), 1);
        // This has to stop the test before the increment below, because the drawn value is used as
        // an index into five counters.
        ASSERT_TRUE(f.is_nonzero_element(r.words()));
        ++seen[r.words()[0]];
    }
    EXPECT_EQ(seen[0], 0);
    for (int v = 1; v < 5; ++v)
        EXPECT_GT(seen[v], 0);
}

// Addition's special cases, affine and projective alike, on a prime-order curve with a = 0
// (secp256k1: the cube root of unity gives distinct points sharing y) and on a small curve with a
// point of order 2.
TEST(ecc_group, addition_special_cases) {
    const auto d = named_domain(ecc::named_curve::secp256k1);
    const generic_group& g = generic(*d);
    const field_fp& f = g.field();
    const ecc::affine_point& p = d->generator;
    ecc::affine_point r;

    // P and -P share x, so the chord is vertical and its slope would divide by zero; the sum must
    // come out as infinity. The projective and the complete addition get the same pair below.
    g.add(r, p, negated(*d, p));
    EXPECT_TRUE(r.is_infinity);
    ecc::hidden::projective_point pp, pn, pr;
    g.to_projective(pp, p);
    g.to_projective(pn, negated(*d, p));
    g.projective_add(pr, pp, pn);
    g.to_affine(r, pr);
    EXPECT_TRUE(r.is_infinity);
    g.complete_add(pr, pp, pn);
    g.to_affine(r, pr);
    EXPECT_TRUE(r.is_infinity);

    // P + P: tangent, projective doubling, projective addition and the complete law agree.
    ecc::affine_point twice;
    // The chord slope is 0 / 0 for equal points, so add has to notice them and use the tangent.
    // The result serves as reference for the three projective routes, which is why it must first
    // be on the curve.
    g.add(twice, p, p);
    ASSERT_TRUE(g.is_on_curve(twice));
    g.projective_double(pr, pp);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, twice));
    g.projective_add(pr, pp, pp);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, twice));
    g.complete_add(pr, pp, pp);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, twice));
    // Infinity is neutral everywhere.
    g.add(r, ecc::affine_point{}, p);
    EXPECT_TRUE(same_point(r, p));
    // pn held -P until now and is reused for infinity; pp still holds P and is needed down to the
    // chord checks.
    g.to_projective(pn, ecc::affine_point{});
    g.complete_add(pr, pn, pp);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, p));

    // (β·x, y) shares y with (x, y): the chord rule applies.
    integer beta = small(2);
    // beta is 2^((p - 1) / 3), whose cube is 2^(p - 1) = 1. The division is exact because p = 1
    // mod 3 for this curve. If 2 were a cube, beta would be 1 and q would equal p, hence the
    // assertion after the power.
    integer e(f.modulus());
    (void)krel::bignum::sub_small(e.words(), 1);
    (void)krel::bignum::div_small(e.words(), 3);
    f.power(beta, e.words());
    ASSERT_FALSE(equal(beta.words(), small(1).words()));
    // With a = 0 the right-hand side is x^3 + b, and (beta * x)^3 equals x^3, so the same y fits
    // both points.
    ecc::affine_point q{false, p.x, p.y};
    f.multiply(q.x, beta.words());
    ASSERT_TRUE(g.is_on_curve(q));
    ecc::affine_point chord;
    // The y difference is zero but the x difference is not. An addition that took equal y alone as
    // a sign of equal points would double by mistake.
    g.add(chord, p, q);
    ASSERT_TRUE(g.is_on_curve(chord));
    ecc::hidden::projective_point pq;
    g.to_projective(pq, q);
    g.projective_add(pr, pp, pq);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, chord));
    g.complete_add(pr, pp, pq);
    g.to_affine(r, pr);
    EXPECT_TRUE(same_point(r, chord));

    // y^2 = x^3 + x over F_23: (0, 0) has order 2.
    const generic_group small_curve(small(23).words(), small(1).words(), small(0).words());
    const ecc::affine_point two_torsion{false, small(0), small(0)};
    ASSERT_TRUE(small_curve.is_on_curve(two_torsion));
    // With y = 0 the point is its own negative, and the tangent slope would divide by 2y = 0.
    // Doubling must therefore give infinity, on the affine route, the projective route and through
    // a scalar of 2.
    small_curve.add(r, two_torsion, two_torsion);
    EXPECT_TRUE(r.is_infinity);
    small_curve.to_projective(pp, two_torsion);
    small_curve.projective_double(pr, pp);
    small_curve.to_affine(r, pr);
    EXPECT_TRUE(r.is_infinity);
    small_curve.multiply(r, two_torsion, small(2).words());
    EXPECT_TRUE(r.is_infinity);
}

// The fixed-length ladder gives the double-and-add results on every curve, including the edge scalars.
TEST(ecc_group, secret_ladder_matches_double_and_add) {
    std::mt19937 rng(99);
    for (const auto& c : all_curves()) {
        SCOPED_TRACE(c.name);
        const auto d = named_domain(c.curve);
        const auto& n = d->order->modulus();
        // The ladder length comes from the public order n and not from the scalar, so small
        // scalars such as 0 and 1 are passed with the same length as n - 1.
        const auto bits = static_cast<std::int32_t>(krel::bignum::bit_length(n.words()));
        integer n_plus_one(n);
        n_plus_one.add_small(1);
        integer n_minus_one(n);
        (void)krel::bignum::sub_small(n_minus_one.words(), 1);
        // 0 and n must both give infinity, and n - 1 gives the negated base. The random scalar has
        // to stay last, because the loop below picks it out by position.
        const std::vector<integer> scalars = {small(0),    small(1), small(2),
                                              n_minus_one, n,        random_below(n, rng)};
        ecc::affine_point point;
        // Taking a multiple of the generator keeps the second base in the subgroup of order n,
        // also on curves whose cofactor is above 1.
        d->group->multiply(point, d->generator, random_below(n, rng).words());
        for (const auto& k : scalars) {
            // A second base point only for the random scalar: the edge scalars behave alike for any.
            for (const ecc::affine_point* base : {&d->generator, &point}) {
                // This compares addresses, not values, so k must remain a reference into the
                // vector.
                if (base == &point && &k != &scalars.back())
                    continue;
                ecc::affine_point expected, got;
                d->group->multiply(expected, *base, k.words());
                d->group->multiply_secret(got, *base, k.words(), bits);
                EXPECT_TRUE(same_point(expected, got)) << krel_test::to_hex(bytes_of(k.words()));
                // Holds for the scalars 0 and n as well, so is_on_curve has to count infinity as
                // on the curve.
                EXPECT_TRUE(d->group->is_on_curve(got));
            }
        }
        // The double-and-add walk does not reduce its scalar; a ladder handed a wider scalar widens.
        ecc::affine_point r;
        // n times the generator is infinity, so n + 1 must lead back to the generator itself.
        d->group->multiply(r, d->generator, n_plus_one.words());
        EXPECT_TRUE(same_point(r, d->generator));
        d->group->multiply_secret(r, d->generator, n_plus_one.words(), bits);
        EXPECT_TRUE(same_point(r, d->generator));
        d->group->multiply(r, ecc::affine_point{}, n_minus_one.words());
        EXPECT_TRUE(r.is_infinity);
        d->group->multiply_secret(r, ecc::affine_point{}, n_minus_one.words(), bits);
        EXPECT_TRUE(r.is_infinity);
    }
}

// Derives valid and damaged encodings from the generator and checks what decode_point makes of
// them. With m bytes per coordinate, infinity is the single byte 00, the compressed form is a tag
// 02 or 03 and x, and the uncompressed form is 04, x and y.
TEST(ecc_group, decode_point) {
    for (auto curve : {ecc::named_curve::secp256r1, ecc::named_curve::secp112r2, ecc::named_curve::secp224r1,
                       ecc::named_curve::secp521r1}) {
        const auto d = named_domain(curve);
        SCOPED_TRACE(static_cast<int>(curve));
        const std::int32_t m = ecc::field_element_bytes(*d);
        krel::sensitive_pod_buffer<unsigned char> encoded_g;
        ecc::encode_point(encoded_g, d->generator, *d);
        const bytes g = bytes_of(encoded_g.view());
        ASSERT_EQ(static_cast<std::int32_t>(g.size()), 2 * m + 1);
        const bytes x(g.begin() + 1, g.begin() + 1 + m);
        const bytes y(g.begin() + 1 + m, g.end());
        // p itself is the smallest coordinate out of range, yet it fits in m bytes, so its refusal
        // must come from the range check and not from the length.
        bytes p(static_cast<std::size_t>(m));
        ASSERT_TRUE(krel::bignum::to_fixed_bytes(krel_test::mview(p), d->group->field_modulus().words()));
        const unsigned char parity = y.back() & 1;
        auto join = [](std::initializer_list<bytes> parts) {
            bytes out;
            for (const auto& part : parts)
                out.insert(out.end(), part.begin(), part.end());
            return out;
        };
        // Changing the last bit moves y by one. For this x the curve holds just y and p - y, so
        // the new pair misses it.
        bytes off_curve = g;
        off_curve.back() ^= 1;
        // An x whose right-hand side has no root.
        bytes rootless;
        // Tries x = 1, 2, 3 and so on until decompression finds no root. About half of all x
        // values have none, so the search is short.
        for (std::uint32_t v = 1;; ++v) {
            ecc::affine_point probe{false, small(v), small(0)};
            if (!d->group->decompress(probe)) {
                // Lays out the tag and m zero bytes; v is then written over those m bytes, padded
                // with zeros on the left.
                rootless = join({bytes{0x02}, bytes(static_cast<std::size_t>(m - 4)), from_hex("00000000")});
                krel::bignum::integer xv = small(v);
                ASSERT_TRUE(krel::bignum::to_fixed_bytes(
                    krel::array_ref<unsigned char>(rootless.data() + 1, m), xv.words()));
                break;
            }
        }
        enum class expect { infinity, generator, off_curve, refused };
        // The tag for the right parity is 02 | parity and for the wrong one 03 ^ parity: an odd y
        // gives 03 and 02, an even y gives 02 and 03. The hybrid row carries the matching parity,
        // so it is refused for its form alone.
        const struct {
            const char* what;
            bytes encoded;
            expect outcome;
        } cases[] = {
            {"infinity", {0x00}, expect::infinity},
            {"other single byte", {0x04}, expect::refused},
            {"empty", {}, expect::refused},
            {"uncompressed", g, expect::generator},
            {"compressed", join({bytes{static_cast<unsigned char>(0x02 | parity)}, x}), expect::generator},
            {"compressed, wrong parity", join({bytes{static_cast<unsigned char>(0x03 ^ parity)}, x}),
             expect::off_curve /* the negated point */},
            {"x equal to p", join({bytes{0x04}, p, y}), expect::refused},
            {"y equal to p", join({bytes{0x04}, x, p}), expect::refused},
            {"compressed x equal to p", join({bytes{0x02}, p}), expect::refused},
            {"one byte short", bytes(g.begin(), g.end() - 1), expect::refused},
            {"one byte long", join({g, bytes{0}}), expect::refused},
            {"hybrid form", join({bytes{static_cast<unsigned char>(0x06 | parity)}, x, y}), expect::refused},
            {"compressed tag on the long form", join({bytes{0x02}, x, y}), expect::refused},
            {"uncompressed tag on the short form", join({bytes{0x04}, x}), expect::refused},
            {"off the curve", off_curve, expect::off_curve},
            {"no square root", rootless, expect::refused},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            record_fuzz_seed("ecc_fuzz",
                             fuzz_prefix(fuzz_seed::ecc_decode_point, static_cast<unsigned char>(curve)),
                             c.encoded);
            // 7 and 9 are markers: a refused decode that had already written to its target would
            // show up as a change in them.
            ecc::affine_point out{false, small(7), small(9)};
            const bool ok = ecc::decode_point(out, view(c.encoded), *d);
            switch (c.outcome) {
            case expect::infinity:
                ASSERT_TRUE(ok);
                EXPECT_TRUE(out.is_infinity);
                break;
            case expect::generator:
                ASSERT_TRUE(ok);
                EXPECT_TRUE(same_point(out, d->generator));
                break;
            case expect::off_curve:
                ASSERT_TRUE(ok);
                EXPECT_FALSE(same_point(out, d->generator));
                // This outcome covers two cases. The compressed form with the other parity yields
                // the negated generator, which is on the curve. The uncompressed form is accepted
                // without testing the curve equation, so callers of decode_point must check
                // is_on_curve themselves.
                EXPECT_EQ(d->group->is_on_curve(out), c.encoded[0] != 0x04);
                break;
            case expect::refused:
                EXPECT_FALSE(ok);
                // The target is left as it was.
                EXPECT_FALSE(out.is_infinity);
                EXPECT_TRUE(equal(out.x.words(), small(7).words()));
                EXPECT_TRUE(equal(out.y.words(), small(9).words()));
                break;
            }
        }
    }
    // A domain without parameters refuses even the infinity byte, which would need no arithmetic
    // to decode.
    ecc::domain empty;
    ecc::affine_point out;
    EXPECT_FALSE(ecc::decode_point(out, view(bytes{0x00}), empty));
}

TEST(ecc_domain, construction) {
    const auto* c = ecc::hidden::constants_of(ecc::named_curve::secp256r1);
    // Writes four bytes per word and keeps leading zeros, so the coordinates joined into the
    // generator encoding have their full length.
    auto be = [](krel::bignum::const_word_range v) {
        bytes out(static_cast<std::size_t>(v.size()) * 4);
        EXPECT_TRUE(krel::bignum::to_fixed_bytes(krel_test::mview(out), v));
        return out;
    };
    // Returns a new, valid record on each call, so a refusal case can spoil one field and leave
    // the rest correct.
    auto explicit_record = [&] {
        ecc::domain_parameters r;
        r.p.assign(view(be(c->p)));
        r.a.assign(view(be(c->a)));
        r.b.assign(view(be(c->b)));
        bytes g = {0x04};
        const bytes x = be(c->x);
        const bytes y = be(c->y);
        g.insert(g.end(), x.begin(), x.end());
        g.insert(g.end(), y.begin(), y.end());
        r.generator.assign(view(g));
        r.order.assign(view(be(c->n)));
        r.cofactor = 1;
        return r;
    };

    // Explicit numbers equal to a named curve's give the same domain, marked explicit.
    const auto named = named_domain(ecc::named_curve::secp256r1);
    const auto from_numbers = ecc::make_domain(explicit_record());
    ASSERT_TRUE(from_numbers);
    EXPECT_EQ(from_numbers->curve, ecc::named_curve::explicit_parameters);
    EXPECT_TRUE(same_point(from_numbers->generator, named->generator));
    EXPECT_TRUE(equal(from_numbers->order->modulus().words(), named->order->modulus().words()));
    EXPECT_EQ(from_numbers->cofactor, 1);

    struct refused_case {
        const char* what;
        ecc::domain_parameters record;
    };
    std::vector<refused_case> refused;
    {
        ecc::domain_parameters r;
        // 22 is the highest curve identifier, so 23 is the first one past the end.
        r.curve = static_cast<ecc::named_curve>(23);
        refused.push_back({"identifier 23", std::move(r)});
    }
    {
        ecc::domain_parameters r;
        r.curve = ecc::named_curve::secp256r1;
        // A curve name and explicit numbers exclude each other, even when the number is the right
        // one for that curve.
        r.p.assign(view(be(c->p)));
        refused.push_back({"named with p", std::move(r)});
    }
    {
        auto r = explicit_record();
        // p is the smallest value that is not reduced, which puts the case right on the limit.
        r.a.assign(view(be(c->p)));
        refused.push_back({"a not below p", std::move(r)});
    }
    {
        auto r = explicit_record();
        r.b.assign(view(be(c->p)));
        refused.push_back({"b not below p", std::move(r)});
    }
    {
        auto r = explicit_record();
        r.generator.assign(view(bytes{0x04, 0x01}));
        refused.push_back({"generator of the wrong length", std::move(r)});
    }
    {
        auto r = explicit_record();
        bytes even = be(c->p);
        // p is odd, so this turns it into p - 1. This curve has a = p - 3, still below that, so
        // the range check on a does not hide the parity check.
        even.back() ^= 1;
        r.p.assign(view(even));
        refused.push_back({"even p", std::move(r)});
    }
    {
        auto r = explicit_record();
        r.order.assign(view(bytes{0x00}));
        refused.push_back({"zero order", std::move(r)});
    }
    {
        auto r = explicit_record();
        r.order.clear();
        refused.push_back({"malformed: missing order", std::move(r)});
    }
    for (const auto& rc : refused) {
        SCOPED_TRACE(rc.what);
        EXPECT_FALSE(ecc::make_domain(rc.record));
        // A failed set_parameters leaves a filled domain as it was.
        auto d = named_domain(ecc::named_curve::secp112r2);
        // Comparing the pointer later shows that the very same group object is kept, not an equal
        // one built again. secp112r2 suits this because its cofactor of 4 differs from the 1 in
        // the explicit records.
        const auto* group_before = d->group.get();
        EXPECT_FALSE(d->set_parameters(rc.record));
        EXPECT_EQ(d->group.get(), group_before);
        EXPECT_EQ(d->cofactor, 4);
        EXPECT_EQ(d->curve, ecc::named_curve::secp112r2);
    }

    // A compressed generator is decompressed.
    auto compressed = explicit_record();
    // The last word is the least significant, so its low bit is the parity of y and picks tag 02
    // or 03.
    bytes g = {static_cast<unsigned char>(0x02 | (c->y[c->y.size() - 1] & 1))};
    const bytes x = be(c->x);
    g.insert(g.end(), x.begin(), x.end());
    compressed.generator.assign(view(g));
    // The real cofactor is 1. Reading 7 back shows that the given value is stored and not worked
    // out anew.
    compressed.cofactor = 7;
    const auto d = ecc::make_domain(compressed);
    ASSERT_TRUE(d);
    EXPECT_TRUE(same_point(d->generator, named->generator));
    EXPECT_EQ(d->cofactor, 7);
}

TEST(ecc_domain, shared_named_domain_is_built_once_per_curve) {
    // First uses race from several threads; all of them must get the one domain.
    std::vector<const ecc::domain*> seen(4, nullptr);
    {
        std::vector<std::thread> threads;
        // Each thread writes to its own element and the vector keeps its size, so the captured
        // references stay valid and need no lock. This must run before the loop over all curves,
        // which would otherwise have built the domain already.
        for (auto& slot : seen)
            threads.emplace_back([&slot] { slot = ecc::shared_named_domain(ecc::named_curve::secp384r1); });
        // Joining makes the threads' writes visible to the checks below; destroying a thread that
        // is still joinable would end the process.
        for (auto& t : threads)
            t.join();
    }
    for (const ecc::domain* d : seen)
        EXPECT_EQ(d, seen[0]);

    for (std::int32_t id = 1; id <= 22; ++id) {
        SCOPED_TRACE(id);
        const auto curve = static_cast<ecc::named_curve>(id);
        const ecc::domain* shared = ecc::shared_named_domain(curve);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(ecc::shared_named_domain(curve), shared);
        // A separately built domain is the reference, so its contents are compared by value while
        // the shared one is compared by address.
        const auto fresh = named_domain(curve);
        EXPECT_EQ(shared->curve, curve);
        EXPECT_EQ(shared->cofactor, fresh->cofactor);
        EXPECT_TRUE(same_point(shared->generator, fresh->generator));
        EXPECT_TRUE(equal(shared->order->modulus().words(), fresh->order->modulus().words()));
    }
    EXPECT_EQ(ecc::shared_named_domain(ecc::named_curve::explicit_parameters), nullptr);
    EXPECT_EQ(ecc::shared_named_domain(static_cast<ecc::named_curve>(23)), nullptr);
    EXPECT_EQ(ecc::shared_named_domain(static_cast<ecc::named_curve>(-1)), nullptr);
}
