#include "ecc_test_support.h"

#include "cavp_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_ecc_named_curves.h"
#include "krel_ecdh.h"
#include "krel_ecdsa.h"
#include "krel_hash_computer.h"
#include "memcheck_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

using namespace ecc_test;
using krel::bignum::integer;
using krel_test::from_hex;
using krel_test::view;

namespace {

bytes digest(krel::hash::algorithm algorithm, const bytes& message) {
    krel::hash::computer h(algorithm);
    h.update(view(message));
    const auto out = h.finish();
    return bytes(out.begin(), out.end());
}

krel::hash::algorithm hash_named(const std::string& name) {
    static const std::map<std::string, krel::hash::algorithm> names = {
        {"SHA-1", krel::hash::algorithm::sha1},     {"SHA-224", krel::hash::algorithm::sha224},
        {"SHA-256", krel::hash::algorithm::sha256}, {"SHA-384", krel::hash::algorithm::sha384},
        {"SHA-512", krel::hash::algorithm::sha512},
    };
    const auto it = names.find(name);
    return it == names.end() ? krel::hash::algorithm::unspecified : it->second;
}

ecc::signature signature_of(const bytes& r, const bytes& s) {
    ecc::signature sig;
    sig.r.assign(view(r));
    sig.s.assign(view(s));
    return sig;
}

bytes encoded_public(const ecc::domain& d, const ecc::affine_point& p) {
    krel::sensitive_pod_buffer<unsigned char> out;
    ecc::encode_point(out, p, d);
    return bytes_of(out.view());
}

bytes der_of(const ecc::signature& sig) {
    krel::array<unsigned char> out;
    sig.write_der_sequence(out);
    return bytes(out.begin(), out.end());
}

std::int32_t verify(const ecc::signature& sig, const bytes& hash, const bytes& key, const ecc::domain* d) {
    std::int32_t code = -1;
    ecc::ecdsa_verify(code, sig, view(hash), view(key), d);
    return code;
}

bytes fixed(const integer& v, std::size_t length) {
    bytes out(length);
    EXPECT_TRUE(krel::bignum::to_fixed_bytes(krel_test::mview(out), v.words()));
    return out;
}

struct wycheproof_set {
    const char* file;
    ecc::named_curve curve;
};

class ecdsa_wycheproof : public testing::TestWithParam<wycheproof_set> {};

} // namespace

// Wycheproof's ECDSA sets with the strict whole-signature reader: every valid signature reads and
// verifies; every invalid one is refused by the reader or by verification (the sets hold no
// "acceptable" case).
TEST_P(ecdsa_wycheproof, verify) {
    const wycheproof_set& vectors = GetParam();
    std::ifstream in(krel_test::shared_vectors() / "wycheproof" / vectors.file);
    ASSERT_TRUE(in) << "missing vector file " << vectors.file;
    const auto doc = nlohmann::json::parse(in);
    const auto d = named_domain(vectors.curve);
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        const bytes key = from_hex(group["publicKey"]["uncompressed"].get<std::string>());
        const auto algorithm = hash_named(group["sha"].get<std::string>());
        ASSERT_NE(algorithm, krel::hash::algorithm::unspecified);
        for (const auto& t : group["tests"]) {
            SCOPED_TRACE(t["tcId"].get<int>());
            const std::string result = t["result"];
            ASSERT_NE(result, "acceptable");
            const bytes encoded = from_hex(t["sig"].get<std::string>());
            record_fuzz_seed("ecc_fuzz", fuzz_prefix(fuzz_seed::ecc_signature_sequence), encoded);
            ecc::signature sig;
            const bool read = sig.read_der_sequence(view(encoded));
            const bytes hash = digest(algorithm, from_hex(t["msg"].get<std::string>()));
            if (result == "valid") {
                ASSERT_TRUE(read) << t["comment"];
                EXPECT_EQ(verify(sig, hash, key, d.get()), ecc::ecdsa_verify_result::valid) << t["comment"];
                // The signature writes back to the bytes it was read from.
                EXPECT_EQ(krel_test::to_hex(der_of(sig)), krel_test::to_hex(encoded));
                ++valid;
            } else {
                if (read) {
                    EXPECT_NE(verify(sig, hash, key, d.get()), ecc::ecdsa_verify_result::valid)
                        << t["comment"];
                }
                ++invalid;
            }
        }
    }
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
    EXPECT_EQ(valid + invalid, doc["numberOfTests"].get<int>());
}

