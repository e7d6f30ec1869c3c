#include "rsa_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_bignum.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <valgrind/memcheck.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using namespace rsa_test;
using krel::hash::algorithm;
using krel_test::from_hex;
using krel_test::to_hex;
using krel_test::view;
using result = rsa::verification_result;

namespace krel::public_key_cryptography::rsa {
void PrintTo(verification_result r, std::ostream* out) {
    *out << static_cast<int>(r);
}
} // namespace krel::public_key_cryptography::rsa

namespace {

const std::uint32_t sha1_with_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
const std::uint32_t sha256_with_rsa[] = {1, 2, 840, 113549, 1, 1, 11};
const std::uint32_t sha256_oid[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};

result verify_data(const rsa::public_key& key, krel::array_const_ref<std::uint32_t> expected,
                   const bytes& signature, const bytes& data) {
    const krel::array_const_ref<unsigned char> ranges[] = {view(data)};
    return rsa::verify_pkcs1_v15(key, expected, view(signature),
                                 krel::array_const_ref<krel::array_const_ref<unsigned char>>(ranges));
}

// The RSAPublicKey element in front of a signature: the rsa_fuzz verify seed.
void record_verify_seed(const rsa::public_key& key, const bytes& signature) {
    krel::array<unsigned char> out;
    rsa::encode_public_key(out, key);
    bytes input = bytes_of(out.view());
    input.insert(input.end(), signature.begin(), signature.end());
    record_fuzz_seed("rsa_fuzz", fuzz_prefix(fuzz_seed::rsa_verify), input);
}

rsa::public_key wycheproof_key(const nlohmann::json& group) {
    rsa::public_key key;
    krel::public_key_cryptography::subject_public_key_info spki;
    const bytes encoded = from_hex(group["publicKeyDer"].get<std::string>());
    EXPECT_TRUE(spki.parse(view(encoded)));
    EXPECT_TRUE(rsa::public_key_from_spki(key, spki));
    // The bare RSAPublicKey of the group reads to the same numbers.
    rsa::public_key bare;
    const bytes asn = from_hex(group["publicKeyAsn"].get<std::string>());
    EXPECT_TRUE(rsa::decode_public_key(bare, view(asn)));
    EXPECT_EQ(to_hex(bytes_of(bare.modulus.view())), to_hex(bytes_of(key.modulus.view())));
    EXPECT_EQ(to_hex(bytes_of(key.modulus.view())), group["publicKey"]["modulus"].get<std::string>());
    EXPECT_EQ(to_hex(bytes_of(key.public_exponent.view())),
              group["publicKey"]["publicExponent"].get<std::string>());
    record_fuzz_seed("rsa_fuzz", fuzz_prefix(fuzz_seed::rsa_public_key), asn);
    return key;
}

nlohmann::json read_vectors(const char* file) {
    std::ifstream in(krel_test::shared_vectors() / "wycheproof" / file);
    EXPECT_TRUE(in) << "missing vector file " << file;
    if (!in)
        return nlohmann::json();
    return nlohmann::json::parse(in);
}

class rsa_pkcs1_wycheproof : public testing::TestWithParam<const char*> {};

} // namespace

