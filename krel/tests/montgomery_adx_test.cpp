// The MULX/ADCX/ADOX Montgomery products against OpenSSL's BN arithmetic and against the portable
// kernels, on random operands and on the edges of the ranges (zero, one, m - 1, all-ones moduli and
// operands, a top limb of one).

#include "command_test_support.h"
#include "detail/krel_montgomery.h"
#include "detail/krel_montgomery_adx.h"
#include "krel_cpu_features.h"
#include "krel_random_fortuna.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <valgrind/memcheck.h>
#include <vector>

namespace {

namespace h = krel::bignum::hidden;
using h::limb;
using limbs = std::vector<limb>;

// Overloads for both OpenSSL types let one deleter serve the number and the context smart
// pointers, so each object goes to its own free function.
struct bn_deleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_deleter>;

// Limb 0 is the least significant, and each limb is split low byte first, so the whole vector
// becomes one little-endian number: the limbs {0x0102, 1} give the bytes 02 01 00 00 00 00 00 00
// 01 00 and so on, which is 2^64 + 0x0102.
bn_ptr to_bn(const limbs& v) {
    std::vector<unsigned char> le(v.size() * 8);
    for (std::size_t i = 0; i < v.size(); ++i)
        for (int k = 0; k < 8; ++k)
            le[i * 8 + static_cast<std::size_t>(k)] = static_cast<unsigned char>(v[i] >> (8 * k));
    return bn_ptr(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
}

// The inverse of to_bn, zero-padded to exactly n limbs. BN_bn2lebinpad returns -1 when the number
// needs more than n * 8 bytes, so a result that is too wide fails the test here instead of being
// cut.
limbs from_bn(const BIGNUM* b, std::size_t n) {
    std::vector<unsigned char> le(n * 8);
    EXPECT_EQ(BN_bn2lebinpad(b, le.data(), static_cast<int>(le.size())), static_cast<int>(le.size()));
    limbs v(n, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int k = 0; k < 8; ++k)
            v[i] |= static_cast<limb>(le[i * 8 + static_cast<std::size_t>(k)]) << (8 * k);
    return v;
}

// Most significant limb first, 16 zero-padded digits a limb, so two vectors of equal length give
// equal text only when their limbs are equal. The 17th byte of buf is the terminating null.
std::string hex(const limbs& v) {
    std::string s;
    char buf[17];
    for (std::size_t i = v.size(); i-- > 0;) {
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v[i]));
        s += buf;
    }
    return s;
}

// a x b / 2^(64n) mod m, by OpenSSL.
limbs reference_product(const limbs& a, const limbs& b, const limbs& m) {
    // The modulus must be odd, because 2^(64n) has an inverse modulo m only then.
    const std::size_t n = m.size();
    std::unique_ptr<BN_CTX, bn_deleter> ctx(BN_CTX_new());
    const bn_ptr bm = to_bn(m);
    const bn_ptr r(BN_new());
    // Setting a single bit in a fresh zero number makes R = 2^(64n); for 16 limbs that is bit
    // 1024.
    BN_set_bit(r.get(), static_cast<int>(64 * n));
    const bn_ptr r_inverse(BN_mod_inverse(nullptr, r.get(), bm.get(), ctx.get()));
    const bn_ptr product(BN_new());
    // The full double-width product is formed first and reduced only in BN_mod_mul, so a factor
    // may be larger than m, as the all-ones operand is.
    BN_mul(product.get(), to_bn(a).get(), to_bn(b).get(), ctx.get());
    const bn_ptr out(BN_new());
    BN_mod_mul(out.get(), product.get(), r_inverse.get(), bm.get(), ctx.get());
    return from_bn(out.get(), n);
}

