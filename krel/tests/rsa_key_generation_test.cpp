#include "rsa_test_support.h"

#include "krel_bignum.h"
#include "krel_random_fortuna.h"
#include "krel_rsa_key_generation.h"

#include <gtest/gtest.h>

using namespace rsa_test;
using krel::bignum::integer;
using krel_test::to_hex;
using krel_test::view;
namespace draw = krel::bignum::prime::random;

namespace {

integer integer_of(const bytes& b) {
    integer v(static_cast<std::int32_t>(b.size() / 4 + 1));
    EXPECT_TRUE(krel::bignum::from_bytes(v.words(), view(b)));
    return v;
}

std::int64_t bits_of(const bytes& b) {
    return krel::bignum::bit_length(view(b));
}

integer minus_one(const integer& v) {
    integer out(v);
    (void)krel::bignum::sub_small(out.words(), 1);
    return out;
}

bool coprime(const integer& a, const integer& b) {
    integer x(a), y(std::max(a.width(), b.width()));
    (void)krel::bignum::copy(y.words(), b.words());
    (void)krel::bignum::gcd(x.words(), y.words());
    return y.significant_length() == 1 && y.words()[y.width() - 1] == 1;
}

const krel::bignum::random_bytes_source secure([](krel::array_ref<unsigned char> out) {
    krel::random::secure_bytes(out);
});

// The key's numbers agree with each other: n = p q, p > q, e d = 1 mod lcm(p - 1, q - 1), the CRT values
// derived from d, p and q, and gcd(p - 1, e) = gcd(q - 1, e) = 1.
void expect_consistent(rsa::private_key& key) {
    const integer n = integer_of(bytes_of(key.modulus.view()));
    const integer e = integer_of(bytes_of(key.public_exponent.view()));
    const integer p = integer_of(plain_bytes(key.prime1)), q = integer_of(plain_bytes(key.prime2));
    const integer d = integer_of(plain_bytes(key.private_exponent));
    integer product(p);
    product.mul(q.words());
    EXPECT_EQ(krel::bignum::compare(product.words(), n.words()), 0);
    EXPECT_GT(krel::bignum::compare(p.words(), q.words()), 0);
    EXPECT_TRUE(coprime(minus_one(p), e));
    EXPECT_TRUE(coprime(minus_one(q), e));
    for (const integer* prime : {&p, &q}) {
        // e d = 1 mod (prime - 1) for both primes is e d = 1 mod their lcm.
        integer ed(e);
        ed.mod_mul(minus_one(*prime).words(), d.words());
        EXPECT_EQ(ed.significant_length(), 1);
        EXPECT_EQ(ed.words()[ed.width() - 1], 1u);
    }
    integer dp(d);
    dp.mod(minus_one(p));
    EXPECT_EQ(to_hex(plain_bytes(key.exponent1)), to_hex([&] {
                  krel::array<unsigned char> b;
                  krel::bignum::to_bytes(dp.words(), b);
                  return bytes_of(b.view());
              }()));
    integer check(q);
    check.mod_mul(p.words(), integer_of(plain_bytes(key.coefficient)).words());
    EXPECT_EQ(check.significant_length(), 1);
    EXPECT_TRUE(key.further_primes.empty());
}

} // namespace