INSTANTIATE_TEST_SUITE_P(
    sets, ecdsa_wycheproof,
    testing::Values(wycheproof_set{"ecdsa_secp256r1_sha256_test.json", ecc::named_curve::secp256r1},
                    wycheproof_set{"ecdsa_secp384r1_sha384_test.json", ecc::named_curve::secp384r1},
                    wycheproof_set{"ecdsa_secp521r1_sha512_test.json", ecc::named_curve::secp521r1}),
    [](const testing::TestParamInfo<wycheproof_set>& info) {
        return std::string(ecc::hidden::constants_of(info.param.curve)->name);
    });

// NIST CAVP SigVer (FIPS 186-3) for the prime curves, every hash of the file.
TEST(ecdsa, cavp_sigver) {
    const auto path = krel_test::reference_vectors() / "asymmetric/ECDSA/FIPS_186-3/SigVer.rsp";
    ASSERT_TRUE(std::filesystem::exists(path)) << "missing vector file " << path;
    const std::map<std::string, ecc::named_curve> curves = {
        {"P-192", ecc::named_curve::secp192r1}, {"P-224", ecc::named_curve::secp224r1},
        {"P-256", ecc::named_curve::secp256r1}, {"P-384", ecc::named_curve::secp384r1},
        {"P-521", ecc::named_curve::secp521r1},
    };
    std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
    int passed = 0, failed = 0, binary = 0;
    // Read here rather than with read_rsp: its section map keeps every bracketed line seen, and these
    // sections ("[P-256,SHA-384]") carry no "=" to tell the current one apart.
    std::ifstream in(path);
    std::string line, section;
    std::map<std::string, std::string> record;
    int line_no = 0;
    auto check = [&] {
        if (!record.count("Msg"))
            return;
        const auto comma = section.find(',');
        const auto curve = curves.find(section.substr(0, comma));
        if (curve == curves.end()) {
            // The K- and B- curves are over binary fields, which this library does not implement.
            ++binary;
            return;
        }
        SCOPED_TRACE(section + " before line " + std::to_string(line_no));
        const auto algorithm = hash_named(section.substr(comma + 1));
        ASSERT_NE(algorithm, krel::hash::algorithm::unspecified);
        auto& d = domains[curve->second];
        if (!d)
            d = named_domain(curve->second);
        const std::int32_t m = ecc::field_element_bytes(*d);
        bytes key = {0x04};
        for (const char* coordinate : {"Qx", "Qy"}) {
            const bytes v = fixed(integer_of_hex(record[coordinate]), static_cast<std::size_t>(m));
            key.insert(key.end(), v.begin(), v.end());
        }
        // P-521 values have an odd count of hex digits.
        const ecc::signature sig = signature_of(bytes_of(integer_of_hex(record["R"]).words()),
                                                bytes_of(integer_of_hex(record["S"]).words()));
        const std::int32_t code = verify(sig, digest(algorithm, from_hex(record["Msg"])), key, d.get());
        if (record["Result"].rfind("P", 0) == 0) {
            EXPECT_EQ(code, ecc::ecdsa_verify_result::valid);
            ++passed;
        } else {
            EXPECT_NE(code, ecc::ecdsa_verify_result::valid) << record["Result"];
            ++failed;
        }
    };
    while (std::getline(in, line)) {
        ++line_no;
        line = krel_test::trim(line);
        if (line.empty() || line[0] == '#') {
            check();
            record.clear();
        } else if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            record[krel_test::trim(line.substr(0, eq))] = krel_test::trim(line.substr(eq + 1));
        }
    }
    check();
    EXPECT_EQ(domains.size(), 5u);
    // Every case of the prime curves was judged: 15 per curve and hash, 3 of them valid.
    EXPECT_EQ(passed, 75);
    EXPECT_EQ(failed, 300);
    EXPECT_EQ(binary, 750);
}