// The portable kernels, with the vector paths switched off.
limbs portable_product(const limbs& a, const limbs* b, const limbs& m) {
    // The restriction object lives until the function returns, so it covers whichever kernel call
    // is chosen below.
    const krel::cpu::hidden::scoped_restriction portable(krel::cpu::feature_set{krel::cpu::feature::sse2});
    const auto n = static_cast<std::int32_t>(m.size());
    const h::montgomery_modulus mod{m.data(), n, h::montgomery_negated_inverse(m[0])};
    limbs r(m.size());
    limbs t(2 * m.size() + 2);
    if (b)
        h::montgomery_multiply(mod, r.data(), a.data(), b->data(), t.data());
    else
        h::montgomery_square(mod, r.data(), a.data(), t.data());
    return r;
}

// Runs the ADX kernel directly on its own state, bypassing the dispatching functions. A null b
// selects the squaring. The result replaces the first factor in s->a, which is why that array is
// both loaded and returned.
template <std::int32_t N> limbs adx_product(const limbs& a, const limbs* b, const limbs& m) {
    auto s = std::make_unique<h::adx_state<N>>();
    h::adx_prepare(*s, m.data(), h::montgomery_negated_inverse(m[0]));
    // The length comes from the state's array, not from the vector, so a must hold at least N
    // limbs.
    std::memcpy(s->a, a.data(), sizeof s->a);
    if (b) {
        std::memcpy(s->b, b->data(), sizeof s->b);
        h::adx_multiply(*s);
    } else {
        h::adx_square(*s);
    }
    return limbs(s->a, s->a + N);
}

class montgomery_adx : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the ADX instructions are
    // not executed on a processor that lacks them.
    void SetUp() override {
        if (!h::adx_available())
            GTEST_SKIP() << "this processor has no MULX/ADCX/ADOX";
    }

    limbs random_limbs(std::size_t n) {
        limbs v(n);
        for (limb& x : v)
            x = (static_cast<limb>(_g.next()) << 32) | _g.next();
        return v;
    }
    // A value below m: random limbs with the top one cleared below m's.
    limbs random_below(const limbs& m) {
        limbs v = random_limbs(m.size());
        // A top limb strictly below m's makes v smaller than m whatever the lower limbs hold. With
        // a top limb of one the remainder is 0. The zero test avoids dividing by zero; the moduli
        // used here all have a nonzero top limb.
        v.back() = m.back() == 0 ? 0 : v.back() % m.back();
        return v;
    }

    // Nine operands (three edges and six random ones) give 9 squares and 81 ordered products for
    // each modulus. ADX and portable results are both held against OpenSSL, so a mismatch shows
    // which kernel is wrong.
    template <std::int32_t N> void check_modulus(const limbs& m) {
        SCOPED_TRACE("modulus " + hex(m));
        limbs zero(N, 0);
        limbs one(N, 0);
        one[0] = 1;
        // m is odd, so its low limb is at least 1 and the subtraction needs no borrow.
        limbs m_minus_one = m;
        m_minus_one[0] -= 1;
        const limbs all_ones(N, ~limb{0});
        std::vector<limbs> below = {zero, one, m_minus_one};
        for (int i = 0; i < 6; ++i)
            below.push_back(random_below(m));
        for (const limbs& a : below) {
            const limbs expected_square = reference_product(a, a, m);
            EXPECT_EQ(hex(adx_product<N>(a, nullptr, m)), hex(expected_square)) << "square of " << hex(a);
            EXPECT_EQ(hex(portable_product(a, nullptr, m)), hex(expected_square)) << "square of " << hex(a);
            for (const limbs& b : below) {
                const limbs expected = reference_product(a, b, m);
                EXPECT_EQ(hex(adx_product<N>(a, &b, m)), hex(expected)) << hex(a) << " x " << hex(b);
                EXPECT_EQ(hex(portable_product(a, &b, m)), hex(expected)) << hex(a) << " x " << hex(b);
            }
            // One factor may be as wide as R when the other is below m.
            const limbs expected = reference_product(all_ones, a, m);
            // With a < R and b < m the product is below R * m, so the reduced value (ab + qm) / R
            // with q < R is still below 2m and one final subtraction is enough.
            EXPECT_EQ(hex(adx_product<N>(all_ones, &a, m)), hex(expected)) << "all ones x " << hex(a);
        }
    }

    // Each modulus has its low bit set, since the negated inverse of m[0] modulo 2^64 exists only
    // for an odd limb.
    template <std::int32_t N> void check_sizes() {
        limbs full = random_limbs(N);
        full.back() |= limb{1} << 63;
        full[0] |= 1;
        limbs all_ones(N, ~limb{0});
        // The largest products and the most final subtractions: m just above a power of two.
        limbs power_plus_one(N, 0);
        // For N = 16 this modulus is 2^1023 + 1, with 14 zero limbs between its two nonzero ones.
        power_plus_one.back() = limb{1} << 63;
        power_plus_one[0] = 1;
        // A top limb of one: the reduction's carries pass through near-empty limbs.
        limbs small_top = random_limbs(N);
        small_top.back() = 1;
        small_top[0] |= 1;
        for (const limbs& m : {full, all_ones, power_plus_one, small_top})
            check_modulus<N>(m);
    }

    krel::random::uniform::generator _g{0xADC0};
};