// Every valid signature verifies, over the data and over its digest; every invalid one is refused.
// The one "acceptable" case omits the DigestInfo's NULL parameters: accepted by policy, since RFC 8017
// allows the form and signers in use produce it (both encodings are compared whole).
TEST_P(rsa_pkcs1_wycheproof, verify) {
    const auto doc = read_vectors(GetParam());
    ASSERT_FALSE(doc.is_null());
    int valid = 0, invalid = 0, acceptable = 0;
    for (const auto& group : doc["testGroups"]) {
        ASSERT_EQ(group["sha"], "SHA-256");
        const rsa::public_key key = wycheproof_key(group);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string expected = t["result"];
            const bytes signature = from_hex(t["sig"].get<std::string>());
            const bytes message = from_hex(t["msg"].get<std::string>());
            record_verify_seed(key, signature);
            const result over_data = verify_data(key, sha256_with_rsa, signature, message);
            const result over_digest = rsa::verify_digest_pkcs1_v15(
                key, view(signature), view(hash_of(algorithm::sha256, message)), algorithm::sha256);
            if (expected == "invalid") {
                EXPECT_NE(over_data, result::valid) << t["comment"];
                EXPECT_NE(over_digest, result::valid) << t["comment"];
                ++invalid;
            } else {
                EXPECT_EQ(over_data, result::valid) << t["comment"];
                EXPECT_EQ(over_digest, result::valid) << t["comment"];
                (expected == "valid" ? valid : acceptable)++;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
    EXPECT_EQ(valid + invalid + acceptable, doc["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(sets, rsa_pkcs1_wycheproof,
                         testing::Values("rsa_signature_2048_sha256_test.json",
                                         "rsa_signature_3072_sha256_test.json"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(14, 11);
                         });

TEST(rsa_pss_wycheproof, verify) {
    const auto doc = read_vectors("rsa_pss_2048_sha256_mgf1_32_test.json");
    ASSERT_FALSE(doc.is_null());
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        ASSERT_EQ(group["sha"], "SHA-256");
        ASSERT_EQ(group["mgfSha"], "SHA-256");
        ASSERT_EQ(group["sLen"].get<int>(), 32);
        const rsa::public_key key = wycheproof_key(group);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string expected = t["result"];
            ASSERT_NE(expected, "acceptable");
            const bytes signature = from_hex(t["sig"].get<std::string>());
            record_verify_seed(key, signature);
            const result r = rsa::verify_pss(
                key, view(signature), view(hash_of(algorithm::sha256, from_hex(t["msg"].get<std::string>()))),
                algorithm::sha256);
            if (expected == "valid") {
                EXPECT_EQ(r, result::valid) << t["comment"];
                ++valid;
            } else {
                EXPECT_EQ(r, result::invalid) << t["comment"];
                ++invalid;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
    EXPECT_EQ(valid + invalid, doc["numberOfTests"].get<int>());
}

namespace {

// 00 01 FF.. 00 t, k bytes.
bytes block(std::size_t k, const bytes& t) {
    bytes em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - t.size() - 1] = 0x00;
    std::copy(t.begin(), t.end(), em.end() - static_cast<std::ptrdiff_t>(t.size()));
    return em;
}

bytes concat(const bytes& a, const bytes& b) {
    bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

const bytes sha256_info = from_hex("3031300d060960864801650304020105000420");
const bytes sha256_info_without_null = from_hex("302f300b0609608648016503040201"
                                                "0420");

// A signature whose encoded message is the crafted block: made with the private operation.
struct crafted_case {
    const char* name;
    std::function<bytes(std::size_t k, const bytes& sha256_digest, const bytes& data)> em;
    result over_data;   // verify_pkcs1_v15 expecting sha256WithRSAEncryption
    result over_digest; // verify_digest_pkcs1_v15 with the SHA-256 digest
};

const crafted_case crafted_cases[] = {
    {"well formed",
     [](std::size_t k, const bytes& d, const bytes&) { return block(k, concat(sha256_info, d)); },
     result::valid, result::valid},
    {"parameters absent",
     [](std::size_t k, const bytes& d, const bytes&) {
         return block(k, concat(sha256_info_without_null, d));
     },
     result::valid, result::valid},
    {"one byte after the DigestInfo",
     [](std::size_t k, const bytes& d, const bytes&) {
         return block(k, concat(concat(sha256_info, d), bytes{0x00}));
     },
     result::malformed, result::malformed},
    {"long-form length of the DigestInfo",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes t = from_hex("308131300d060960864801650304020105000420");
         return block(k, concat(t, d));
     },
     result::malformed, result::malformed},
    {"padding byte FE",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes em = block(k, concat(sha256_info, d));
         em[5] = 0xFE;
         return em;
     },
     result::malformed, result::malformed},
    {"block type 02",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes em = block(k, concat(sha256_info, d));
         em[1] = 0x02;
         return em;
     },
     result::malformed, result::malformed},
    {"no zero after the padding",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes em(k, 0xFF);
         em[0] = 0x00;
         em[1] = 0x01;
         return em;
     },
     result::malformed, result::malformed},
    {"zero padding",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes em(k, 0x00);
         em[1] = 0x01;
         const bytes t = concat(sha256_info, d);
         std::copy(t.begin(), t.end(), em.end() - static_cast<std::ptrdiff_t>(t.size()));
         return em;
     },
     result::malformed, result::malformed},
    // Garbage in the parameters where a loose reader would skip it (the e = 3 forgery's shape).
    {"parameters other than NULL",
     [](std::size_t k, const bytes& d, const bytes&) {
         const bytes t = from_hex("3033300f06096086480165030402010402abcd0420");
         return block(k, concat(t, d));
     },
     result::invalid, result::invalid},
    {"wrong digest",
     [](std::size_t k, const bytes& d, const bytes&) {
         bytes wrong = d;
         wrong[31] ^= 1;
         return block(k, concat(sha256_info, wrong));
     },
     result::invalid, result::invalid},
    {"digest one byte short",
     [](std::size_t k, const bytes& d, const bytes&) {
         return block(
             k, concat(from_hex("3030300d06096086480165030402010500041f"), bytes(d.begin(), d.end() - 1)));
     },
     result::invalid, result::invalid},
    {"SHA-1 DigestInfo",
     [](std::size_t k, const bytes&, const bytes& data) {
         return block(k, concat(from_hex("3021300906052b0e03021a05000414"), hash_of(algorithm::sha1, data)));
     },
     result::invalid, result::invalid},
    {"SHA-512 DigestInfo around the SHA-256 digest",
     [](std::size_t k, const bytes& d, const bytes&) {
         return block(k, concat(from_hex("3031300d060960864801650304020305000420"), d));
     },
     result::invalid, result::unsupported_digest},
    {"MD2 DigestInfo",
     [](std::size_t k, const bytes&, const bytes&) {
         return block(k, concat(from_hex("3020300c06082a864886f70d020205000410"), bytes(16, 0x5A)));
     },
     result::unsupported_digest, result::invalid},
};

class rsa_pkcs1_blocks : public testing::Test {
protected:
    const rsa::private_key& key = shared_key(1024);
    const rsa::public_key public_key = key.public_half();
    const bytes data = krel_test::text("abc");
};

} // namespace