namespace {

const std::map<std::string, ecc::named_curve>& cavp_prime_curves() {
    static const std::map<std::string, ecc::named_curve> curves = {
        {"P-192", ecc::named_curve::secp192r1}, {"P-224", ecc::named_curve::secp224r1},
        {"P-256", ecc::named_curve::secp256r1}, {"P-384", ecc::named_curve::secp384r1},
        {"P-521", ecc::named_curve::secp521r1},
    };
    return curves;
}

// 04 || x || y from the hex coordinates; empty when one of them does not fit in m bytes (which no
// encoding of a point can then carry).
bytes uncompressed_point(const ecc::domain& d, const std::string& x, const std::string& y) {
    const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(d));
    bytes key = {0x04};
    for (const std::string* coordinate : {&x, &y}) {
        const bytes value = bytes_of(integer_of_hex(*coordinate).words());
        if (value.size() > m)
            return {};
        key.insert(key.end(), m - value.size(), 0);
        key.insert(key.end(), value.begin(), value.end());
    }
    return key;
}

} // namespace

// CAVP PKV: public key validation of SP 800-56A 5.6.2.5 for the prime curves. Every record judged as
// the file says: coordinates out of range and points off the curve are refused, by the point decoder,
// the peer-point check and ECDSA verification alike.
TEST(ecdsa, cavp_pkv) {
    const auto records =
        cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDSA/FIPS_186-3/PKV.rsp");
    std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
    int accepted = 0, refused = 0, binary = 0;
    for (const auto& r : records) {
        const auto curve = cavp_prime_curves().find(r.curve());
        if (curve == cavp_prime_curves().end()) {
            ++binary;
            continue;
        }
        SCOPED_TRACE(r.curve() + " at line " + std::to_string(r.line));
        auto& d = domains[curve->second];
        if (!d)
            d = named_domain(curve->second);
        const bool expected = r["Result"].rfind("P", 0) == 0;
        const bytes key = uncompressed_point(*d, r["Qx"], r["Qy"]);
        ecc::affine_point point;
        const bool valid =
            !key.empty() && ecc::decode_point(point, view(key), *d) && ecc::is_valid_peer_point(point, *d);
        EXPECT_EQ(valid, expected) << r["Result"];
        if (!key.empty() && !expected) {
            const ecc::signature one = signature_of({0x01}, {0x01});
            EXPECT_EQ(verify(one, bytes(32, 0x11), key, d.get()), ecc::ecdsa_verify_result::bad_input);
        }
        ++(expected ? accepted : refused);
    }
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(refused, 40);
    EXPECT_EQ(binary, 120);
}

