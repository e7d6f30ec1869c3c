// The MODP groups against RFC 3526's text and OpenSSL, key generation's group choice and the key-pair
// record, and the fixed-width exponentiation against the general one.

#include "krel_dh.h"

#include "command_test_support.h"
#include "crypto_test_support.h"
#include "krel_bignum.h"
#include "krel_protocol_tls_key_agreement.h"
#include "krel_random_fortuna.h"
#include "memcheck_test_support.h"

#include <cctype>
#include <climits>
#include <new>
#include <sstream>
#include <string>
#include <vector>

using krel::bignum::const_word_range;
using krel::bignum::integer;
using krel::bignum::word;
namespace dh = krel::public_key_cryptography::dh;

namespace {

// RFC 3526, sections 2 to 5, as printed there.
const struct {
    // Size of the prime in bits, which is also the argument that selects the group in
    // dh::modp_prime.
    std::int32_t bits;
    // Kept in the eight-digit groups of the printed text, so it can be compared with the RFC by
    // eye; without_spaces joins them before the test compares.
    const char* rfc_text;
} rfc_groups[] = {
    {1536, "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
           "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
           "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
           "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
           "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
           "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA237327 FFFFFFFF FFFFFFFF"},
    {2048, "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
           "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
           "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
           "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
           "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
           "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
           "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
           "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AACAA68 FFFFFFFF FFFFFFFF"},
    {3072, "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
           "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
           "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
           "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
           "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
           "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
           "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
           "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
           "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
           "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
           "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
           "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A93AD2CA FFFFFFFF FFFFFFFF"},
    {4096, "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 "
           "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437 "
           "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
           "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 "
           "98DA4836 1C55D39A 69163FA8 FD24CF5F 83655D23 DCA3AD96 1C62F356 208552BB "
           "9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA18217C 32905E46 2E36CE3B "
           "E39E772C 180E8603 9B2783A2 EC07A28F B5C55DF0 6F4C52C9 DE2BCBF6 95581718 "
           "3995497C EA956AE5 15D22618 98FA0510 15728E5A 8AAAC42D AD33170D 04507A33 "
           "A85521AB DF1CBA64 ECFB8504 58DBEF0A 8AEA7157 5D060C7D B3970F85 A6E1E4C7 "
           "ABF5AE8C DB0933D7 1E8C94E0 4A25619D CEE3D226 1AD2EE6B F12FFA06 D98A0864 "
           "D8760273 3EC86A64 521F2B18 177B200C BBE11757 7A615D6C 770988C0 BAD946E2 "
           "08E24FA0 74E5AB31 43DB5BFC E0FD108E 4B82D120 A9210801 1A723C12 A787E6D7 "
           "88719A10 BDBA5B26 99C32718 6AF4E23C 1A946834 B6150BDA 2583E9CA 2AD44CE8 "
           "DBBBC2DB 04DE8EF9 2E8EFC14 1FBECAA6 287C5947 4E6BC05D 99B2964F A090C3A2 "
           "233BA186 515BE7ED 1F612970 CEE2D7AF B81BDD76 2170481C D0069127 D5B05AA9 "
           "93B4EA98 8D8FDDC1 86FFB7DC 90A6C08F 4DF435C9 34063199 FFFFFFFF FFFFFFFF"},
};

// Leading zeros are dropped and zero prints as "0", so two numbers of different word widths
// compare equal as text when their values are equal. The tests rely on this throughout.
std::string upper_hex(const_word_range value) {
    krel::string s;
    krel::bignum::append_hex(s, value, true);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::string without_spaces(const char* text) {
    std::string out;
    for (const char* c = text; *c; ++c) {
        if (*c != ' ')
            out += *c;
    }
    return out;
}

// Reads big-endian bytes into an integer of at least one word, rounding up to whole 32-bit words:
// 5 bytes need (5 + 3) / 4 = 2 words. A larger width adds leading zero words.
integer from_bytes(krel::array_const_ref<unsigned char> bytes, std::int32_t width = 0) {
    integer x(std::max<std::int32_t>({1, (bytes.size() + 3) / 4, width}));
    EXPECT_TRUE(krel::bignum::from_bytes(x.words(), bytes));
    return x;
}

// An odd number of digits gets a leading zero. Without it "abc" would be paired from the left as
// "ab" and the last digit would be lost; with it the bytes are 0a bc.
integer from_hex(const std::string& hex) {
    const krel_test::bytes b = krel_test::from_hex(hex.size() % 2 ? "0" + hex : hex);
    return from_bytes(krel_test::view(b));
}

bool have_openssl() {
    return access("/usr/bin/openssl", X_OK) == 0;
}

// The hex bytes after a label such as "private-key:" in `openssl pkey -text` output.
std::string openssl_field(const std::string& text, const std::string& label) {
    // The label must end its line. A label that is not found gives an empty string, which the
    // caller checks for.
    const std::size_t at = text.find(label + "\n");
    if (at == std::string::npos)
        return {};
    std::istringstream lines(text.substr(at + label.size() + 1));
    std::string line;
    std::string hex;
    // The value is the run of lines indented by four spaces, and the first line without that
    // indent ends it. rfind with position 0 tests just the start of the line.
    while (std::getline(lines, line) && line.rfind("    ", 0) == 0) {
        for (const char c : line) {
            // Drops the indentation and the colons between bytes. A leading 00 byte stays in the
            // string but does no harm, since the comparison is by value.
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += c;
        }
    }
    return hex;
}

// x^e mod m through fixed_power_modulo<B>, in upper-case hex.
template <std::int32_t B>
std::string fixed_pow(const_word_range modulus, const_word_range base, const_word_range exponent) {
    // The operand width in words follows from B at compile time, so the modulus and base are
    // copied into integers of that size whatever their own width.
    constexpr std::int32_t L = krel::bignum::fixed_operand_words<B>;
    krel::bignum::fixed_unsigned_integer<L> m;
    krel::bignum::fixed_unsigned_integer<L> x;
    // copy reports whether the value fitted; a modulus too wide for B bits would fail here rather
    // than be cut short unnoticed.
    EXPECT_TRUE(krel::bignum::copy(m.words(), modulus));
    EXPECT_TRUE(krel::bignum::copy(x.words(), base));
    const auto& r = krel::bignum::fixed_power_modulo<B>(m, x, exponent);
    // The power replaces the base in x, and the return value must refer to that same object, not
    // to a temporary.
    EXPECT_EQ(&r, &x) << "returns its operand";
    return upper_hex(x);
}

// Turns a run-time size into the template argument. Sizes other than the first three go to 4096,
// so callers must pass one of the four group sizes.
std::string fixed_pow(std::int32_t bits, const_word_range modulus, const_word_range base,
                      const_word_range exponent) {
    switch (bits) {
    case 1536:
        return fixed_pow<1536>(modulus, base, exponent);
    case 2048:
        return fixed_pow<2048>(modulus, base, exponent);
    case 3072:
        return fixed_pow<3072>(modulus, base, exponent);
    default:
        return fixed_pow<4096>(modulus, base, exponent);
    }
}

// Checks everything the record promises after a generation in the group of `bits`.
void expect_valid_pair(dh::key_pair& pair, std::int32_t bits) {
    // The ASSERT checks below leave just this function when they fail; the calling test carries
    // on.
    const const_word_range prime = dh::modp_prime(bits);
    // The prime is stored as plain big-endian bytes without a sign byte: 1536 bits are 192 bytes.
    // Its top byte is 0xFF, so there is no leading zero either.
    ASSERT_EQ(pair.p.size(), bits / 8);
    EXPECT_EQ(pair.p[0], 0xFF);
    EXPECT_EQ(upper_hex(from_bytes(pair.p.view())), upper_hex(prime));
    ASSERT_EQ(pair.g.size(), 1);
    EXPECT_EQ(pair.g[0], 2);

    // The size is asserted first because the next line indexes byte 0.
    ASSERT_GT(pair.public_value.size(), 0);
    EXPECT_NE(pair.public_value[0], 0) << "shortest form";
    const integer y = from_bytes(pair.public_value.view());
    integer p_minus_1(prime);
    krel::bignum::sub_small(p_minus_1.words(), 1);
    // 0 has bit length 0 and 1 has bit length 1, so a length above 1 rules out both.
    EXPECT_GT(krel::bignum::bit_length(y), 1) << "0 and 1 are refused";
    EXPECT_LT(krel::bignum::compare(y, p_minus_1), 0) << "p - 1 and above are refused";
    // Rounds the bit length up to whole bytes: 1529 to 1536 bits take 192 bytes, while 1528 bits
    // take 191. The size can therefore vary from one generation to the next.
    EXPECT_EQ(pair.public_value.size(), (krel::bignum::bit_length(y) + 7) / 8);

    // The private value must be locked before and after use. It is readable only while a
    // scoped_unlock exists, so the checks on its bytes stand in their own scope.
    EXPECT_TRUE(pair.private_value.is_locked());
    // Declared outside the unlock scope because the exponent is needed again below, after the
    // buffer has been locked.
    integer x;
    {
        krel::protected_buffer::scoped_unlock unlocked(pair.private_value);
        ASSERT_GT(unlocked.bytes().size(), 0);
        // 64 bytes are 512 bits. The exponent may be shorter, since leading zero bytes are left
        // out.
        ASSERT_LE(unlocked.bytes().size(), 64) << "512-bit exponents";
        EXPECT_NE(unlocked.bytes()[0], 0) << "shortest form";
        x = from_bytes(unlocked.bytes().view());
    }
    EXPECT_TRUE(pair.private_value.is_locked());
    // The schoolbook method, independent of the Montgomery code that made the value.
    integer expected;
    // The generator goes in as the value to raise, and mod_pow_reference replaces it with the
    // power.
    expected.set_small(2);
    krel::bignum::hidden::mod_pow_reference(expected, prime, x);
    EXPECT_EQ(upper_hex(y), upper_hex(expected)) << "public value is 2^x mod p";
}

// Copies the four values of a pair as hex, so a test can tell whether a later call changed them.
// The pair is taken by non-const reference because reading the private value means unlocking it;
// it is locked again when the constructor ends.
struct pair_snapshot {
    std::string p, g, y, x;
    explicit pair_snapshot(dh::key_pair& pair) {
        p = krel_test::to_hex(pair.p.data(), static_cast<std::size_t>(pair.p.size()));
        g = krel_test::to_hex(pair.g.data(), static_cast<std::size_t>(pair.g.size()));
        y = krel_test::to_hex(pair.public_value.data(), static_cast<std::size_t>(pair.public_value.size()));
        krel::protected_buffer::scoped_unlock unlocked(pair.private_value);
        x = krel_test::to_hex(unlocked.bytes().data(), static_cast<std::size_t>(unlocked.bytes().size()));
    }
    // Compares the private value as well, so a call that replaced nothing but the exponent would
    // be noticed.
    bool operator==(const pair_snapshot& o) const { return p == o.p && g == o.g && y == o.y && x == o.x; }
};

} // namespace

TEST(dh, primes_are_rfc_3526s_and_prime) {
    for (const auto& group : rfc_groups) {
        SCOPED_TRACE(group.bits);
        const const_word_range prime = dh::modp_prime(group.bits);
        // One word holds 32 bits, so the 1536-bit prime has 48 words.
        EXPECT_EQ(prime.size(), group.bits / 32);
        EXPECT_EQ(upper_hex(prime), without_spaces(group.rfc_text));
        if (have_openssl()) {
            // The output must contain "is prime" and must not contain "is not prime"; the
            // program's text decides, not its exit status.
            const auto r = krel_test::run_command("/usr/bin/openssl prime -hex " + upper_hex(prime));
            EXPECT_NE(r.output.find("is prime"), std::string::npos) << r.output;
            EXPECT_EQ(r.output.find("is not prime"), std::string::npos) << r.output;
        }
    }
    // A size that is not one of the groups gives an empty range, even when it is just one below a
    // group, as 2047 is.
    for (const std::int32_t bits : {0, 1024, 2047, 8192, -1})
        EXPECT_TRUE(dh::modp_prime(bits).empty()) << bits;
    // The skip comes last, so the comparison with the RFC text has already run on machines without
    // openssl.
    if (!have_openssl())
        GTEST_SKIP() << "/usr/bin/openssl is not installed: primality not checked";
}

TEST(dh, generate_key_pair_picks_the_smallest_group_large_enough) {
    // Each group is tried at its own size and one above the group before it: 1536 stays with 1536
    // and 1537 moves up to 2048. Zero and negative minimums ask for nothing and get the smallest
    // group.
    const struct {
        std::int32_t minimum;
        std::int32_t bits;
    } cases[] = {
        {INT_MIN, 1536}, {-1, 1536},   {0, 1536},    {1, 1536},    {1536, 1536}, {1537, 2048},
        {2048, 2048},    {2049, 3072}, {3072, 3072}, {3073, 4096}, {4096, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minimum);
        dh::key_pair pair;
        // Starts at a value other than success, so the check after the call shows that the
        // function wrote the result as well as returning it.
        std::int32_t result = -1;
        EXPECT_EQ(dh::generate_key_pair(result, pair, c.minimum), dh::result_success);
        EXPECT_EQ(result, dh::result_success);
        expect_valid_pair(pair, c.bits);
    }
}

TEST(dh, too_large_a_minimum_leaves_the_pair_as_it_was) {
    dh::key_pair pair;
    std::int32_t result = -1;
    // A minimum of 2000 selects the 2048-bit group, so the snapshot below is of a filled pair.
    ASSERT_EQ(dh::generate_key_pair(result, pair, 2000), dh::result_success);
    const pair_snapshot before(pair);
    // 4097 is the first minimum that no group can meet.
    for (const std::int32_t minimum : {4097, 100000, INT_MAX}) {
        SCOPED_TRACE(minimum);
        EXPECT_EQ(dh::generate_key_pair(result, pair, minimum), dh::result_no_group_large_enough);
        EXPECT_EQ(result, dh::result_no_group_large_enough);
        EXPECT_TRUE(pair_snapshot(pair) == before);
    }
    // The members refuse sizes above their own group in the same way.
    EXPECT_FALSE(pair.generate_modp_1536(1537));
    EXPECT_FALSE(pair.generate_modp_2048(2049));
    EXPECT_FALSE(pair.generate_modp_3072(3073));
    EXPECT_FALSE(pair.generate_modp_4096(4097));
    EXPECT_TRUE(pair_snapshot(pair) == before);
    // An empty record stays empty.
    dh::key_pair fresh;
    EXPECT_EQ(dh::generate_key_pair(result, fresh, 5000), dh::result_no_group_large_enough);
    EXPECT_TRUE(fresh.p.empty());
    EXPECT_TRUE(fresh.public_value.empty());
}

TEST(dh, regeneration_replaces_every_field) {
    dh::key_pair pair;
    // The larger group goes first, so that bytes left over from its 384-byte prime would break the
    // exact size checks made after the 1536-bit generation.
    ASSERT_TRUE(pair.generate_modp_3072(0));
    const pair_snapshot first(pair);
    ASSERT_TRUE(pair.generate_modp_1536(0));
    expect_valid_pair(pair, 1536);
    const pair_snapshot second(pair);
    EXPECT_NE(first.p, second.p);
    // The exponents are random and up to 512 bits long, so two equal ones would mean that the old
    // value was kept.
    EXPECT_NE(first.x, second.x) << "a new exponent for every generation";
}

TEST(dh, public_values_match_openssl_for_its_private_values) {
    if (!have_openssl())
        GTEST_SKIP() << "/usr/bin/openssl is not installed";
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    for (const auto& group : rfc_groups) {
        SCOPED_TRACE(group.bits);
        const std::string key = folder.path("dh" + std::to_string(group.bits) + ".pem");
        const std::string name = "modp_" + std::to_string(group.bits);
        // The key is written to a file in the temporary folder and read back by the next command,
        // so a failure here ends the test.
        ASSERT_EQ(krel_test::run_command("/usr/bin/openssl genpkey -algorithm DH -pkeyopt group:" + name +
                                         " -out " + key + " 2>/dev/null")
                      .status,
                  0);
        const auto text = krel_test::run_command("/usr/bin/openssl pkey -in " + key + " -text -noout");
        ASSERT_EQ(text.status, 0);
        // Confirms that openssl used the intended group; otherwise a mismatch of the public values
        // would point at the wrong code.
        ASSERT_NE(text.output.find("GROUP: " + name), std::string::npos) << text.output;
        const std::string x_hex = openssl_field(text.output, "private-key:");
        const std::string y_hex = openssl_field(text.output, "public-key:");
        ASSERT_FALSE(x_hex.empty()) << text.output;
        ASSERT_FALSE(y_hex.empty()) << text.output;
        const integer x = from_hex(x_hex);
        const integer y = from_hex(y_hex);

        integer two;
        two.set_small(2);
        // Raises 2 to openssl's own private value and expects openssl's public value, first with
        // the fixed-width code and then, below, with mod_pow_secret.
        const std::string ours = fixed_pow(group.bits, dh::modp_prime(group.bits), two, x);
        EXPECT_EQ(ours, upper_hex(y));
        integer secret;
        secret.set_small(2);
        secret.mod_pow_secret(dh::modp_prime(group.bits), x);
        EXPECT_EQ(upper_hex(secret), upper_hex(y));
    }
}

TEST(dh, fixed_power_modulo_equals_the_general_exponentiation) {
    krel::random::uniform::generator g(0xD1FFE);
    // Draws from a generator with a fixed seed, so the operands are the same on each run. The top
    // word may be small, and callers that need a particular size set bits themselves.
    auto random_words = [&](std::int32_t words) {
        integer v(words);
        for (word& w : v.words())
            w = g.next();
        return v;
    };
    for (const std::int32_t bits : {1536, 2048, 3072, 4096}) {
        const std::int32_t n = bits / 32;
        integer odd = random_words(n);
        // Words are stored with the most significant first. Setting the top bit of word 0 gives
        // the modulus its full length, and setting the lowest bit of word n - 1 makes it odd.
        odd.words()[0] |= 0x80000000u;
        odd.words()[n - 1] |= 1;
        // Three words narrower than the operands, so the modulus has leading zero words once
        // fixed_pow copies it. Its last word has index n - 4.
        integer short_odd = random_words(n - 3);
        short_odd.words()[n - 4] |= 1;
        // Montgomery reduction needs an odd modulus, so clearing the lowest bit forces the other
        // method.
        integer even = random_words(n);
        even.words()[n - 1] &= ~1u;
        const integer moduli[] = {integer(dh::modp_prime(bits)), odd, short_odd, even};
        for (const integer& m : moduli) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " modulus " + upper_hex(m).substr(0, 16));
            // A base that is not reduced. It is congruent to 12345 when the addition stays within
            // the width, so the result shows whether the base is reduced properly.
            integer above(m); // between m and 2^B
            krel::bignum::add_small(above.words(), 12345);
            if (krel::bignum::bit_length(above) > bits)
                above = random_words(n);
            integer top(n); // 2^B - 1
            for (word& w : top.words())
                w = 0xFFFFFFFF;
            integer zero;
            integer one;
            one.set_small(1);
            integer two;
            two.set_small(2);
            // The base m itself is congruent to 0, and top is the largest value the operand can
            // hold. The others cover 0, 1, 2 and a base one word shorter than the group.
            const integer bases[] = {zero, one, two, random_words(n - 1), m, above, top};
            integer padded(20); // leading zero words ahead of a 512-bit exponent
            // Fills words 4 to 19 and leaves words 0 to 3 zero, so the exponent starts with 128
            // zero bits that must not change the result.
            krel::bignum::copy(krel::bignum::word_range(padded.words().data() + 4, 16), random_words(16));
            integer ones(16);
            for (word& w : ones.words())
                w = 0xFFFFFFFF;
            // integer(3) is a width, not a value: three words that are all zero, so this entry is
            // exponent 0.
            const integer exponents[] = {integer(3), one, two, ones, padded, random_words(3)};
            for (const integer& base : bases) {
                // Exponent 0, as an empty view and as zero words: 1 for every base, 0 included.
                EXPECT_EQ(fixed_pow(bits, m, base, const_word_range()), "1");
                EXPECT_EQ(fixed_pow(bits, m, base, exponents[0]), "1");
                // For the even modulus, ones (16 words) and padded (20 words) are left out because
                // they are wider than three words; the zero, 1, 2 and 96-bit exponents remain.
                for (const integer& e : exponents) {
                    // An even modulus takes the schoolbook path on both sides; short exponents do.
                    if (&m == &moduli[3] && e.width() > 3)
                        continue;
                    // mod_pow works in place, so the copy starts as the base and ends as the
                    // expected power.
                    integer expected(base);
                    expected.mod_pow(m, e);
                    EXPECT_EQ(fixed_pow(bits, m, base, e), upper_hex(expected))
                        << "base " << upper_hex(base).substr(0, 16) << " exponent " << upper_hex(e);
                }
            }
        }
    }
}