// The recovered block decides validity only when it equals our own encoding; the reading of it only
// names the failure.
TEST_F(rsa_pkcs1_blocks, crafted_encoded_messages) {
    const std::size_t k = key.modulus.size() - (key.modulus[0] == 0 ? 1 : 0);
    const bytes digest = hash_of(algorithm::sha256, data);
    for (const crafted_case& c : crafted_cases) {
        SCOPED_TRACE(c.name);
        bytes signature = c.em(k, digest, data);
        ASSERT_EQ(signature.size(), k);
        ASSERT_TRUE(rsa::private_operation(krel_test::mview(signature), key));
        record_verify_seed(public_key, signature);
        EXPECT_EQ(verify_data(public_key, sha256_with_rsa, signature, data), c.over_data);
        EXPECT_EQ(rsa::verify_digest_pkcs1_v15(public_key, view(signature), view(digest), algorithm::sha256),
                  c.over_digest);
    }
}

TEST_F(rsa_pkcs1_blocks, digest_algorithm_reaches_the_caller) {
    const bytes digest = hash_of(algorithm::sha256, data);
    const krel::array_const_ref<unsigned char> ranges[] = {view(data)};
    struct {
        const bytes& info;
        const char* parameters;
    } const cases[] = {{sha256_info, "0500"}, {sha256_info_without_null, ""}};
    const std::size_t k = key.modulus.size() - (key.modulus[0] == 0 ? 1 : 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        bytes signature = block(k, concat(c.info, digest));
        ASSERT_TRUE(rsa::private_operation(krel_test::mview(signature), key));
        krel::public_key_cryptography::algorithm_identifier named;
        EXPECT_EQ(rsa::verify_pkcs1_v15(public_key, {}, view(signature),
                                        krel::array_const_ref<krel::array_const_ref<unsigned char>>(ranges),
                                        named),
                  result::valid);
        EXPECT_TRUE(named.algorithm == krel::array_const_ref<std::uint32_t>(sha256_oid));
        EXPECT_EQ(to_hex(bytes_of(named.parameters.view())), c.parameters);
    }
}

// The data arrives in pieces; the expected signature algorithm must match the DigestInfo's digest.
TEST_F(rsa_pkcs1_blocks, data_ranges_and_expected_algorithm) {
    const bytes signature =
        bytes_of(rsa::sign_sha256_pkcs1_v15(key, view(krel_test::text("split message"))).view());
    ASSERT_FALSE(signature.empty());
    const bytes first = krel_test::text("split "), second = krel_test::text("message");
    const krel::array_const_ref<unsigned char> ranges[] = {view(first), {}, view(second)};
    const krel::array_const_ref<krel::array_const_ref<unsigned char>> data(ranges);
    EXPECT_EQ(rsa::verify_pkcs1_v15(public_key, sha256_with_rsa, view(signature), data), result::valid);
    EXPECT_EQ(rsa::verify_pkcs1_v15(public_key, {}, view(signature), data), result::valid);
    EXPECT_EQ(rsa::verify_pkcs1_v15(public_key, sha1_with_rsa, view(signature), data), result::invalid);
    const krel::array_const_ref<unsigned char> other[] = {view(second), view(first)};
    EXPECT_EQ(rsa::verify_pkcs1_v15(public_key, sha256_with_rsa, view(signature),
                                    krel::array_const_ref<krel::array_const_ref<unsigned char>>(other)),
              result::invalid);
}