TEST_F(montgomery_adx, products_of_1024_bit_operands_match_openssl_and_the_portable_kernels) {
    check_sizes<16>();
}

TEST_F(montgomery_adx, products_of_2048_bit_operands_match_openssl_and_the_portable_kernels) {
    check_sizes<32>();
}

// A long chain of squarings and products, as an exponentiation runs them, stays equal to the portable
// chain: an error in a rare carry shows up somewhere along it.
TEST_F(montgomery_adx, long_chains_follow_the_portable_kernels) {
    // x goes through the ordinary entry points with no restriction in force, while px goes through
    // the same functions inside portable_product's restriction.
    for (const std::int32_t n : {16, 32}) {
        limbs m = random_limbs(static_cast<std::size_t>(n));
        m.back() |= limb{1} << 63;
        m[0] |= 1;
        const h::montgomery_modulus mod{m.data(), n, h::montgomery_negated_inverse(m[0])};
        limbs x = random_below(m);
        limbs y = random_below(m);
        limbs px = x;
        limbs t(2 * m.size() + 2);
        for (int i = 0; i < 2000; ++i) {
            // Five squarings, then one multiplication by y: steps 5, 11, 17 and so on up to 1997
            // multiply, 333 of the 2000.
            if (i % 6 == 5) {
                // x is both a factor and the destination, so the chain also covers in-place calls,
                // which portable_product with its separate result does not.
                h::montgomery_multiply(mod, x.data(), x.data(), y.data(), t.data());
                px = portable_product(px, &y, m);
            } else {
                h::montgomery_square(mod, x.data(), x.data(), t.data());
                px = portable_product(px, nullptr, m);
            }
            // Stops at the first difference, since each later step builds on the wrong value.
            ASSERT_EQ(hex(x), hex(px)) << "step " << i << " at " << n << " limbs";
        }
    }
}

// ---- the kernels take no branch and no memory index on their operands or modulus ----