// CAVP KeyPair: Q = d·G for every prime-curve record, through the key agreement (x of d·G) and through
// a signature under d that verifies with the listed Q.
TEST(ecdsa, cavp_key_pair) {
    const auto records =
        cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDSA/FIPS_186-3/KeyPair.rsp");
    std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
    int checked = 0, binary = 0;
    for (const auto& r : records) {
        if (!r.fields.count("d"))
            continue; // "N = 10"
        const auto curve = cavp_prime_curves().find(r.curve());
        if (curve == cavp_prime_curves().end()) {
            ++binary;
            continue;
        }
        SCOPED_TRACE(r.curve() + " at line " + std::to_string(r.line));
        auto& d = domains[curve->second];
        if (!d)
            d = named_domain(curve->second);
        const bytes q = uncompressed_point(*d, r["Qx"], r["Qy"]);
        ASSERT_FALSE(q.empty());
        krel::protected_buffer key;
        key.assign(view(bytes_of(integer_of_hex(r["d"]).words())));
        krel::sensitive_pod_buffer<unsigned char> generator;
        ecc::encode_point(generator, d->generator, *d);
        krel::protected_buffer x;
        std::int32_t code = -1;
        ecc::compute_shared_secret(code, x, key, generator.view(), d.get());
        ASSERT_EQ(code, ecc::ecdh_result::success);
        {
            krel::protected_buffer::scoped_unlock unlocked(x);
            const std::size_t m = static_cast<std::size_t>(ecc::field_element_bytes(*d));
            EXPECT_EQ(
                krel_test::to_hex(bytes(unlocked.bytes().begin(), unlocked.bytes().end())),
                krel_test::to_hex(bytes(q.begin() + 1, q.begin() + 1 + static_cast<std::ptrdiff_t>(m))));
        }
        const bytes hash(32, 0xA5);
        ecc::signature sig;
        ecc::ecdsa_sign(code, sig, view(hash), key, d.get());
        ASSERT_EQ(code, ecc::ecdsa_sign_result::success);
        EXPECT_EQ(verify(sig, hash, q, d.get()), ecc::ecdsa_verify_result::valid);
        ++checked;
    }
    EXPECT_EQ(checked, 50);
    EXPECT_EQ(binary, 100);
}

// CAVP SigGen: the signatures a conforming signer made, each of which must verify, and none of which
// may verify for another message.
TEST(ecdsa, cavp_siggen) {
    const auto records =
        cavp_test::read(krel_test::reference_vectors() / "asymmetric/ECDSA/FIPS_186-3/SigGen.rsp");
    std::map<ecc::named_curve, std::unique_ptr<ecc::domain>> domains;
    int checked = 0, binary = 0;
    for (const auto& r : records) {
        const auto curve = cavp_prime_curves().find(r.curve());
        if (curve == cavp_prime_curves().end()) {
            ++binary;
            continue;
        }
        SCOPED_TRACE(r.curve_section + " at line " + std::to_string(r.line));
        auto& d = domains[curve->second];
        if (!d)
            d = named_domain(curve->second);
        const auto algorithm = hash_named(r.hash());
        ASSERT_NE(algorithm, krel::hash::algorithm::unspecified);
        const bytes q = uncompressed_point(*d, r["Qx"], r["Qy"]);
        ASSERT_FALSE(q.empty());
        const ecc::signature sig =
            signature_of(bytes_of(integer_of_hex(r["R"]).words()), bytes_of(integer_of_hex(r["S"]).words()));
        bytes message = from_hex(r["Msg"]);
        EXPECT_EQ(verify(sig, digest(algorithm, message), q, d.get()), ecc::ecdsa_verify_result::valid);
        message[0] ^= 0x01;
        EXPECT_EQ(verify(sig, digest(algorithm, message), q, d.get()), ecc::ecdsa_verify_result::invalid);
        ++checked;
    }
    EXPECT_EQ(checked, 375);
    EXPECT_EQ(binary, 750);
}