TEST(dh, fixed_divide_matches_divide) {
    krel::random::uniform::generator g(0xD1D1);
    // Divides the same random dividend twice, once with divide and once with fixed_divide, and
    // compares quotient and remainder. Both calls replace the dividend with the quotient and the
    // divisor with the remainder, hence the separate copies q, r and d.
    auto check = [&](auto& dividend, std::int32_t divisor_words, const_word_range divisor_value) {
        for (word& w : dividend.words())
            w = g.next();
        integer q(dividend.words());
        integer r(divisor_words);
        // The divisor is copied into a wider integer, so it has leading zero words; the routines
        // must find its real length themselves.
        krel::bignum::copy(r.words(), divisor_value);
        integer d(divisor_words);
        krel::bignum::copy(d.words(), divisor_value);
        q.divide(r.words());
        krel::bignum::fixed_divide(dividend, d.words());
        EXPECT_EQ(upper_hex(dividend), upper_hex(q));
        EXPECT_EQ(upper_hex(d), upper_hex(r));
    };
    integer small_divisor;
    // A divisor of a single word, set into 49 or more words, tests the case where nearly the whole
    // divisor is zero.
    small_divisor.set_small(0xFFFFFFF1);
    for (const std::int32_t bits : {1536, 2048, 3072, 4096}) {
        SCOPED_TRACE(bits);
        const const_word_range prime = dh::modp_prime(bits);
        // The empty range gives a divisor of zero. The test asks no more than that both routines
        // leave the same results for it.
        const const_word_range divisors[] = {prime, small_divisor, const_word_range()};
        for (const const_word_range divisor : divisors) {
            // The widths are template arguments and so are written out. For a group of n words the
            // dividend has 2n + 1 and the divisor n + 1: 1536 bits are 48 words, giving 97 and 49.
            switch (bits) {
            case 1536: {
                krel::bignum::fixed_unsigned_integer<97> u;
                check(u, 49, divisor);
                break;
            }
            case 2048: {
                krel::bignum::fixed_unsigned_integer<129> u;
                check(u, 65, divisor);
                break;
            }
            case 3072: {
                krel::bignum::fixed_unsigned_integer<193> u;
                check(u, 97, divisor);
                break;
            }
            default: {
                krel::bignum::fixed_unsigned_integer<257> u;
                check(u, 129, divisor);
                break;
            }
            }
        }
    }
    // A dividend below the divisor becomes the remainder.
    krel::bignum::fixed_unsigned_integer<97> u;
    // The last of the 97 words is the least significant, so the dividend has the value 7.
    u.words()[96] = 7;
    integer d(dh::modp_prime(1536));
    krel::bignum::fixed_divide(u, d.words());
    // Since 7 is smaller than the prime, the quotient is 0 and the remainder is the dividend
    // itself.
    EXPECT_EQ(upper_hex(u), "0");
    EXPECT_EQ(upper_hex(d), "7");
}