// Memcheck is told that the factors, the modulus and its inverse are undefined; a branch or address
// computed from them is then an error. (Memcheck's processor model hides ADX from CPUID, so the
// exponentiations under memcheck take the portable kernels; these run the ADX ones directly.)
[[maybe_unused]] void exercise_kernels_under_memcheck() {
    // Only errors added after this point count against the kernels.
    const unsigned errors_before = VALGRIND_COUNT_ERRORS;
    krel::random::uniform::generator g(0xC7AD);
    auto random_limbs = [&](std::size_t n) {
        limbs v(n);
        for (limb& x : v)
            x = (static_cast<limb>(g.next()) << 32) | g.next();
        return v;
    };
    // The size arrives as a type, so N is a compile-time constant and can select the adx_state
    // instantiation.
    auto run = [&](auto n_constant) {
        constexpr std::int32_t N = decltype(n_constant)::value;
        limbs m = random_limbs(N);
        m.back() |= limb{1} << 63;
        m[0] |= 1;
        limbs a = random_limbs(N);
        // Clearing the top bit puts a below 2^(64N - 1), and m has that bit set, so a < m without
        // a comparison. The same holds for b.
        a.back() >>= 1;
        limbs b = random_limbs(N);
        b.back() >>= 1;
        const limbs expected_product = portable_product(a, &b, m);
        const limbs expected_square = portable_product(a, nullptr, m);
        auto s = std::make_unique<h::adx_state<N>>();
        h::adx_prepare(*s, m.data(), h::montgomery_negated_inverse(m[0]));
        std::memcpy(s->a, a.data(), sizeof s->a);
        std::memcpy(s->b, b.data(), sizeof s->b);
        // Marking the whole state first makes values left over from adx_prepare count as
        // uninitialised. The inputs are then written again, which defines them, and zero stays
        // defined while the four secret inputs are marked undefined once more. Marking changes no
        // bytes, so the kernels still compute real results.
        VALGRIND_MAKE_MEM_UNDEFINED(s.get(), sizeof *s);
        std::memcpy(s->a, a.data(), sizeof s->a);
        std::memcpy(s->b, b.data(), sizeof s->b);
        std::memcpy(s->m, m.data(), sizeof s->m);
        s->n0 = h::montgomery_negated_inverse(m[0]);
        s->zero = 0;
        VALGRIND_MAKE_MEM_UNDEFINED(s->a, sizeof s->a);
        VALGRIND_MAKE_MEM_UNDEFINED(s->b, sizeof s->b);
        VALGRIND_MAKE_MEM_UNDEFINED(s->m, sizeof s->m);
        VALGRIND_MAKE_MEM_UNDEFINED(&s->n0, sizeof s->n0);
        h::adx_multiply(*s);
        // The product inherits the undefined marking from its inputs. Without this line,
        // formatting and comparing it would themselves raise memcheck errors and spoil the count.
        VALGRIND_MAKE_MEM_DEFINED(s->a, sizeof s->a);
        EXPECT_EQ(hex(limbs(s->a, s->a + N)), hex(expected_product)) << N << " limbs";
        // The multiplication left its product in s->a, so the factor has to be loaded again before
        // squaring.
        std::memcpy(s->a, a.data(), sizeof s->a);
        VALGRIND_MAKE_MEM_UNDEFINED(s->a, sizeof s->a);
        h::adx_square(*s);
        VALGRIND_MAKE_MEM_DEFINED(s->a, sizeof s->a);
        EXPECT_EQ(hex(limbs(s->a, s->a + N)), hex(expected_square)) << N << " limbs";
    };
    run(std::integral_constant<std::int32_t, 16>{});
    run(std::integral_constant<std::int32_t, 32>{});
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, errors_before) << "memcheck saw a branch or index on a secret operand";
}

// Runs in two processes: started normally, it launches its own executable under valgrind with a
// filter for this one test; in that child the first branch exercises the kernels and returns.
// Renaming the test means changing the filter too.
TEST(montgomery_adx_constant_time, products_take_no_branch_or_index_on_their_operands) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memcheck cannot run a sanitizer build; the optimised test build runs this check";
#else
    // Has to come before the processor check, because memcheck hides ADX and the child would
    // otherwise skip instead of testing. The parent has already made that check on the real
    // processor.
    if (RUNNING_ON_VALGRIND) {
        exercise_kernels_under_memcheck();
        return;
    }
    if (!h::adx_available())
        GTEST_SKIP() << "this processor has no MULX/ADCX/ADOX";
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/valgrind is not installed";
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error) << error.message();
    // Standard error is merged into the captured output, so memcheck's reports appear in the
    // failure message.
    const auto run = krel_test::run_command(
        "/usr/bin/valgrind --tool=memcheck --leak-check=no --quiet " + krel_test::shell_quote(self) +
        " --gtest_filter=montgomery_adx_constant_time.products_take_no_branch_or_index_on_their_operands 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    // A zero status is not enough: googletest also exits with 0 when the test was skipped or the
    // filter matched nothing. The summary line shows that one test really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
#endif
}

} // namespace