TEST(ecdsa, digest_to_integer) {
    const struct {
        const char* digest;
        std::int64_t bits;
        const char* expected;
    } cases[] = {
        {"0123456789abcdef", 64, "0123456789abcdef"},
        {"0123456789abcdef", 256, "0123456789abcdef"}, // shorter: used whole
        {"0123456789abcdef", 32, "01234567"},          // leftmost 32 bits
        {"ffff", 9, "01ff"},                           // a bit count off the byte
        {"80", 1, "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digest);
        integer e;
        ecc::digest_to_integer(e, c.bits, view(from_hex(c.digest)));
        EXPECT_TRUE(equal(e.words(), integer_of_hex(c.expected).words()));
    }
    // A 64-byte digest with a 256-bit order keeps its first 32 bytes.
    bytes long_digest(64);
    for (std::size_t i = 0; i < long_digest.size(); ++i)
        long_digest[i] = static_cast<unsigned char>(i + 1);
    integer e;
    ecc::digest_to_integer(e, 256, view(long_digest));
    EXPECT_TRUE(equal(e.words(), integer_of(bytes(long_digest.begin(), long_digest.begin() + 32)).words()));
}

TEST(ecdsa, result_codes) {
    const auto d = named_domain(ecc::named_curve::secp256r1);
    const integer& n = d->order->modulus();
    const bytes hash = digest(krel::hash::algorithm::sha256, krel_test::text("message"));
    krel::protected_buffer key;
    key.assign(view(from_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721")));
    ecc::affine_point q;
    d->group->multiply(
        q, d->generator,
        integer_of_hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721").words());
    const bytes public_key = encoded_public(*d, q);

    std::int32_t code = -1;
    ecc::signature sig;
    ecc::ecdsa_sign(code, sig, view(hash), key, d.get());
    ASSERT_EQ(code, 0);
    EXPECT_NE(sig.r[0], 0);
    EXPECT_NE(sig.s[0], 0);
    EXPECT_EQ(verify(sig, hash, public_key, d.get()), 0);

    // Signing: the digest is looked at first, then the key, then the domain.
    krel::protected_buffer empty_key;
    const struct {
        const char* what;
        bytes hash;
        bytes key;
        bool null_domain;
        std::int32_t expected;
    } sign_cases[] = {
        {"empty digest before anything", {}, {}, true, ecc::ecdsa_sign_result::empty_digest},
        {"empty key before the domain", hash, {}, true, ecc::ecdsa_sign_result::bad_private_key},
        {"null domain", hash, {0x01}, true, ecc::ecdsa_sign_result::no_domain},
        {"d = 0", hash, {0x00}, false, ecc::ecdsa_sign_result::bad_private_key},
        {"d = n", hash, fixed(n, 32), false, ecc::ecdsa_sign_result::bad_private_key},
        {"d above n", hash, bytes(33, 0xFF), false, ecc::ecdsa_sign_result::bad_private_key},
    };
    for (const auto& c : sign_cases) {
        SCOPED_TRACE(c.what);
        krel::protected_buffer k;
        k.assign(view(c.key));
        ecc::signature out = signature_of({0x42}, {0x43});
        ecc::ecdsa_sign(code, out, view(c.hash), k, c.null_domain ? nullptr : d.get());
        EXPECT_EQ(code, c.expected);
        EXPECT_EQ(bytes_of(out.r.view()), bytes{0x42});
        EXPECT_EQ(bytes_of(out.s.view()), bytes{0x43});
    }

    const bytes r = bytes_of(sig.r.view());
    const bytes s = bytes_of(sig.s.view());
    bytes padded_r = {0, 0};
    padded_r.insert(padded_r.end(), r.begin(), r.end());
    bytes off_curve = public_key;
    off_curve.back() ^= 1;
    bytes compressed(public_key.begin(), public_key.begin() + 33);
    compressed[0] = static_cast<unsigned char>(0x02 | (public_key.back() & 1));
    const bytes n_bytes = fixed(n, 32);
    integer s_plus_n = integer_of(s);
    s_plus_n.add(n.words());
    const struct {
        const char* what;
        ecc::signature sig;
        bytes hash;
        bytes key;
        bool null_domain;
        std::int32_t expected;
    } verify_cases[] = {
        {"valid", signature_of(r, s), hash, public_key, false, 0},
        {"r with leading zero bytes", signature_of(padded_r, s), hash, public_key, false, 0},
        {"compressed key", signature_of(r, s), hash, compressed, false, 0},
        {"r = 0", signature_of({0}, s), hash, public_key, false, 1},
        {"s = 0", signature_of(r, {}), hash, public_key, false, 1},
        {"r = n", signature_of(n_bytes, s), hash, public_key, false, 1},
        {"s = n", signature_of(r, n_bytes), hash, public_key, false, 1},
        {"s + n", signature_of(r, bytes_of(s_plus_n.words())), hash, public_key, false, 1},
        {"other digest", signature_of(r, s), digest(krel::hash::algorithm::sha256, krel_test::text("other")),
         public_key, false, 1},
        {"key at infinity", signature_of(r, s), hash, {0x00}, false, 3},
        {"key off the curve", signature_of(r, s), hash, off_curve, false, 3},
        {"key of the wrong length", signature_of(r, s), hash, bytes(public_key.begin(), public_key.end() - 1),
         false, 3},
        {"empty key", signature_of(r, s), hash, {}, false, 3},
        {"empty digest", signature_of(r, s), {}, public_key, false, 3},
        {"null domain", signature_of(r, s), hash, public_key, true, 3},
    };
    for (const auto& c : verify_cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(c.sig, c.hash, c.key, c.null_domain ? nullptr : d.get()), c.expected);
    }
}

// The DER readers take minimal, non-negative INTEGERs only; the strict reader also wants a minimal
// SEQUENCE length and nothing after it.
TEST(ecdsa, signature_der) {
    enum : int { refused = 0, content_only = 1, both = 2 };
    const struct {
        const char* what;
        const char* content; // the SEQUENCE's content
        int accepted;
        const char* r;
        const char* s;
    } cases[] = {
        {"minimal", "020101020102", both, "01", "02"},
        {"sign byte before a high bit", "0202008002020081", both, "80", "81"},
        {"zero", "020100020100", both, "00", "00"},
        {"extra leading zero", "02020001020102", refused, "", ""},
        {"negative r", "0201ff020102", refused, "", ""},
        {"negative s", "0201010201 80", refused, "", ""},
        {"high bit without its sign byte", "020180020101", refused, "", ""},
        {"empty integer", "0200020101", refused, "", ""},
        {"non-minimal length", "02810101020102", refused, "", ""},
        {"long length with a leading zero", "0282000101020102", refused, "", ""},
        {"indefinite length", "028001020102", refused, "", ""},
        {"length past the end", "020501020102", refused, "", ""},
        {"wrong tag", "030101020102", refused, "", ""},
        {"high-tag-number form", "1f0201010201 02", refused, "", ""},
        {"s missing", "020101", refused, "", ""},
        {"empty", "", refused, "", ""},
        {"bytes after s", "0201010201020500", content_only, "01", "02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bytes content = from_hex(c.content);
        record_fuzz_seed("ecc_fuzz", fuzz_prefix(fuzz_seed::ecc_signature_content), content);
        ecc::signature sig = signature_of({0x77}, {0x78});
        krel::array_const_ref<unsigned char> cursor = view(content);
        const bool ok = sig.read_der(cursor);
        EXPECT_EQ(ok, c.accepted != refused);
        if (ok) {
            EXPECT_EQ(krel_test::to_hex(bytes_of(sig.r.view())), c.r);
            EXPECT_EQ(krel_test::to_hex(bytes_of(sig.s.view())), c.s);
            // The reader stops after s.
            EXPECT_EQ(cursor.size(), c.accepted == content_only ? 2 : 0);
        } else {
            EXPECT_EQ(cursor.size(), static_cast<std::int32_t>(content.size()));
            EXPECT_EQ(bytes_of(sig.r.view()), bytes{0x77});
            EXPECT_EQ(bytes_of(sig.s.view()), bytes{0x78});
        }
        bytes whole = {0x30, static_cast<unsigned char>(content.size())};
        whole.insert(whole.end(), content.begin(), content.end());
        record_fuzz_seed("ecc_fuzz", fuzz_prefix(fuzz_seed::ecc_signature_sequence), whole);
        ecc::signature strict = signature_of({0x77}, {0x78});
        EXPECT_EQ(strict.read_der_sequence(view(whole)), c.accepted == both);
    }

    // The SEQUENCE itself: minimal length, no trailing bytes, nothing missing.
    const struct {
        const char* what;
        const char* encoded;
        bool accepted;
    } sequences[] = {
        {"minimal", "3006020101020102", true},
        {"non-minimal length", "308106020101020102", false},
        {"indefinite length", "3080020101020102 0000", false},
        {"trailing byte", "300602010102010200", false},
        {"length too short", "3005020101020102", false},
        {"length too long", "3007020101020102", false},
        {"SET instead of SEQUENCE", "3106020101020102", false},
        {"empty", "", false},
    };
    for (const auto& c : sequences) {
        SCOPED_TRACE(c.what);
        const bytes encoded = from_hex(c.encoded);
        record_fuzz_seed("ecc_fuzz", fuzz_prefix(fuzz_seed::ecc_signature_sequence), encoded);
        ecc::signature sig;
        EXPECT_EQ(sig.read_der_sequence(view(encoded)), c.accepted);
    }

    // The writer drops leading zero bytes and adds the sign byte.
    const ecc::signature sig = signature_of(from_hex("0000ff01"), from_hex("0000007f"));
    krel::array<unsigned char> content;
    sig.write_der(content);
    EXPECT_EQ(krel_test::to_hex(content.data(), static_cast<std::size_t>(content.size())),
              "020300ff0102017f");
    EXPECT_EQ(krel_test::to_hex(der_of(sig)), "3008020300ff0102017f");
    ecc::signature zero = signature_of({}, {0, 0});
    EXPECT_EQ(krel_test::to_hex(der_of(zero)), "3006020100020100");
}

// Our signatures verify with OpenSSL and OpenSSL's with us, on every curve; our own round trip too.
TEST(ecdsa, sign_and_verify_with_openssl) {
    const bool openssl = have_openssl();
    EXPECT_TRUE(openssl) << "openssl is needed as the peer";
    krel_test::temp_folder folder;
    ASSERT_TRUE(folder.valid());
    for (const auto& c : all_curves()) {
        SCOPED_TRACE(c.name);
        const auto d = named_domain(c.curve);
        // A digest longer than most orders, so the truncation is exercised too.
        const bytes hash = digest(krel::hash::algorithm::sha384, krel_test::text(c.name));
        if (!openssl)
            break;
        openssl_key theirs;
        ASSERT_TRUE(openssl_generate(c, folder, std::string(c.name) + "_key.der", theirs));
        krel::protected_buffer key;
        key.assign(view(theirs.private_scalar));

        std::int32_t code = -1;
        ecc::signature ours;
        ecc::ecdsa_sign(code, ours, view(hash), key, d.get());
        ASSERT_EQ(code, 0);
        EXPECT_EQ(verify(ours, hash, theirs.public_point, d.get()), 0);
        bytes tampered = hash;
        tampered[0] ^= 0x80;
        EXPECT_EQ(verify(ours, tampered, theirs.public_point, d.get()), 1);

        const std::string hash_file = folder.path(std::string(c.name) + "_hash.bin");
        ASSERT_TRUE(krel_test::write_file(hash_file, std::string(hash.begin(), hash.end())));
        const std::string our_sig_file = folder.path(std::string(c.name) + "_ours.sig");
        const bytes our_der = der_of(ours);
        ASSERT_TRUE(krel_test::write_file(our_sig_file, std::string(our_der.begin(), our_der.end())));
        const std::string public_file = folder.path(std::string(c.name) + "_public.der");
        const bytes spki = subject_public_key_info(c, theirs.public_point);
        ASSERT_TRUE(krel_test::write_file(public_file, std::string(spki.begin(), spki.end())));
        const auto verified = krel_test::run_command(
            "openssl pkeyutl -verify -pubin -inkey " + krel_test::shell_quote(public_file) +
            " -keyform DER -in " + krel_test::shell_quote(hash_file) + " -sigfile " +
            krel_test::shell_quote(our_sig_file) + " 2>&1");
        EXPECT_EQ(verified.status, 0) << verified.output;

        const std::string their_sig_file = folder.path(std::string(c.name) + "_theirs.sig");
        const auto signed_ = krel_test::run_command(
            "openssl pkeyutl -sign -inkey " + krel_test::shell_quote(theirs.file) + " -keyform DER -in " +
            krel_test::shell_quote(hash_file) + " -out " + krel_test::shell_quote(their_sig_file) + " 2>&1");
        ASSERT_EQ(signed_.status, 0) << signed_.output;
        const std::string their_der = krel_test::read_file(their_sig_file);
        ecc::signature theirs_sig;
        ASSERT_TRUE(theirs_sig.read_der_sequence(view(bytes(their_der.begin(), their_der.end()))));
        EXPECT_EQ(verify(theirs_sig, hash, theirs.public_point, d.get()), 0);
    }
}

// Repeated signatures of one digest under one key: every one verifies and none shares its nonce with
// another (equal r, or equal s, would show a repeated or stuck nonce draw, which gives the key away).
// The digests take the nonce arithmetic to its edges: e = 0, e above n (reduced), and a short digest.
TEST(ecdsa, repeated_signatures_verify_with_fresh_nonces) {
    const bytes digests[] = {bytes(32, 0x00), bytes(64, 0xFF), bytes(20, 0x5A)};
    for (const auto& c : all_curves()) {
        SCOPED_TRACE(c.name);
        const auto d = named_domain(c.curve);
        std::int32_t code = -1;
        krel::protected_buffer key;
        krel::sensitive_pod_buffer<unsigned char> public_point;
        ecc::generate_key_pair(code, key, public_point, d.get());
        ASSERT_EQ(code, 0);
        const bytes public_key = bytes_of(public_point.view());
        for (const bytes& hash : digests) {
            SCOPED_TRACE(hash.size());
            std::vector<bytes> rs;
            std::vector<bytes> ss;
            for (int i = 0; i < 6; ++i) {
                ecc::signature sig;
                ecc::ecdsa_sign(code, sig, view(hash), key, d.get());
                ASSERT_EQ(code, 0);
                EXPECT_EQ(verify(sig, hash, public_key, d.get()), 0);
                for (std::size_t j = 0; j < rs.size(); ++j) {
                    EXPECT_NE(rs[j], bytes_of(sig.r.view()));
                    EXPECT_NE(ss[j], bytes_of(sig.s.view()));
                }
                rs.push_back(bytes_of(sig.r.view()));
                ss.push_back(bytes_of(sig.s.view()));
            }
        }
    }
}

// Signing takes no branch and no memory index on the private key. The nonce is drawn inside and cannot
// be marked; its scalar multiplication is the one the key agreement's check covers. r and s are made
// public once final, since the signature is given out.
TEST(ecdsa_constant_time, signing_takes_no_branch_on_the_private_key) {
    krel_test::check_under_memcheck([] {
        for (const auto curve :
             {ecc::named_curve::secp256r1, ecc::named_curve::secp384r1, ecc::named_curve::secp521r1}) {
            SCOPED_TRACE(static_cast<int>(curve));
            const auto d = named_domain(curve);
            std::int32_t code = -1;
            krel::protected_buffer key;
            krel::sensitive_pod_buffer<unsigned char> public_point;
            ecc::generate_key_pair(code, key, public_point, d.get());
            ASSERT_EQ(code, 0);
            {
                krel::protected_buffer::scoped_unlock unlocked(key);
                krel_test::mark_secret(unlocked.bytes().data(),
                                       static_cast<std::size_t>(unlocked.bytes().size()));
            }
            const bytes hash(48, 0x3C);
            ecc::signature sig;
            ecc::ecdsa_sign(code, sig, view(hash), key, d.get());
            EXPECT_EQ(code, 0);
            krel_test::mark_public(sig.r.data(), static_cast<std::size_t>(sig.r.size()));
            krel_test::mark_public(sig.s.data(), static_cast<std::size_t>(sig.s.size()));
            EXPECT_EQ(verify(sig, hash, bytes_of(public_point.view()), d.get()),
                      ecc::ecdsa_verify_result::valid);
        }
    });
}