TEST(dh, fixed_integers_are_wiped_on_destruction) {
    // The storage belongs to the test rather than to the object, so it can still be read after the
    // destructor has run. Its alignment must suit the type for placement new.
    alignas(krel::bignum::fixed_unsigned_integer<65>) unsigned char
        storage[sizeof(krel::bignum::fixed_unsigned_integer<65>)];
    auto* x = new (storage) krel::bignum::fixed_unsigned_integer<65>();
    // Fills the words with a non-zero pattern first; otherwise an integer that was zero from the
    // start would pass without being wiped.
    for (word& w : x->words())
        w = 0xDEADBEEF;
    // Called by hand because placement new has no matching delete; the destructor is the code
    // under test.
    x->~fixed_unsigned_integer();
    for (const unsigned char c : storage)
        EXPECT_EQ(c, 0);
}

namespace {

// fixed_power_modulo with the result marked public before it is read.
template <std::int32_t B>
std::string secret_fixed_pow(const_word_range modulus, const_word_range base, const_word_range exponent) {
    constexpr std::int32_t L = krel::bignum::fixed_operand_words<B>;
    krel::bignum::fixed_unsigned_integer<L> m;
    krel::bignum::fixed_unsigned_integer<L> x;
    EXPECT_TRUE(krel::bignum::copy(m.words(), modulus));
    EXPECT_TRUE(krel::bignum::copy(x.words(), base));
    krel::bignum::fixed_power_modulo<B>(m, x, exponent);
    // The power is computed from the marked exponent, so the marking spreads to it. The hex
    // conversion below depends on the value of the digits and would be reported if the result were
    // still secret.
    krel_test::mark_public(x.words().data(), sizeof(word) * L);
    return upper_hex(x);
}

} // namespace