// The signature's value against the modulus, and its length against k.
TEST_F(rsa_pkcs1_blocks, signature_range_and_length) {
    const bytes digest = hash_of(algorithm::sha256, data);
    const bytes signature = bytes_of(rsa::sign_digest_pkcs1_v15(key, view(digest), algorithm::sha256).view());
    ASSERT_FALSE(signature.empty());
    const bytes modulus = bytes_of(key.modulus.view());
    const bytes n(modulus.begin() + (modulus[0] == 0 ? 1 : 0), modulus.end());
    bytes n_plus_one = n;
    for (auto i = n_plus_one.rbegin(); i != n_plus_one.rend() && ++*i == 0; ++i) {
    }
    struct {
        const char* name;
        bytes signature;
        result expected;
    } const cases[] = {
        {"as made", signature, result::valid},
        {"equal to the modulus", n, result::invalid},
        {"above the modulus", n_plus_one, result::invalid},
        {"one leading zero added", concat(bytes{0}, signature), result::malformed},
        {"one byte longer than the modulus", concat(bytes{1}, signature), result::invalid},
        {"last byte dropped", bytes(signature.begin(), signature.end() - 1), result::malformed},
        {"empty", bytes{}, result::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_verify_seed(public_key, c.signature);
        EXPECT_EQ(verify_data(public_key, sha256_with_rsa, c.signature, data), c.expected);
        EXPECT_EQ(
            rsa::verify_digest_pkcs1_v15(public_key, view(c.signature), view(digest), algorithm::sha256),
            c.expected);
        const result pss = rsa::verify_pss(public_key, view(c.signature), view(digest), algorithm::sha256);
        EXPECT_EQ(pss, result::invalid);
    }
}

TEST(rsa_keys, unusable_public_keys_are_refused_without_throwing) {
    const bytes signature(128, 0x01);
    const bytes digest(32, 0x02);
    struct {
        const char* name;
        bytes modulus;
        bytes exponent;
    } const cases[] = {
        {"empty modulus", {}, {0x01, 0x00, 0x01}},
        {"zero modulus", bytes(128, 0), {0x03}},
        {"exponent longer than the modulus", bytes(128, 0xFF), bytes(129, 0xFF)},
        {"modulus above the size limit", bytes(16384 / 8 + 1, 0xFF), {0x03}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rsa::public_key key;
        key.modulus.assign(view(c.modulus));
        key.public_exponent.assign(view(c.exponent));
        EXPECT_EQ(verify_data(key, {}, signature, digest), result::invalid);
        EXPECT_EQ(rsa::verify_digest_pkcs1_v15(key, view(signature), view(digest), algorithm::sha256),
                  result::invalid);
        EXPECT_EQ(rsa::verify_pss(key, view(signature), view(digest), algorithm::sha256), result::invalid);
        bytes x = signature;
        EXPECT_FALSE(rsa::public_operation(krel_test::mview(x), key));
        EXPECT_EQ(x, signature);
    }
}

namespace {

bytes signature_bytes(const krel::array<unsigned char>& signature) {
    return bytes_of(signature.view());
}

bytes modulus_of(const rsa::private_key& key) {
    const bytes n = bytes_of(key.modulus.view());
    return bytes(std::find_if(n.begin(), n.end(), [](unsigned char b) { return b != 0; }), n.end());
}

// c^d mod n the long way, with the private exponent.
bytes textbook_private(const rsa::private_key& key, const bytes& c) {
    const bytes n = modulus_of(key);
    const auto integer_of = [](const bytes& b) {
        krel::bignum::integer v(static_cast<std::int32_t>(b.size() / 4 + 1));
        EXPECT_TRUE(krel::bignum::from_bytes(v.words(), view(b)));
        return v;
    };
    krel::bignum::integer x = integer_of(c);
    x.mod_pow(integer_of(n).words(), integer_of(plain_bytes(key.private_exponent)).words());
    bytes out(n.size());
    EXPECT_TRUE(krel::bignum::to_fixed_bytes(krel_test::mview(out), x.words()));
    return out;
}

} // namespace

// The CRT computation with blinding gives c^d mod n exactly, at the edges of the range too.
TEST(rsa_private_operation, equals_the_plain_exponentiation) {
    const rsa::private_key& key = shared_key(1024);
    const bytes n = modulus_of(key);
    bytes n_minus_one = n;
    n_minus_one.back() -= 1; // n is odd
    bytes all_ones(n.size(), 0xFF);
    all_ones[0] = 0x00;
    const bytes cases[] = {bytes(n.size(), 0),
                           [&] {
                               bytes one(n.size(), 0);
                               one.back() = 1;
                               return one;
                           }(),
                           n_minus_one, all_ones, from_hex(std::string(n.size() * 2 - 2, '3') + "45")};
    for (const bytes& c : cases) {
        SCOPED_TRACE(to_hex(c));
        bytes x = c;
        ASSERT_TRUE(rsa::private_operation(krel_test::mview(x), key));
        EXPECT_EQ(to_hex(x), to_hex(textbook_private(key, c)));
        // And back with the public exponent.
        EXPECT_TRUE(rsa::public_operation(krel_test::mview(x), key.public_half()));
        EXPECT_EQ(to_hex(x), to_hex(c));
    }
    EXPECT_TRUE(key.prime1.is_locked());
    EXPECT_TRUE(key.coefficient.is_locked());
}

// A key whose CRT values do not agree (as a fault in one half would make them) gives no result rather
// than a wrong one, which would reveal a prime: gcd(s^e - m, n).
TEST(rsa_private_operation, inconsistent_crt_values_give_no_result) {
    krel_test::temp_folder folder;
    struct {
        const char* name;
        krel::protected_buffer rsa::private_key::*field;
    } const cases[] = {
        {"exponent1", &rsa::private_key::exponent1},
        {"exponent2", &rsa::private_key::exponent2},
        {"coefficient", &rsa::private_key::coefficient},
    };
    const bytes der = private_key_der(shared_key(1024));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rsa::private_key key;
        ASSERT_TRUE(read_private_key_der(der, key));
        {
            krel::protected_buffer::scoped_unlock plain(key.*c.field);
            plain.bytes()[plain.bytes().size() - 1] ^= 0x02;
        }
        bytes x(modulus_of(key).size(), 0x00);
        x[5] = 0x42;
        const bytes before = x;
        EXPECT_FALSE(rsa::private_operation(krel_test::mview(x), key));
        EXPECT_EQ(x, before);
        EXPECT_TRUE(rsa::sign_sha256_pkcs1_v15(key, view(before)).empty());
        EXPECT_TRUE(rsa::sign_pss(key, view(hash_of(algorithm::sha256, before)), algorithm::sha256).empty());
    }
    rsa::private_key no_crt;
    ASSERT_TRUE(read_private_key_der(der, no_crt));
    no_crt.exponent2.assign({});
    bytes x(modulus_of(no_crt).size(), 0x01);
    EXPECT_FALSE(rsa::private_operation(krel_test::mview(x), no_crt));
}

// Signing refuses what does not fit: a key too short for the encoding, a digest of the wrong size, a
// hash without a DigestInfo prefix.
TEST(rsa_signing, refusals) {
    const rsa::private_key& key = shared_key(1024);
    const bytes sha256 = hash_of(algorithm::sha256, krel_test::text("m"));
    const bytes sha512 = hash_of(algorithm::sha512, krel_test::text("m"));
    EXPECT_TRUE(rsa::sign_pss(key, view(sha512), algorithm::sha512).empty()); // emLen 128 < 2 * 64 + 2
    EXPECT_EQ(rsa::sign_pss(key, view(sha256), algorithm::sha256).size(), 128);
    EXPECT_TRUE(rsa::sign_pss(key, view(sha512), algorithm::sha256).empty());
    EXPECT_TRUE(rsa::sign_digest_pkcs1_v15(key, view(sha256), algorithm::sha3_256).empty());
    EXPECT_TRUE(rsa::sign_digest_pkcs1_v15(key, view(sha256), algorithm::ripemd160).empty());
    EXPECT_EQ(rsa::sign_digest_pkcs1_v15(key, view(sha512), algorithm::sha512).size(), 128);
    // T = 19 + 100 bytes needs k >= 130.
    EXPECT_TRUE(
        rsa::sign_pkcs1_v15(key, rsa::digest_info_prefix(algorithm::sha256), view(bytes(100, 7))).empty());
    EXPECT_EQ(rsa::sign_pkcs1_v15(key, rsa::digest_info_prefix(algorithm::sha256), view(bytes(98, 7))).size(),
              128);
}

namespace {

struct openssl_case {
    const char* name;
    int bits;
    algorithm kind;
    const char* digest_name;
    bool pss;
};

const openssl_case openssl_cases[] = {
    {"PKCS#1 SHA-256, 2048 bits", 2048, algorithm::sha256, "sha256", false},
    {"PKCS#1 SHA-1, 1024 bits", 1024, algorithm::sha1, "sha1", false},
    {"PKCS#1 SHA-512, 1025 bits", 1025, algorithm::sha512, "sha512", false},
    {"PKCS#1 MD5, 1024 bits", 1024, algorithm::md5, "md5", false},
    {"PSS SHA-256, 2048 bits", 2048, algorithm::sha256, "sha256", true},
    {"PSS SHA-256, 1025 bits (emLen = k - 1)", 1025, algorithm::sha256, "sha256", true},
    {"PSS SHA-384, 1032 bits", 1032, algorithm::sha384, "sha384", true},
    {"PSS SHA-1, 1024 bits", 1024, algorithm::sha1, "sha1", true},
};

class rsa_openssl_signatures : public testing::Test {
protected:
    krel_test::temp_folder folder;
    std::string file(const std::string& name) const { return folder.path(name); }
    bool write(const std::string& name, const bytes& b) const {
        return krel_test::write_file(file(name), std::string(b.begin(), b.end()));
    }
    bytes read(const std::string& name) const {
        const std::string text = krel_test::read_file(file(name));
        return bytes(text.begin(), text.end());
    }
    krel_test::command_result run(const std::string& command) const {
        return krel_test::run_command(command + " 2>&1");
    }
    static std::string options(const openssl_case& c, int salt) {
        return c.pss ? " -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" + std::to_string(salt) : "";
    }
};

} // namespace

// Our signatures pass OpenSSL's verification and OpenSSL's pass ours, in both schemes; PKCS#1 v1.5
// signatures, being deterministic, are equal byte for byte.
TEST_F(rsa_openssl_signatures, both_ways) {
    const bytes data = krel_test::text("signed by one side, checked by the other");
    ASSERT_TRUE(write("data", data));
    for (const openssl_case& c : openssl_cases) {
        SCOPED_TRACE(c.name);
        rsa::private_key key;
        ASSERT_TRUE(openssl_key(file("key.der"), c.bits, key));
        const rsa::public_key public_key = key.public_half();
        ASSERT_EQ(
            run("openssl rsa -inform DER -in " + file("key.der") + " -pubout -out " + file("pub.pem")).status,
            0);
        const bytes digest = hash_of(c.kind, data);
        const int h_len = static_cast<int>(digest.size());
        const bytes ours = signature_bytes(c.pss ? rsa::sign_pss(key, view(digest), c.kind)
                                                 : rsa::sign_digest_pkcs1_v15(key, view(digest), c.kind));
        ASSERT_EQ(ours.size(), modulus_of(key).size());
        ASSERT_TRUE(write("ours.sig", ours));
        const auto checked =
            run(std::string("openssl dgst -") + c.digest_name + options(c, h_len) + " -verify " +
                file("pub.pem") + " -signature " + file("ours.sig") + " " + file("data"));
        EXPECT_EQ(checked.status, 0) << checked.output;

        const auto made = run(std::string("openssl dgst -") + c.digest_name + options(c, h_len) + " -sign " +
                              file("key.der.pem") + " -out " + file("theirs.sig") + " " + file("data"));
        ASSERT_EQ(made.status, 0) << made.output;
        const bytes theirs = read("theirs.sig");
        record_verify_seed(public_key, theirs);
        if (c.pss) {
            EXPECT_EQ(rsa::verify_pss(public_key, view(theirs), view(digest), c.kind), result::valid);
            EXPECT_EQ(rsa::verify_pss(public_key, view(ours), view(digest), c.kind), result::valid);
            // A salt shorter than the digest is refused.
            const auto short_salt =
                run(std::string("openssl dgst -") + c.digest_name + options(c, h_len - 1) + " -sign " +
                    file("key.der.pem") + " -out " + file("short.sig") + " " + file("data"));
            ASSERT_EQ(short_salt.status, 0) << short_salt.output;
            EXPECT_EQ(rsa::verify_pss(public_key, view(read("short.sig")), view(digest), c.kind),
                      result::invalid);
        } else {
            EXPECT_EQ(to_hex(ours), to_hex(theirs));
            EXPECT_EQ(verify_data(public_key, {}, theirs, data), result::valid);
            EXPECT_EQ(rsa::verify_digest_pkcs1_v15(public_key, view(theirs), view(digest), c.kind),
                      result::valid);
        }
    }
}

// The blinding pair is renewed from the previous one between uses and drawn afresh now and then, and
// it follows the key when the record is replaced: every signature stays the deterministic one.
TEST(rsa_private_operation, blinding_across_uses_keys_and_threads) {
    const bytes digest = hash_of(algorithm::sha256, krel_test::text("blinded"));
    rsa::private_key key;
    ASSERT_TRUE(read_private_key_der(private_key_der(shared_key(1024)), key));
    const bytes expected = signature_bytes(rsa::sign_digest_pkcs1_v15(key, view(digest), algorithm::sha256));
    ASSERT_EQ(
        rsa::verify_digest_pkcs1_v15(key.public_half(), view(expected), view(digest), algorithm::sha256),
        result::valid);
    for (int i = 0; i < 70; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(to_hex(signature_bytes(rsa::sign_digest_pkcs1_v15(key, view(digest), algorithm::sha256))),
                  to_hex(expected));
    }

    // Several threads on one key at once.
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (signature_bytes(rsa::sign_digest_pkcs1_v15(key, view(digest), algorithm::sha256)) !=
                    expected)
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Another key read into the same record, and a key moved into a new one.
    ASSERT_TRUE(read_private_key_der(private_key_der(shared_key(2048)), key));
    const bytes other = signature_bytes(rsa::sign_digest_pkcs1_v15(key, view(digest), algorithm::sha256));
    EXPECT_EQ(rsa::verify_digest_pkcs1_v15(key.public_half(), view(other), view(digest), algorithm::sha256),
              result::valid);
    rsa::private_key moved(std::move(key));
    EXPECT_EQ(to_hex(signature_bytes(rsa::sign_digest_pkcs1_v15(moved, view(digest), algorithm::sha256))),
              to_hex(other));
}

// A public key keeps the Montgomery constants of its modulus between verifications; a record whose
// modulus is replaced, and a copy of it, must not use stale ones.
TEST(rsa_public_operation, kept_constants_follow_the_modulus) {
    const bytes digest = hash_of(algorithm::sha256, krel_test::text("kept constants"));
    const rsa::private_key& small_key = shared_key(1024);
    const rsa::private_key& large_key = shared_key(2048);
    const bytes small_signature =
        signature_bytes(rsa::sign_digest_pkcs1_v15(small_key, view(digest), algorithm::sha256));
    const bytes large_signature =
        signature_bytes(rsa::sign_digest_pkcs1_v15(large_key, view(digest), algorithm::sha256));
    rsa::public_key key = small_key.public_half();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(rsa::verify_digest_pkcs1_v15(key, view(small_signature), view(digest), algorithm::sha256),
                  result::valid);
    rsa::public_key copy = key;
    key.modulus = large_key.modulus;
    EXPECT_EQ(rsa::verify_digest_pkcs1_v15(key, view(large_signature), view(digest), algorithm::sha256),
              result::valid);
    EXPECT_EQ(rsa::verify_digest_pkcs1_v15(copy, view(small_signature), view(digest), algorithm::sha256),
              result::valid);
    EXPECT_NE(rsa::verify_digest_pkcs1_v15(key, view(small_signature), view(digest), algorithm::sha256),
              result::valid);
    key.swap(copy);
    EXPECT_EQ(rsa::verify_digest_pkcs1_v15(key, view(small_signature), view(digest), algorithm::sha256),
              result::valid);

    // Several threads verifying with one fresh record at once, all making its constants.
    const rsa::public_key shared = large_key.public_half();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (rsa::verify_digest_pkcs1_v15(shared, view(large_signature), view(digest),
                                                 algorithm::sha256) != result::valid)
                    ++failures;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

algorithm cavp_hash(const std::string& name) {
    static const std::map<std::string, algorithm> names = {
        {"SHA1", algorithm::sha1},     {"SHA224", algorithm::sha224}, {"SHA256", algorithm::sha256},
        {"SHA384", algorithm::sha384}, {"SHA512", algorithm::sha512},
    };
    const auto it = names.find(name);
    return it == names.end() ? algorithm::unspecified : it->second;
}

bytes minimal_bytes(const krel::bignum::integer& v) {
    krel::array<unsigned char> out;
    krel::bignum::to_bytes(v.words(), out);
    return bytes_of(out.view());
}

krel::bignum::integer cavp_integer(const bytes& b) {
    krel::bignum::integer v(static_cast<std::int32_t>(b.size() / 4 + 1));
    EXPECT_TRUE(krel::bignum::from_bytes(v.words(), view(b)));
    return v;
}

// The full private key of a CAVP record: its CRT values derived from p, q and d.
void cavp_key(const bytes& n, const bytes& p, const bytes& q, const bytes& e, const bytes& d,
              rsa::private_key& key) {
    using krel::bignum::integer;
    const integer pi = cavp_integer(p), qi = cavp_integer(q), di = cavp_integer(d);
    integer p1(pi), q1(qi);
    (void)krel::bignum::sub_small(p1.words(), 1);
    (void)krel::bignum::sub_small(q1.words(), 1);
    integer dp(di), dq(di), qinv(qi);
    dp.mod(p1);
    dq.mod(q1);
    qinv.mod_inverse(pi.words());
    key.modulus.assign(view(n));
    key.public_exponent.assign(view(e));
    key.private_exponent.assign(view(d));
    key.prime1.assign(view(p));
    key.prime2.assign(view(q));
    key.exponent1.assign(view(minimal_bytes(dp)));
    key.exponent2.assign(view(minimal_bytes(dq)));
    key.coefficient.assign(view(minimal_bytes(qinv)));
}

} // namespace

// NIST CAVP SigVer for PKCS#1 v1.5 (FIPS 186-3), 1024 to 4096 bits and SHA-1 to SHA-512: every passing
// signature verifies and, signing being deterministic, is what we produce from the record's key;
// every failing one is refused.
TEST(rsa_pkcs1_cavp, sigver15) {
    const auto records = krel_test::read_rsp(krel_test::reference_vectors() / "asymmetric" / "RSA" /
                                             "FIPS_186-2" / "SigVer15_186-3.rsp");
    ASSERT_FALSE(records.empty());
    bytes n, p, q;
    int passed = 0, failed = 0;
    for (const auto& r : records) {
        if (r.has("n"))
            n = r.hex("n");
        if (r.has("p"))
            p = r.hex("p");
        if (r.has("q"))
            q = r.hex("q");
        if (!r.has("Result"))
            continue;
        SCOPED_TRACE(r.line);
        const algorithm kind = cavp_hash(r["SHAAlg"]);
        ASSERT_NE(kind, algorithm::unspecified);
        rsa::private_key key;
        cavp_key(n, p, q, r.hex("e"), r.hex("d"), key);
        const rsa::public_key public_key = key.public_half();
        const bytes message = r.hex("Msg"), signature = r.hex("S");
        const bytes digest = hash_of(kind, message);
        const result verified = rsa::verify_digest_pkcs1_v15(public_key, view(signature), view(digest), kind);
        const result over_data = verify_data(public_key, {}, signature, message);
        if (r["Result"][0] == 'P') {
            EXPECT_EQ(verified, result::valid);
            EXPECT_EQ(over_data, result::valid);
            EXPECT_EQ(to_hex(signature_bytes(rsa::sign_digest_pkcs1_v15(key, view(digest), kind))),
                      to_hex(signature));
            ++passed;
        } else {
            EXPECT_NE(verified, result::valid);
            EXPECT_NE(over_data, result::valid);
            ++failed;
        }
    }
    EXPECT_GT(passed, 0);
    EXPECT_GT(failed, 0);
}

namespace {

// The exponentiation of one CRT half of RSA-2048 (1024-bit modulus and exponent) with the exponent's
// bytes marked undefined: memcheck reports any branch or memory index that depends on them.
[[maybe_unused]] void exercise_crt_half_under_memcheck() {
    const unsigned errors_before = VALGRIND_COUNT_ERRORS;
    const rsa::private_key& key = shared_key(2048);
    const bytes p = plain_bytes(key.prime1), dp = plain_bytes(key.exponent1);
    const auto integer_of = [](const bytes& b, std::int32_t words) {
        krel::bignum::integer v(words);
        EXPECT_TRUE(krel::bignum::from_bytes(v.words(), view(b)));
        return v;
    };
    const krel::bignum::integer modulus = integer_of(p, 32);
    krel::bignum::integer exponent = integer_of(dp, 32);
    krel::bignum::integer base = integer_of(from_hex(std::string(254, '5') + "01"), 32);
    base.mod(modulus);
    krel::bignum::integer expected(base);
    expected.mod_pow(modulus.words(), exponent.words());
    VALGRIND_MAKE_MEM_UNDEFINED(exponent.words().data(), sizeof(krel::bignum::word) * 32);
    krel::bignum::integer r(base);
    r.mod_pow_secret(modulus.words(), exponent.words());
    VALGRIND_MAKE_MEM_DEFINED(r.words().data(),
                              sizeof(krel::bignum::word) * static_cast<std::size_t>(r.width()));
    VALGRIND_MAKE_MEM_DEFINED(exponent.words().data(), sizeof(krel::bignum::word) * 32);
    EXPECT_EQ(krel::bignum::compare(r.words(), expected.words()), 0);
    EXPECT_EQ(VALGRIND_COUNT_ERRORS, errors_before) << "memcheck saw a branch or index on a secret exponent";
}

} // namespace

TEST(rsa_private_operation, crt_half_exponentiation_takes_no_branch_on_the_exponent) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "memcheck cannot run a sanitizer build; the optimised test build runs this check";
#else
    if (RUNNING_ON_VALGRIND) {
        exercise_crt_half_under_memcheck();
        return;
    }
    if (access("/usr/bin/valgrind", X_OK) != 0)
        GTEST_SKIP() << "/usr/bin/valgrind is not installed";
    std::error_code error;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    ASSERT_FALSE(error) << error.message();
    const auto run = krel_test::run_command(
        "/usr/bin/valgrind --tool=memcheck --leak-check=no --quiet " + krel_test::shell_quote(self) +
        " --gtest_filter=rsa_private_operation.crt_half_exponentiation_takes_no_branch_on_the_exponent 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
#endif
}