TEST(rsa_key_generation, refused_sizes_and_exponents_leave_the_key_unchanged) {
    struct {
        std::int32_t bits;
        std::uint32_t e;
    } const cases[] = {{0, 65537},     {28, 65537}, {30, 65537}, {54, 65537},
                       {-2048, 65537}, {29, 65537}, {31, 65537}, {16385 + 64, 65537},
                       {1024, 65536},  {1024, 1},   {1024, 0}};
    rsa::private_key key;
    key.modulus.assign(view(bytes{0x0b}));
    int asked = 0;
    const krel::bignum::cancellation count([&asked] {
        ++asked;
        return false;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, e = " << c.e);
        EXPECT_FALSE(rsa::generate(key, c.bits, c.e, count));
        EXPECT_EQ(to_hex(bytes_of(key.modulus.view())), "0b");
    }
    EXPECT_EQ(asked, 0);
}

// Sizes, prime lengths and consistency, and OpenSSL's own check of the written key.
TEST(rsa_key_generation, keys_are_consistent_and_pass_openssl) {
    krel_test::temp_folder folder;
    for (std::int32_t bits : {33, 55, 65, 512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        rsa::private_key key;
        ASSERT_TRUE(rsa::generate(key, bits, 65537));
        const std::int64_t c = 43 * bits / 83;
        EXPECT_EQ(bits_of(bytes_of(key.modulus.view())), bits);
        EXPECT_EQ(bits_of(plain_bytes(key.prime1)), c);
        const std::int64_t q_bits = bits_of(plain_bytes(key.prime2));
        EXPECT_TRUE(q_bits == bits - c || q_bits == bits - c + 1) << q_bits;
        EXPECT_EQ(to_hex(bytes_of(key.public_exponent.view())), "010001");
        EXPECT_TRUE(key.prime1.is_locked() && key.private_exponent.is_locked() &&
                    key.coefficient.is_locked());
        expect_consistent(key);
        if (bits < 512)
            continue; // OpenSSL refuses to load smaller keys
        const bytes der = private_key_der(key);
        ASSERT_TRUE(krel_test::write_file(folder.path("key.der"), std::string(der.begin(), der.end())));
        const auto check = krel_test::run_command("openssl rsa -inform DER -in " + folder.path("key.der") +
                                                  " -check -noout 2>&1");
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find("RSA key ok"), std::string::npos) << check.output;

        // Sign with the new key; our public half and OpenSSL both accept it.
        const bytes data = krel_test::text("made with a fresh key");
        const bytes signature = bytes_of(rsa::sign_sha256_pkcs1_v15(key, view(data)).view());
        ASSERT_FALSE(signature.empty());
        const krel::array_const_ref<unsigned char> ranges[] = {view(data)};
        EXPECT_EQ(rsa::verify_pkcs1_v15(key.public_half(), {}, view(signature),
                                        krel::array_const_ref<krel::array_const_ref<unsigned char>>(ranges)),
                  rsa::verification_result::valid);
        ASSERT_TRUE(krel_test::write_file(folder.path("data"), std::string(data.begin(), data.end())));
        ASSERT_TRUE(
            krel_test::write_file(folder.path("sig"), std::string(signature.begin(), signature.end())));
        const auto verified = krel_test::run_command(
            "openssl rsa -inform DER -in " + folder.path("key.der") + " -pubout -out " +
            folder.path("pub.pem") + " 2>&1 && openssl dgst -sha256 -verify " + folder.path("pub.pem") +
            " -signature " + folder.path("sig") + " " + folder.path("data") + " 2>&1");
        EXPECT_EQ(verified.status, 0) << verified.output;
    }
}

// T of a SHA-256 DigestInfo is 51 bytes: k = 62 (496 bits) is the least that signs.
TEST(rsa_key_generation, smallest_keys_for_a_sha256_signature) {
    const bytes digest = hash_of(krel::hash::algorithm::sha256, krel_test::text("x"));
    struct {
        std::int32_t bits;
        int signature_size;
    } const cases[] = {{496, 62}, {488, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        rsa::private_key key;
        ASSERT_TRUE(rsa::generate(key, c.bits, 3));
        const auto signature = rsa::sign_digest_pkcs1_v15(key, view(digest), krel::hash::algorithm::sha256);
        EXPECT_EQ(signature.size(), c.signature_size);
        if (!signature.empty()) {
            EXPECT_EQ(rsa::verify_digest_pkcs1_v15(key.public_half(), signature.view(), view(digest),
                                                   krel::hash::algorithm::sha256),
                      rsa::verification_result::valid);
        }
    }
}

// At the smallest sizes the second prime's range holds the first one: drawn alike, n would be a square
// and the CRT coefficient would not exist. Thousands of small keys are cheap and made that draw every
// few thousand keys before the generator drew again.
TEST(rsa_key_generation, the_two_primes_always_differ) {
    for (int i = 0; i < 6000; ++i) {
        rsa::private_key key;
        ASSERT_TRUE(rsa::generate(key, 33, 65537));
        const integer p = integer_of(plain_bytes(key.prime1)), q = integer_of(plain_bytes(key.prime2));
        ASSERT_NE(krel::bignum::compare(p.words(), q.words()), 0) << "key " << i;
    }
}

// The callback is asked while the search runs; true ends it with false and the key unchanged, whether
// the first or the second prime was being drawn.
TEST(rsa_key_generation, cancellation) {
    for (int allowed : {0, 1, 50, 2000}) {
        SCOPED_TRACE(allowed);
        int asked = 0;
        const krel::bignum::cancellation cancel([&] { return ++asked > allowed; });
        rsa::private_key key;
        key.modulus.assign(view(bytes{0x0b}));
        const bool made = rsa::generate(key, 2048, 65537, cancel);
        if (made) {
            // A lucky draw can find both primes before the callback says stop; that is no failure,
            // as long as the callback was not ignored.
            EXPECT_LE(asked, allowed);
            EXPECT_GE(key.modulus.view().size(), 256u);
            continue;
        }
        EXPECT_EQ(asked, allowed + 1);
        EXPECT_EQ(to_hex(bytes_of(key.modulus.view())), "0b");
    }
}

TEST(rsa_prime_draw, results_lie_in_the_range_and_meet_the_constraint) {
    integer lower, upper;
    draw::set_power_of_two(lower, 99);
    draw::set_power_of_two(upper, 100);
    EXPECT_EQ(krel::bignum::bit_length(lower.words()), 100);
    integer three;
    three.set_small(3);
    for (int i = 0; i < 5; ++i) {
        integer p;
        ASSERT_TRUE(draw::draw_in_place_with_relative_prime_constraint(secure, p, lower, upper, three, {}));
        EXPECT_GE(krel::bignum::compare(p.words(), lower.words()), 0);
        EXPECT_LE(krel::bignum::compare(p.words(), upper.words()), 0);
        EXPECT_TRUE(coprime(minus_one(p), three));
        EXPECT_EQ(krel::bignum::is_probable_prime(p.words(), 40), true);
        // The sieve leaves p - 1 without small odd factors.
        for (krel::bignum::word s : {3u, 5u, 7u, 17863u})
            EXPECT_NE(krel::bignum::mod_small(p.words(), s), 1u);
    }
    integer unchanged;
    unchanged.set_small(7);
    EXPECT_FALSE(draw::draw_in_place(secure, unchanged, upper, lower, {}, {}));
    EXPECT_EQ(unchanged.words()[0], 7u);
}

// A range without an acceptable prime is searched until the caller cancels.
TEST(rsa_prime_draw, hopeless_search_ends_only_by_cancellation) {
    integer lower, upper;
    draw::set_power_of_two(lower, 63);
    draw::set_power_of_two(upper, 64);
    int constraint_asked = 0, cancel_asked = 0;
    const draw::constraint never([&](const integer&) {
        ++constraint_asked;
        return false;
    });
    const krel::bignum::cancellation cancel([&] { return ++cancel_asked > 5000; });
    integer result;
    result.set_small(9);
    EXPECT_FALSE(draw::draw_in_place(secure, result, lower, upper, never, cancel));
    EXPECT_GT(constraint_asked, 1);
    EXPECT_EQ(result.words()[0], 9u);
}