// The exponentiation of key generation and agreement, at the width of every group, takes no branch and
// no memory index on the 512-bit private exponent; the peer's value stands as the base.
TEST(dh_constant_time, fixed_width_power_takes_no_branch_on_the_exponent) {
    krel_test::check_under_memcheck([] {
        krel::random::uniform::generator g(0xD1CE);
        for (const std::int32_t bits : {1536, 2048, 3072, 4096}) {
            SCOPED_TRACE(bits);
            const integer p(dh::modp_prime(bits));
            integer base(bits / 32);
            for (word& w : base.words())
                w = g.next();
            // The top word of each prime is FFFFFFFF, so clearing the top bit of the base is
            // enough to keep it below p.
            base.words()[0] &= 0x7FFFFFFF; // below p
            integer exponent(16);
            for (word& w : exponent.words())
                w = g.next();
            // Computed before the exponent is marked, so the general exponentiation is not itself
            // held to the no-branch rule.
            integer expected(base);
            expected.mod_pow(p, exponent);
            // 16 words of 4 bytes each are the 512 bits of the exponent. The modulus and the base
            // stay unmarked, so branching on them is allowed.
            krel_test::mark_secret(exponent.words().data(), sizeof(word) * 16);
            // The choice depends on the group size, which is public, so this branch is not
            // reported.
            const std::string result = bits == 1536   ? secret_fixed_pow<1536>(p, base, exponent)
                                       : bits == 2048 ? secret_fixed_pow<2048>(p, base, exponent)
                                       : bits == 3072 ? secret_fixed_pow<3072>(p, base, exponent)
                                                      : secret_fixed_pow<4096>(p, base, exponent);
            // Lifts the marking once the measured call is over, before the comparison.
            krel_test::mark_public(exponent.words().data(), sizeof(word) * 16);
            EXPECT_EQ(result, upper_hex(expected));
        }
    });
}

