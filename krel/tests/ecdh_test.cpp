#include "ecc_test_support.h"

#include "cavp_test_support.h"
#include "krel_hash_computer.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha2.h"
#include "krel_random_fortuna.h"
#include "memcheck_test_support.h"

#include "krel_ecc_named_curves.h"
#include "krel_ecdh.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <string_view>

using namespace ecc_test;
using krel::bignum::integer;
using krel_test::from_hex;
using krel_test::view;

namespace {

bytes contents(krel::protected_buffer& buffer) {
    krel::protected_buffer::scoped_unlock unlocked(buffer);
    return bytes(unlocked.bytes().begin(), unlocked.bytes().end());
}

void set(krel::protected_buffer& buffer, const bytes& value) {
    buffer.assign(view(value));
}

bytes fixed(const integer& v, std::size_t length) {
    bytes out(length);
    EXPECT_TRUE(krel::bignum::to_fixed_bytes(krel_test::mview(out), v.words()));
    return out;
}

} // namespace

struct ecpoint_set {
    const char* file;
    ecc::named_curve curve;
};

class ecdh_wycheproof : public testing::TestWithParam<ecpoint_set> {};

// Wycheproof's raw-point ECDH sets. The one "acceptable" case is a compressed public key: the decoder
// takes compressed points, so it must give the listed secret.
TEST_P(ecdh_wycheproof, ecpoint) {
    const ecpoint_set& vectors = GetParam();
    std::ifstream in(krel_test::shared_vectors() / "wycheproof" / vectors.file);
    ASSERT_TRUE(in) << "missing vector file " << vectors.file;
    const auto doc = nlohmann::json::parse(in);
    const auto d = named_domain(vectors.curve);
    ASSERT_TRUE(d);
    int valid = 0, refused = 0, acceptable = 0;
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string result = t["result"];
            const bytes peer = from_hex(t["public"].get<std::string>());
            krel::protected_buffer private_key;
            set(private_key, from_hex(t["private"].get<std::string>()));
            krel::protected_buffer secret;
            std::int32_t code = -1;
            ecc::compute_shared_secret(code, secret, private_key, view(peer), d.get());
            if (result == "invalid") {
                EXPECT_NE(code, 0) << t["comment"];
                EXPECT_TRUE(contents(secret).empty());
                ++refused;
                continue;
            }
            ASSERT_EQ(code, 0) << t["comment"];
            EXPECT_EQ(krel_test::to_hex(contents(secret)), t["shared"].get<std::string>());
            if (result == "acceptable") {
                ASSERT_TRUE(peer[0] == 0x02 || peer[0] == 0x03);
                ++acceptable;
            } else {
                ++valid;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(valid + refused + acceptable, doc["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(
    sets, ecdh_wycheproof,
    testing::Values(ecpoint_set{"ecdh_secp256r1_ecpoint_test.json", ecc::named_curve::secp256r1},
                    ecpoint_set{"ecdh_secp384r1_ecpoint_test.json", ecc::named_curve::secp384r1},
                    ecpoint_set{"ecdh_secp521r1_ecpoint_test.json", ecc::named_curve::secp521r1}),
    [](const testing::TestParamInfo<ecpoint_set>& info) {
        return std::string(ecc::hidden::constants_of(info.param.curve)->name);
    });

TEST(ecdh, result_codes) {
    const auto d = named_domain(ecc::named_curve::secp256r1);
    const std::int32_t m = ecc::field_element_bytes(*d);
    std::int32_t code = -1;
    krel::protected_buffer private_key;
    krel::sensitive_pod_buffer<unsigned char> public_key;
    ecc::generate_key_pair(code, private_key, public_key, nullptr);
    EXPECT_EQ(code, ecc::ecdh_result::no_domain);
    EXPECT_TRUE(contents(private_key).empty());
    EXPECT_TRUE(public_key.empty());
    ecc::generate_key_pair(code, private_key, public_key, d.get());
    ASSERT_EQ(code, 0);
    const bytes own_public = bytes_of(public_key.view());
    ASSERT_EQ(static_cast<std::int32_t>(own_public.size()), 2 * m + 1);
    EXPECT_EQ(own_public[0], 0x04);
    const bytes d_bytes = contents(private_key);
    ASSERT_FALSE(d_bytes.empty());
    EXPECT_NE(d_bytes[0], 0) << "the private key is written in its shortest form";

    const integer& n = d->order->modulus();
    const integer& p = d->group->field_modulus();
    integer n_plus_five(n);
    n_plus_five.add_small(5);
    bytes g;
    {
        krel::sensitive_pod_buffer<unsigned char> e;
        ecc::encode_point(e, d->generator, *d);
        g = bytes_of(e.view());
    }
    bytes x_is_p = g;
    {
        const bytes pb = fixed(p, static_cast<std::size_t>(m));
        std::copy(pb.begin(), pb.end(), x_is_p.begin() + 1);
    }
    bytes off_curve = g;
    off_curve.back() ^= 1;
    bytes compressed(g.begin(), g.begin() + 1 + m);
    compressed[0] = static_cast<unsigned char>(0x02 | (g.back() & 1));
    bytes long_n = bytes{0x00, 0x00};
    {
        const bytes nb = fixed(n_plus_five, static_cast<std::size_t>(m + 1));
        long_n.insert(long_n.end(), nb.begin(), nb.end());
    }

    const struct {
        const char* what;
        bytes private_key;
        bytes peer;
        bool null_domain;
        std::int32_t expected;
    } cases[] = {
        {"empty private key beats a null domain", {}, g, true, ecc::ecdh_result::bad_private_key},
        {"empty peer key beats a null domain", d_bytes, {}, true, ecc::ecdh_result::bad_public_key},
        {"null domain", d_bytes, g, true, ecc::ecdh_result::no_domain},
        {"d = 0", {0x00}, g, false, ecc::ecdh_result::bad_private_key},
        {"d = n", fixed(n, static_cast<std::size_t>(n.width()) * 4), g, false,
         ecc::ecdh_result::bad_private_key},
        {"long d at or above n", long_n, g, false, ecc::ecdh_result::bad_private_key},
        {"peer at infinity", d_bytes, {0x00}, false, ecc::ecdh_result::bad_public_key},
        {"peer x equal to p", d_bytes, x_is_p, false, ecc::ecdh_result::bad_public_key},
        {"peer off the curve", d_bytes, off_curve, false, ecc::ecdh_result::bad_public_key},
        {"peer of the wrong length", d_bytes, bytes(g.begin(), g.end() - 1), false,
         ecc::ecdh_result::bad_public_key},
        {"compressed peer", d_bytes, compressed, false, ecc::ecdh_result::success},
        {"leading zeros on d",
         [&] {
             bytes z{0, 0, 0};
             z.insert(z.end(), d_bytes.begin(), d_bytes.end());
             return z;
         }(),
         g, false, ecc::ecdh_result::success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krel::protected_buffer key;
        set(key, c.private_key);
        krel::protected_buffer secret;
        set(secret, bytes{0xAA});
        std::int32_t result = -1;
        ecc::compute_shared_secret(result, secret, key, view(c.peer), c.null_domain ? nullptr : d.get());
        EXPECT_EQ(result, c.expected);
        if (result == 0) {
            // d·G is our own public key: its x is the secret.
            const bytes s = contents(secret);
            ASSERT_EQ(static_cast<std::int32_t>(s.size()), m);
            EXPECT_EQ(s, bytes(own_public.begin() + 1, own_public.begin() + 1 + m));
        } else {
            EXPECT_EQ(contents(secret), bytes{0xAA});
        }
    }
}

// On the cofactor-4 curves a point on the curve may lie outside the subgroup of order n: refused before
// the private key is used. Points inside the subgroup are taken.
namespace {

// The key pair generated from scripted random bytes, against the stored form expected and d·G.
void expect_key_from_draws(ecc::named_curve curve, const bytes& draws, const bytes& expected_key) {
    const auto d = named_domain(curve);
    std::size_t next = 0;
    const krel::bignum::random_bytes_source scripted([&](krel::array_ref<unsigned char> out) {
        for (auto& b : out)
            b = draws.at(next++);
    });
    std::int32_t code = -1;
    krel::protected_buffer private_key;
    krel::sensitive_pod_buffer<unsigned char> public_key;
    ecc::generate_key_pair(code, private_key, public_key, d.get(), scripted);
    ASSERT_EQ(code, 0);
    EXPECT_EQ(next, draws.size()) << "every scripted byte drawn";
    EXPECT_EQ(krel_test::to_hex(contents(private_key)), krel_test::to_hex(expected_key));
    ecc::affine_point q;
    d->group->multiply(q, d->generator, integer_of(expected_key).words());
    krel::sensitive_pod_buffer<unsigned char> encoded;
    ecc::encode_point(encoded, q, *d);
    EXPECT_EQ(bytes_of(public_key.view()), bytes_of(encoded.view()));
}

} // namespace

// The draw keeps the order's bit length, redraws zero and values from n up, and the key is stored in
// its shortest form whatever leading zero bytes the draw had.
TEST(ecdh, key_generation_draws_below_the_order) {
    for (const auto curve : {ecc::named_curve::secp256r1, ecc::named_curve::secp384r1,
                             ecc::named_curve::secp521r1, ecc::named_curve::brainpoolP256r1}) {
        SCOPED_TRACE(static_cast<int>(curve));
        const auto d = named_domain(curve);
        const integer& n = d->order->modulus();
        const auto length = static_cast<std::size_t>((krel::bignum::bit_length(n.words()) + 7) / 8);
        const bytes n_bytes = fixed(n, length);
        integer n_minus_1(n);
        (void)krel::bignum::sub_small(n_minus_1.words(), 1);
        const bytes below_n = fixed(n_minus_1, length);
        const bytes zeros(length, 0x00);
        const bytes ones(length, 0xFF);
        // n, 0 and (masked to the order's bits) all ones are refused; n - 1 is the largest key.
        bytes draws = n_bytes;
        draws.insert(draws.end(), zeros.begin(), zeros.end());
        draws.insert(draws.end(), ones.begin(), ones.end());
        draws.insert(draws.end(), below_n.begin(), below_n.end());
        expect_key_from_draws(curve, draws, below_n);
        // Leading zero bytes are left out of the stored key.
        for (const std::size_t zero_bytes : {std::size_t{1}, std::size_t{2}, length - 1}) {
            SCOPED_TRACE(zero_bytes);
            bytes draw(length, 0x5A);
            std::fill_n(draw.begin(), zero_bytes, 0x00);
            expect_key_from_draws(curve, draw,
                                  bytes(draw.begin() + static_cast<std::ptrdiff_t>(zero_bytes), draw.end()));
        }
    }
    // P-521's order has 521 bits: of the top byte only the lowest bit is kept, so 0xFE 0x00 leaves two
    // zero bytes.
    bytes draw(66, 0x5A);
    draw[0] = 0xFE;
    draw[1] = 0x00;
    expect_key_from_draws(ecc::named_curve::secp521r1, draw, bytes(draw.begin() + 2, draw.end()));
}

TEST(ecdh, refuses_points_outside_the_subgroup) {
    for (auto curve : {ecc::named_curve::secp112r2, ecc::named_curve::secp128r2}) {
        SCOPED_TRACE(static_cast<int>(curve));
        const auto d = named_domain(curve);
        krel::protected_buffer private_key;
        krel::sensitive_pod_buffer<unsigned char> public_key;
        std::int32_t code = -1;
        ecc::generate_key_pair(code, private_key, public_key, d.get());
        ASSERT_EQ(code, 0);
        int outside = 0, inside = 0;
        for (std::uint32_t x = 1; outside < 3 || inside < 1; ++x) {
            ASSERT_LT(x, 200u);
            ecc::affine_point point;
            point.is_infinity = false;
            point.x.set_small(x);
            point.y.set_small(0);
            if (!d->group->decompress(point))
                continue;
            ecc::affine_point check;
            d->group->multiply(check, point, d->order->modulus().words());
            krel::sensitive_pod_buffer<unsigned char> encoded;
            ecc::encode_point(encoded, point, *d);
            krel::protected_buffer secret;
            ecc::compute_shared_secret(code, secret, private_key, encoded.view(), d.get());
            if (check.is_infinity) {
                EXPECT_EQ(code, 0);
                ++inside;
            } else {
                EXPECT_EQ(code, ecc::ecdh_result::bad_public_key);
                EXPECT_FALSE(ecc::is_valid_peer_point(point, *d));
                ++outside;
            }
        }
    }
}

// Two of our key pairs agree on every curve, and OpenSSL agrees with us both ways on every curve.
TEST(ecdh, agreement_with_ourselves_and_openssl) {
    const bool openssl = have_openssl();
    EXPECT_TRUE(openssl) << "openssl is needed as the peer";
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    for (const auto& c : all_curves()) {
        SCOPED_TRACE(c.name);
        const auto d = named_domain(c.curve);
        const std::int32_t m = ecc::field_element_bytes(*d);
        krel::protected_buffer a_private, b_private;
        krel::sensitive_pod_buffer<unsigned char> a_public, b_public;
        std::int32_t code = -1;
        ecc::generate_key_pair(code, a_private, a_public, d.get());
        ASSERT_EQ(code, 0);
        ecc::generate_key_pair(code, b_private, b_public, d.get());
        ASSERT_EQ(code, 0);
        krel::protected_buffer ab, ba;
        ecc::compute_shared_secret(code, ab, a_private, b_public.view(), d.get());
        ASSERT_EQ(code, 0);
        ecc::compute_shared_secret(code, ba, b_private, a_public.view(), d.get());
        ASSERT_EQ(code, 0);
        EXPECT_EQ(contents(ab), contents(ba));
        EXPECT_EQ(static_cast<std::int32_t>(contents(ab).size()), m);

        if (!openssl)
            continue;
        openssl_key theirs;
        ASSERT_TRUE(openssl_generate(c, folder, std::string(c.name) + "_key.der", theirs));
        const std::string ours_file = folder.path(std::string(c.name) + "_ours.der");
        const bytes spki = subject_public_key_info(c, bytes_of(a_public.view()));
        ASSERT_TRUE(krel_test::write_file(ours_file, std::string(spki.begin(), spki.end())));
        const std::string secret_file = folder.path(std::string(c.name) + "_secret.bin");
        const auto derived =
            krel_test::run_command("openssl pkeyutl -derive -inkey " + krel_test::shell_quote(theirs.file) +
                                   " -keyform DER -peerkey " + krel_test::shell_quote(ours_file) +
                                   " -peerform DER -out " + krel_test::shell_quote(secret_file) + " 2>&1");
        ASSERT_EQ(derived.status, 0) << derived.output;
        const std::string their_secret = krel_test::read_file(secret_file);

        krel::protected_buffer ours;
        ecc::compute_shared_secret(code, ours, a_private, view(theirs.public_point), d.get());
        ASSERT_EQ(code, 0);
        EXPECT_EQ(krel_test::to_hex(contents(ours)),
                  krel_test::to_hex(bytes(their_secret.begin(), their_secret.end())));
        // OpenSSL's private key in our hands gives the same secret with our public key.
        krel::protected_buffer their_private;
        set(their_private, theirs.private_scalar);
        krel::protected_buffer mirrored;
        ecc::compute_shared_secret(code, mirrored, their_private, a_public.view(), d.get());
        ASSERT_EQ(code, 0);
        EXPECT_EQ(contents(mirrored), contents(ours));
    }
}

namespace {

// x of d·P as the key agreement gives it, m bytes; empty with the failure code in `code`.
bytes agree(const ecc::domain& d, const bytes& private_key, const bytes& peer, std::int32_t& code) {
    krel::protected_buffer key, secret;
    set(key, private_key);
    code = -1;
    ecc::compute_shared_secret(code, secret, key, view(peer), &d);
    return code == ecc::ecdh_result::success ? contents(secret) : bytes();
}

// 04 || x || y, or empty when a coordinate does not fit in m bytes.
bytes point_of(const ecc::domain& d, const std::string& x, const std::string& y) {
    const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(d));
    bytes out = {0x04};
    for (const std::string* coordinate : {&x, &y}) {
        const bytes v = bytes_of(integer_of_hex(*coordinate).words());
        if (v.size() > m)
            return {};
        out.insert(out.end(), m - v.size(), 0);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

bytes hex_of_width(const std::string& hex, std::size_t m) {
    return fixed(integer_of_hex(hex), m);
}

bytes hash_of(krel::hash::algorithm algorithm, const bytes& data) {
    krel::hash::computer h(algorithm);
    h.update(view(data));
    const auto out = h.finish();
    return bytes(out.begin(), out.end());
}

// The implementation's side of one CAVP static-unified record: Z from our private key and the CAVS
// public key, or empty when either public key fails validation (ours as a peer would check it) or our
// key pair does not hold together (Q = d·G).
bytes iut_shared_secret(const ecc::domain& d, const cavp_test::record& r) {
    const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(d));
    krel::sensitive_pod_buffer<unsigned char> generator;
    ecc::encode_point(generator, d.generator, d);
    const bytes theirs = point_of(d, r["QsCAVSx"], r["QsCAVSy"]);
    const bytes ours = point_of(d, r["QsIUTx"], r["QsIUTy"]);
    const bytes our_private = bytes_of(integer_of_hex(r["dsIUT"]).words());
    std::int32_t code = -1;
    const bytes z = agree(d, our_private, theirs, code);
    std::int32_t own_code = -1;
    (void)agree(d, bytes{0x01}, ours, own_code);
    const bytes x = agree(d, our_private, bytes_of(generator.view()), code);
    const bool our_pair_valid =
        own_code == ecc::ecdh_result::success && !ours.empty() &&
        x == bytes(ours.begin() + 1, ours.begin() + 1 + static_cast<std::ptrdiff_t>(m));
    return !theirs.empty() && our_pair_valid ? z : bytes();
}

const char* const cavp_validity_roles[] = {"init", "resp"};

} // namespace

// CAVP's key-agreement validity tests (SP 800-56A, static unified, the shared secret alone), both
// roles. A record passes when both public keys pass validation, the implementation's key pair is
// consistent (Q = d·G) and the secret we compute is the listed Z (whose hash is CAVSHashZZ); every
// record must come out as the file says.
TEST(ecdh, cavp_key_agreement_validity) {
    const std::map<std::string, std::pair<ecc::named_curve, krel::hash::algorithm>> sets = {
        {"EA", {ecc::named_curve::secp192r1, krel::hash::algorithm::sha1}},
        {"EB", {ecc::named_curve::secp224r1, krel::hash::algorithm::sha224}},
        {"EC", {ecc::named_curve::secp256r1, krel::hash::algorithm::sha256}},
        {"ED", {ecc::named_curve::secp384r1, krel::hash::algorithm::sha384}},
        {"EE", {ecc::named_curve::secp521r1, krel::hash::algorithm::sha512}},
    };
    for (const char* role : cavp_validity_roles) {
        const std::string file = std::string("KASValidityTest_ECCStaticUnified_NOKC_ZZOnly_") + role + ".fax";
        SCOPED_TRACE(file);
        const auto records = cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDH" / file);
        std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
        int passed = 0, failed = 0;
        for (const auto& r : records) {
            if (!r.fields.count("Result"))
                continue;
            SCOPED_TRACE(r.section + " at line " + std::to_string(r.line));
            const auto set = sets.find(r.section.substr(0, 2));
            ASSERT_NE(set, sets.end());
            auto& d = domains[set->second.first];
            if (!d)
                d = named_domain(set->second.first);
            const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(*d));
            const bytes z = iut_shared_secret(*d, r);
            const bool verdict = !z.empty() && z == hex_of_width(r["Z"], m);
            const bool expected = r["Result"].rfind("P", 0) == 0;
            EXPECT_EQ(verdict, expected) << r["Result"];
            if (expected) {
                EXPECT_EQ(krel_test::to_hex(hash_of(set->second.second, z)), r["CAVSHashZZ"]);
            }
            ++(expected ? passed : failed);
        }
        EXPECT_EQ(passed, 90);
        EXPECT_EQ(failed, 60);
    }
}

namespace {

// SP 800-56A 5.8.1, the concatenation KDF: H(counter || Z || OtherInfo) for counter = 1, 2, ... (32
// bits, big-endian), the first `length` bytes of the blocks in order.
bytes concatenation_kdf(krel::hash::algorithm algorithm, const bytes& z, const bytes& other_info,
                        std::size_t length) {
    bytes out;
    for (std::uint32_t counter = 1; out.size() < length; ++counter) {
        const unsigned char count[4] = {
            static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
            static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
        krel::hash::computer h(algorithm);
        h.update(count, sizeof count);
        h.update(z.data(), z.size());
        h.update(other_info.data(), other_info.size());
        const auto block = h.finish();
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(length);
    return out;
}

bytes hmac_sha512(const bytes& key, const bytes& message) {
    krel::hash::hmac::computer<krel::hash::sha512::computer_optimized> mac(view(key));
    mac.update(message.data(), message.size());
    unsigned char tag[64];
    mac.finish(tag);
    return bytes(tag, tag + sizeof tag);
}

} // namespace

// The same validity tests with key derivation, both roles: the keying material comes from the
// concatenation KDF over our Z and the record's OtherInfo (OI) with the hash its section names, and
// keys HMAC-SHA-512 over the test message and the CAVS nonce; a record passes when both public keys pass
// validation, our key pair is consistent and the tag, truncated, is CAVSTag. Every record of every curve in
// the files (P-224 to P-521) must come out as the file says.
TEST(ecdh, cavp_key_agreement_validity_with_concatenation_kdf) {
    // The curve of each parameter set and the sizes its section header in the files gives.
    struct parameter_set {
        ecc::named_curve curve;
        std::size_t key_bytes;
        std::size_t tag_bytes;
    };
    const std::map<std::string, parameter_set> sets = {
        {"EB", {ecc::named_curve::secp224r1, 14, 8}},
        {"EC", {ecc::named_curve::secp256r1, 16, 8}},
        {"ED", {ecc::named_curve::secp384r1, 24, 24}},
        {"EE", {ecc::named_curve::secp521r1, 32, 32}},
    };
    const std::map<std::string, krel::hash::algorithm> kdf_hashes = {
        {"SHA224", krel::hash::algorithm::sha224},
        {"SHA256", krel::hash::algorithm::sha256},
        {"SHA384", krel::hash::algorithm::sha384},
        {"SHA512", krel::hash::algorithm::sha512},
    };
    const std::string_view standard_test_message = "Standard Test Message";
    for (const char* role : cavp_validity_roles) {
        const std::string file =
            std::string("KASValidityTest_ECCStaticUnified_KDFConcat_NOKC_") + role + ".fax";
        SCOPED_TRACE(file);
        const auto records = cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDH" / file);
        std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
        std::map<char, int> verdicts;
        for (const auto& r : records) {
            if (!r.fields.count("Result"))
                continue;
            SCOPED_TRACE(r.section + " at line " + std::to_string(r.line));
            // "EC - SHA384": the parameter set, then the KDF's hash.
            const auto set = sets.find(r.section.substr(0, 2));
            const auto kdf_hash = kdf_hashes.find(r.section.substr(r.section.find(" - ") + 3));
            ASSERT_NE(set, sets.end());
            ASSERT_NE(kdf_hash, kdf_hashes.end());
            auto& d = domains[set->second.curve];
            if (!d)
                d = named_domain(set->second.curve);
            const bytes z = iut_shared_secret(*d, r);
            const bytes dkm =
                concatenation_kdf(kdf_hash->second, z, from_hex(r["OI"]), set->second.key_bytes);
            // The MAC's message is ours to build, "Standard Test Message" and the CAVS nonce: the
            // listed MacData is what a failing record altered.
            bytes mac_data(standard_test_message.begin(), standard_test_message.end());
            const bytes nonce = from_hex(r["Nonce"]);
            mac_data.insert(mac_data.end(), nonce.begin(), nonce.end());
            bytes tag = hmac_sha512(dkm, mac_data);
            tag.resize(set->second.tag_bytes);
            const bool verdict = !z.empty() && krel_test::to_hex(tag) == r["CAVSTag"];
            const bool expected = r["Result"].rfind("P", 0) == 0;
            EXPECT_EQ(verdict, expected) << r["Result"];
            if (expected) {
                EXPECT_EQ(krel_test::to_hex(dkm), r["DKM"]);
            }
            ++verdicts[r["Result"][0]];
        }
        EXPECT_EQ(verdicts['P'], 100);
        EXPECT_EQ(verdicts['F'], 200);
    }
}

// RFC 7027 appendix A, the brainpool curves' key agreement: both public keys from their private keys,
// and the same x coordinate of the shared point from either side.
TEST(ecdh, rfc7027_brainpool) {
    const auto records = cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDH/brainpool.txt");
    int checked = 0;
    for (const auto& r : records) {
        SCOPED_TRACE(r["curve"]);
        const curve_entry* entry = nullptr;
        for (const auto& c : all_curves())
            if (r["curve"] == c.name)
                entry = &c;
        ASSERT_NE(entry, nullptr);
        const auto d = named_domain(entry->curve);
        const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(*d));
        krel::sensitive_pod_buffer<unsigned char> generator;
        ecc::encode_point(generator, d->generator, *d);
        const bytes g = bytes_of(generator.view());
        const bytes a = bytes_of(integer_of_hex(r["dA"]).words());
        const bytes b = bytes_of(integer_of_hex(r["dB"]).words());
        const bytes qa = point_of(*d, r["x_qA"], r["y_qA"]);
        const bytes qb = point_of(*d, r["x_qB"], r["y_qB"]);
        std::int32_t code = -1;
        EXPECT_EQ(krel_test::to_hex(agree(*d, a, g, code)), krel_test::to_hex(hex_of_width(r["x_qA"], m)));
        EXPECT_EQ(krel_test::to_hex(agree(*d, b, g, code)), krel_test::to_hex(hex_of_width(r["x_qB"], m)));
        const bytes z = hex_of_width(r["x_Z"], m);
        EXPECT_EQ(krel_test::to_hex(agree(*d, a, qb, code)), krel_test::to_hex(z));
        EXPECT_EQ(krel_test::to_hex(agree(*d, b, qa, code)), krel_test::to_hex(z));
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// The key agreement takes no branch and no memory index on the private key: the key's reading and range
// check, the scalar multiplication of every curve strong enough for use, its affine conversion, and the
// secret's encoding around it.
TEST(ecdh_constant_time, shared_secret_takes_no_branch_on_the_private_key) {
    krel_test::check_under_memcheck([] {
        for (const auto curve : {ecc::named_curve::secp256r1, ecc::named_curve::secp384r1,
                                 ecc::named_curve::secp521r1, ecc::named_curve::brainpoolP256r1}) {
            SCOPED_TRACE(static_cast<int>(curve));
            const auto d = named_domain(curve);
            std::int32_t code = -1;
            krel::protected_buffer ours, theirs;
            krel::sensitive_pod_buffer<unsigned char> our_public, their_public;
            ecc::generate_key_pair(code, ours, our_public, d.get());
            ASSERT_EQ(code, 0);
            ecc::generate_key_pair(code, theirs, their_public, d.get());
            ASSERT_EQ(code, 0);
            krel::protected_buffer expected;
            ecc::compute_shared_secret(code, expected, theirs, our_public.view(), d.get());
            ASSERT_EQ(code, 0);
            {
                krel::protected_buffer::scoped_unlock unlocked(ours);
                krel_test::mark_secret(unlocked.bytes().data(),
                                       static_cast<std::size_t>(unlocked.bytes().size()));
            }
            krel::protected_buffer secret;
            ecc::compute_shared_secret(code, secret, ours, their_public.view(), d.get());
            EXPECT_EQ(code, 0);
            krel::protected_buffer::scoped_unlock out(secret);
            krel_test::mark_public(out.bytes().data(), static_cast<std::size_t>(out.bytes().size()));
            EXPECT_EQ(bytes(out.bytes().begin(), out.bytes().end()), contents(expected));
        }
    });
}

// Key generation with every random byte it draws marked secret: the rejection of out-of-range draws
// (only its verdict is public), the multiplication by the generator, and the count of the key's
// leading zero bytes for its stored form (only the count is public). The first draw of each key is all
// ones, refused on every curve; the second starts with a zero byte.
TEST(ecdh_constant_time, key_generation_takes_no_branch_on_the_drawn_key) {
    krel_test::check_under_memcheck([] {
        for (const auto curve : {ecc::named_curve::secp256r1, ecc::named_curve::secp384r1,
                                 ecc::named_curve::secp521r1, ecc::named_curve::brainpoolP256r1}) {
            SCOPED_TRACE(static_cast<int>(curve));
            const auto d = named_domain(curve);
            int draws = 0;
            const krel::bignum::random_bytes_source secret_draws([&](krel::array_ref<unsigned char> out) {
                if (draws++ == 0) {
                    std::fill(out.begin(), out.end(), 0xFF);
                } else {
                    krel::random::secure_bytes(out);
                    out[0] = 0x00;
                }
                krel_test::mark_secret(out.data(), static_cast<std::size_t>(out.size()));
            });
            std::int32_t code = -1;
            krel::protected_buffer private_key;
            krel::sensitive_pod_buffer<unsigned char> public_key;
            ecc::generate_key_pair(code, private_key, public_key, d.get(), secret_draws);
            ASSERT_EQ(code, 0);
            EXPECT_EQ(draws, 2);
            bytes key;
            {
                krel::protected_buffer::scoped_unlock unlocked(private_key);
                krel_test::mark_public(unlocked.bytes().data(),
                                       static_cast<std::size_t>(unlocked.bytes().size()));
                key.assign(unlocked.bytes().begin(), unlocked.bytes().end());
            }
            const auto length = (krel::bignum::bit_length(d->order->modulus().words()) + 7) / 8;
            ASSERT_FALSE(key.empty());
            EXPECT_LT(static_cast<std::int64_t>(key.size()), length);
            EXPECT_NE(key[0], 0);
            ecc::affine_point q;
            d->group->multiply(q, d->generator, integer_of(key).words());
            krel::sensitive_pod_buffer<unsigned char> encoded;
            ecc::encode_point(encoded, q, *d);
            krel_test::mark_public(public_key.data(), static_cast<std::size_t>(public_key.size()));
            EXPECT_EQ(bytes_of(public_key.view()), bytes_of(encoded.view()));
        }
    });
}