// The server's side of a TLS 1.2 DHE exchange takes no branch and no memory index on its private value,
// from the exponentiation through the shared secret's range check and the stripping of its leading zero
// bytes (RFC 5246 8.1.2) to the master secret, with either PRF. The client's value is public; the master
// secret must equal the one of the same exchange run unmarked.
TEST(dh_constant_time, tls_server_exchange_takes_no_branch_on_the_private_value) {
    krel_test::check_under_memcheck([] {
        namespace tls = krel::protocol::tls;
        dh::key_pair key;
        ASSERT_TRUE(key.generate_modp_2048(0));
        // The client's pair comes from the same 2048-bit group, so its public value is valid input
        // for the server's key. Its private value is not used.
        dh::key_pair client;
        ASSERT_TRUE(client.generate_modp_2048(0));
        for (const auto prf : {tls::prf_algorithm::sha256, tls::prf_algorithm::sha384}) {
            SCOPED_TRACE(static_cast<int>(prf));
            // Runs one whole exchange with fresh parameters. The two randoms are fixed, so the
            // master secret depends just on the keys and the PRF, and two runs can be compared.
            const auto run = [&] {
                tls::security_parameters parameters;
                parameters.prf = prf;
                parameters.client_random.append(krel_test::view(krel_test::bytes(32, 0x11)));
                parameters.server_random.append(krel_test::view(krel_test::bytes(32, 0x22)));
                EXPECT_EQ(tls::server_process_key_exchange_dhe(parameters, client.public_value.view(), key),
                          tls::alert::none());
                return krel_test::bytes(parameters.master_secret.begin(), parameters.master_secret.end());
            };
            // This run comes before the marking and supplies the reference value.
            const krel_test::bytes expected = run();
            {
                // The buffer has to be unlocked for its bytes to be reached. The scope ends before
                // the next run, so the exchange finds the key locked, as it did the first time.
                krel::protected_buffer::scoped_unlock unlocked(key.private_value);
                krel_test::mark_secret(unlocked.bytes().data(),
                                       static_cast<std::size_t>(unlocked.bytes().size()));
            }
            krel_test::bytes master = run();
            // The master secret derives from the private value and carries the marking too, so it
            // is made public before to_hex uses its bytes as table indexes.
            krel_test::mark_public(master.data(), master.size());
            EXPECT_EQ(krel_test::to_hex(master), krel_test::to_hex(expected));
            {
                // Lifts the marking from the key, which outlives the loop pass. Otherwise the
                // reference run for the second PRF would start with a secret that is still marked.
                krel::protected_buffer::scoped_unlock unlocked(key.private_value);
                krel_test::mark_public(unlocked.bytes().data(),
                                       static_cast<std::size_t>(unlocked.bytes().size()));
            }
        }
    });
}
