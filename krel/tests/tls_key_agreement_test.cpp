// The handshake key agreement against OpenSSL as the peer: ECDHE on every curve group, DHE in the
// RFC 3526 and RFC 7919 groups, RSA key transport both ways, the master secret and extended master
// secret against OpenSSL's TLS1-PRF, the TLS 1.3 secrets against the RFC 8448 traces, ML-KEM shares
// through both sides, and the peer values that must be refused or silently replaced.

#include "krel_protocol_tls_key_agreement.h"

#include "Posix/krel_poll_pump_Posix.h"
#include "fuzz_seed_support.h"
#include "krel_rsa_encryption.h"
#include "tls13_trace_support.h"
#include "tls_openssl_support.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace krel_test;
namespace tls = krel::protocol::tls;
namespace ecc = krel::public_key_cryptography::ecc;
namespace ml_kem = krel::public_key_cryptography::ml_kem;
namespace rsa = krel::public_key_cryptography::rsa;
namespace dh = krel::public_key_cryptography::dh;
using tls::named_group;

// The tests below also hand many of the peer values they build to record_fuzz_seed under this
// name, each after a prefix that says which kind of input follows.
constexpr std::string_view fuzz_target = "tls_key_agreement_fuzz";

// The braces pick std::string's initializer-list constructor, so the result has two characters
// even when one of them is zero. The first byte selects the kind of input and the second refines
// it, by curve group or by ML-KEM parameter set.
std::string fuzz_prefix2(unsigned char selector, unsigned char next) {
    return std::string{static_cast<char>(selector), static_cast<char>(next)};
}

constexpr tls::alert none = tls::alert::none();
constexpr tls::alert handshake_failure = tls::alert::fatal(tls::alert_description::handshake_failure);
constexpr tls::alert illegal_parameter = tls::alert::fatal(tls::alert_description::illegal_parameter);
constexpr tls::alert internal_error = tls::alert::fatal(tls::alert_description::internal_error);

// --- OpenSSL as the peer ---

using pkey_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Takes over the caller's reference. A null key stays a null pointer and the deleter is not run
// for it, so callers can test the result to see whether key generation failed.
pkey_ptr own(EVP_PKEY* k) {
    return pkey_ptr(k, EVP_PKEY_free);
}

pkey_ptr openssl_ec_key(const char* curve) {
    return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// The group must be set between the init and the generate call, as DH generation needs its
// parameters first. The key does not depend on the context, which is freed before returning. The
// EXPECTs do not stop the function: after a failed generation key is still null and the caller's
// ASSERT_TRUE catches it.
pkey_ptr openssl_dh_key(const char* group) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_group_name(ctx, group), 1);
    EXPECT_EQ(EVP_PKEY_generate(ctx, &key), 1);
    EVP_PKEY_CTX_free(ctx);
    return own(key);
}

// OpenSSL allocates the encoding and leaves it to the caller to free, so it is copied into the
// vector first. For the curve keys used here it is the uncompressed point, 04 followed by x and y:
// 65 bytes on a 256-bit curve.
bytes encoded_public(EVP_PKEY* key) {
    unsigned char* p = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &p);
    bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

// The null start value makes OpenSSL allocate the number, which is freed here after the copy.
// BN_bn2bin writes big-endian bytes without leading zeros, so 65537 becomes 01 00 01, and a DH
// public value can come out shorter than its prime.
bytes bn_param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// OpenSSL's shared secret of its key with our public value (a point, or a DH value).
bytes openssl_derive(EVP_PKEY* key, const bytes& peer_public) {
    // The peer key starts empty and must receive the group from our key before the encoded value
    // can be set, because the bytes alone do not say which curve or prime they belong to.
    pkey_ptr peer = own(EVP_PKEY_new());
    EXPECT_EQ(EVP_PKEY_copy_parameters(peer.get(), key), 1);
    EXPECT_EQ(EVP_PKEY_set1_encoded_public_key(peer.get(), peer_public.data(), peer_public.size()), 1);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    std::size_t n = 0;
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, peer.get()), 1);
    // With a null buffer this call only reports an upper bound for the size. The second call
    // writes the secret and sets n to its real length, hence the resize. The two can differ for
    // DH, where OpenSSL by default drops the secret's leading zero bytes, as TLS 1.2 does; an ECDH
    // secret keeps the full width of the field.
    EXPECT_EQ(EVP_PKEY_derive(ctx, nullptr, &n), 1);
    bytes out(n);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// Encryption and decryption share one path because the call sequence is the same. RSA_NO_PADDING
// lets a test encrypt a block that it laid out itself, byte for byte, while RSA_PKCS1_PADDING
// removes the padding when our own messages are decrypted.
bytes openssl_rsa(EVP_PKEY* key, const bytes& in, int padding, bool decrypt) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EXPECT_EQ(decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), 1);
    std::size_t n = 0;
    // Runs twice, first with null to learn the buffer size and then for real. It captures n by
    // reference because the second call lowers it to the true length: from up to 256 bytes to 48
    // for a decrypted pre-master secret.
    auto run = [&](unsigned char* out) {
        return decrypt ? EVP_PKEY_decrypt(ctx, out, &n, in.data(), in.size())
                       : EVP_PKEY_encrypt(ctx, out, &n, in.data(), in.size());
    };
    EXPECT_EQ(run(nullptr), 1);
    bytes out(n);
    EXPECT_EQ(run(out.data()), 1);
    out.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return out;
}

// --- Our side ---

bytes as_bytes(krel::array_const_ref<unsigned char> v) {
    return bytes(v.begin(), v.end());
}
bytes as_bytes(const krel::string& s) {
    return bytes(s.begin(), s.end());
}
// Built from a pointer and a count, so zero bytes inside keys and points are kept and do not end
// the string.
krel::string as_string(const bytes& b) {
    krel::string s;
    s.assign(krel::array_const_ref<char>(reinterpret_cast<const char*>(b.data()),
                                         static_cast<std::int32_t>(b.size())));
    return s;
}

// The two randoms differ, so a derivation that joined them in the wrong order would give another
// master secret and fail against OpenSSL's.
const bytes client_random = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const bytes server_random = from_hex("f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100");
// A master secret that no derivation gives: its survival shows that nothing was written.
const bytes untouched_marker(48, 0x5A);

// The marker is already in place when a key agreement runs, so a test can tell three outcomes
// apart: nothing written, the expected secret, and some other secret. A successful derivation has
// to replace the 48 bytes; appending to them would leave 96 and break the comparison.
tls::security_parameters parameters_1_2(tls::prf_algorithm prf = tls::prf_algorithm::sha256) {
    tls::security_parameters p;
    p.prf = prf;
    p.client_random.append(view(client_random));
    p.server_random.append(view(server_random));
    p.master_secret.append(view(untouched_marker));
    return p;
}

// Keeps the randoms and the marker of the 1.2 parameters and adds the hash of the key schedule.
// The handshake slot starts empty, which the refusal tests rely on.
tls::security_parameters parameters_1_3(tls::hkdf_algorithm hkdf = tls::hkdf_algorithm::sha256) {
    tls::security_parameters p = parameters_1_2();
    p.hkdf = hkdf;
    return p;
}

// MD5-SHA1 is OpenSSL's name for the joined digest, and its TLS1-PRF takes that name as the
// request for the TLS 1.0 and 1.1 construction, which combines an MD5 and a SHA-1 stream. The
// default branch covers sha256.
const char* prf_digest(tls::prf_algorithm prf) {
    switch (prf) {
    case tls::prf_algorithm::legacy:
        return "MD5-SHA1";
    case tls::prf_algorithm::sha384:
        return "SHA384";
    default:
        return "SHA256";
    }
}

// The reference for the classic master secret: OpenSSL's PRF with the label, then the client
// random, then the server random as seed, cut to 48 bytes. The pre-master secret usually comes
// from OpenSSL's side too, so our code has no part in the expected value.
bytes expected_master(const bytes& pre_master, tls::prf_algorithm prf = tls::prf_algorithm::sha256) {
    return openssl_tls1_prf(prf_digest(prf), pre_master,
                            concat({text("master secret"), client_random, server_random}), 48);
}

bytes master_of(const tls::security_parameters& p) {
    return as_bytes(p.master_secret.view());
}

// OpenSSL files two of these curves under their X9.62 names, prime192v1 for secp192r1 and
// prime256v1 for secp256r1. The TLS 1.3 brainpool codes map to the same OpenSSL curve as the older
// codes, so those curves run twice under different group codes.
struct ec_case {
    named_group group;
    const char* openssl_name;
};

// Every elliptic-curve group of the identifier table, TLS 1.3 brainpool codes included.
constexpr ec_case ec_groups[] = {
    {named_group::secp160k1, "secp160k1"},
    {named_group::secp160r1, "secp160r1"},
    {named_group::secp160r2, "secp160r2"},
    {named_group::secp192k1, "secp192k1"},
    {named_group::secp192r1, "prime192v1"},
    {named_group::secp224k1, "secp224k1"},
    {named_group::secp224r1, "secp224r1"},
    {named_group::secp256k1, "secp256k1"},
    {named_group::secp256r1, "prime256v1"},
    {named_group::secp384r1, "secp384r1"},
    {named_group::secp521r1, "secp521r1"},
    {named_group::brainpoolP256r1, "brainpoolP256r1"},
    {named_group::brainpoolP384r1, "brainpoolP384r1"},
    {named_group::brainpoolP512r1, "brainpoolP512r1"},
    {named_group::brainpoolP256r1tls13, "brainpoolP256r1"},
    {named_group::brainpoolP384r1tls13, "brainpoolP384r1"},
    {named_group::brainpoolP512r1tls13, "brainpoolP512r1"},
};

// Goes through the parameters of a ServerKeyExchange instead of filling the key directly, so each
// use also checks the mapping from the group code to the curve. It expects the conversion to
// succeed and is therefore no way to build a key with a bad point.
ecc::public_key ec_public(named_group group, const bytes& point) {
    tls::handshake::server_ecdh_params params;
    params.curve_params.named_curve = group;
    params.public_point = as_string(point);
    ecc::public_key key;
    EXPECT_TRUE(tls::ec_public_key_from_server_params(params, key));
    return key;
}

// --- ECDHE ---

TEST(TlsKeyAgreement, EcdheClientAndServerAgreeWithOpenSslOnEveryCurveGroup) {
    for (const ec_case& c : ec_groups) {
        SCOPED_TRACE(c.openssl_name);
        pkey_ptr peer = openssl_ec_key(c.openssl_name);
        ASSERT_TRUE(peer);
        record_fuzz_seed(fuzz_target,
                         fuzz_prefix2(fuzz_seed::tls_kex_ec_point, static_cast<unsigned char>(c.group)),
                         encoded_public(peer.get()));

        // We are the client of an OpenSSL server key.
        tls::security_parameters client = parameters_1_2();
        krel::sensitive_pod_buffer<unsigned char> client_point;
        // The client makes its ephemeral key inside this call and hands out only the public point.
        // OpenSSL computes the same secret from the other side, with its private key and that
        // point, so equal master secrets mean that both the point and the secret were right.
        ASSERT_EQ(tls::client_key_exchange_ecdhe(client, ec_public(c.group, encoded_public(peer.get())),
                                                 client_point),
                  none);
        const bytes z = openssl_derive(peer.get(), as_bytes(client_point.view()));
        EXPECT_EQ(to_hex(master_of(client)), to_hex(expected_master(z)));

        // We are the server of an OpenSSL client point.
        ecc::private_key server_key;
        tls::handshake::key_share_entry share;
        // The TLS 1.3 share builder serves here as the source of a 1.2 server key: it yields a
        // private key and the matching encoded point. The same OpenSSL key now plays the client,
        // its public point being the ClientKeyExchange.
        ASSERT_EQ(tls::make_key_share_ec(c.group, server_key, share), none);
        tls::security_parameters server = parameters_1_2();
        ASSERT_EQ(
            tls::server_process_key_exchange_ecdhe(server, view(encoded_public(peer.get())), server_key),
            none);
        EXPECT_EQ(to_hex(master_of(server)),
                  to_hex(expected_master(openssl_derive(peer.get(), as_bytes(share.key_exchange)))));
    }
}

// The expected secrets come from our own key schedule, fed with OpenSSL's shared secret. This test
// therefore checks the shares and the agreement only; the schedule itself is checked against RFC
// 8448 and against OpenSSL's HMAC further down.
TEST(TlsKeyAgreement, Tls13EcSharesAgreeWithOpenSslOnEveryCurveGroup) {
    for (const ec_case& c : ec_groups) {
        SCOPED_TRACE(c.openssl_name);
        pkey_ptr peer = openssl_ec_key(c.openssl_name);
        ASSERT_TRUE(peer);
        const tls::handshake::key_share_entry peer_share{c.group, as_string(encoded_public(peer.get()))};

        // Server side: our answer, OpenSSL's secret from it.
        tls::security_parameters server = parameters_1_3();
        tls::handshake::key_share_entry answer;
        // The server makes its ephemeral key, fills in the answer and derives both secrets in one
        // call. OpenSSL can reach the same secrets only through the point in the answer, which
        // ties the returned share to the key that was really used.
        ASSERT_EQ(tls::server_key_share_1_3(server, peer_share, answer), none);
        EXPECT_EQ(answer.group, c.group);
        tls::security_parameters expected = parameters_1_3();
        ASSERT_EQ(tls::derive_handshake_and_master_secret_1_3(
                      expected, view(openssl_derive(peer.get(), as_bytes(answer.key_exchange)))),
                  none);
        EXPECT_EQ(to_hex(as_bytes(server[tls::secret_selector::handshake].view())),
                  to_hex(as_bytes(expected[tls::secret_selector::handshake].view())));
        EXPECT_EQ(to_hex(master_of(server)), to_hex(master_of(expected)));

        // Client side: our share, OpenSSL's point as the server's.
        ecc::private_key client_key;
        tls::handshake::key_share_entry our_share;
        ASSERT_EQ(tls::make_key_share_ec(c.group, client_key, our_share), none);
        tls::security_parameters client = parameters_1_3();
        // The client's private key was made before the server's share was known, as in a real
        // ClientHello, so it is passed in here. The server's point is peer_share, and OpenSSL
        // works from our_share.
        ASSERT_EQ(tls::client_key_share_ec_1_3(client, peer_share, client_key), none);
        tls::security_parameters reference = parameters_1_3();
        ASSERT_EQ(tls::derive_handshake_and_master_secret_1_3(
                      reference, view(openssl_derive(peer.get(), as_bytes(our_share.key_exchange)))),
                  none);
        EXPECT_EQ(to_hex(master_of(client)), to_hex(master_of(reference)));
    }
}

// Points that no key share may carry: the peer gets illegal_parameter from a client, and the
// server's secret becomes random (nothing shows before Finished).
TEST(TlsKeyAgreement, InvalidPeerPointsAreRefusedOnBothSides) {
    pkey_ptr peer = openssl_ec_key("prime256v1");
    const bytes good = encoded_public(peer.get());
    bytes off_curve = good;
    // For a given x only y and p - y lie on the curve, so flipping the lowest bit of y leaves the
    // curve with all but certainty while the length, the form byte and x stay valid.
    off_curve.back() ^= 1;
    bytes x_too_large = good;
    // Byte 0 is the form byte 04 and bytes 1 to 32 are x. Filled with FF, x is 2^256 - 1, which is
    // above the curve's prime, so the coordinate is out of range whatever y is.
    std::fill(x_too_large.begin() + 1, x_too_large.begin() + 33, 0xFF);
    struct bad_point {
        const char* name;
        bytes point;
    };
    // Each entry breaks one property of an encoded point: its presence, being a finite point, the
    // curve equation, the coordinate range, the length (64 bytes where 65 are needed) and the form
    // byte. The infinity entry is the one-byte encoding 00.
    const bad_point cases[] = {
        {"empty", {}},
        {"infinity", {0x00}},
        {"off the curve", off_curve},
        {"x above p", x_too_large},
        {"one byte short", bytes(good.begin(), good.end() - 1)},
        {"unknown form", concat({bytes{0x05}, bytes(good.begin() + 1, good.end())})},
    };
    for (const bad_point& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed(fuzz_target, fuzz_prefix2(fuzz_seed::tls_kex_ec_point, 23), c.point);
        tls::security_parameters client = parameters_1_2();
        krel::sensitive_pod_buffer<unsigned char> client_point;
        // The key is filled by hand so that the bad point reaches the key exchange itself;
        // ec_public would already report a failure while converting it.
        ecc::public_key server_key;
        server_key.parameters.curve = ecc::named_curve::secp256r1;
        server_key.public_key.assign(view(c.point));
        EXPECT_EQ(tls::client_key_exchange_ecdhe(client, server_key, client_point), illegal_parameter);
        EXPECT_EQ(master_of(client), untouched_marker);
        EXPECT_TRUE(client_point.empty());

        // This private key is valid, so the refusals and replacements that follow can only come
        // from the peer's point. The 1.3 client and both 1.2 server runs use it.
        ecc::private_key key;
        tls::handshake::key_share_entry share;
        ASSERT_EQ(tls::make_key_share_ec(named_group::secp256r1, key, share), none);
        tls::security_parameters client13 = parameters_1_3();
        EXPECT_EQ(tls::client_key_share_ec_1_3(client13, {named_group::secp256r1, as_string(c.point)}, key),
                  illegal_parameter);
        EXPECT_EQ(master_of(client13), untouched_marker);
        EXPECT_TRUE(client13[tls::secret_selector::handshake].empty());

        tls::security_parameters server13 = parameters_1_3();
        tls::handshake::key_share_entry answer;
        EXPECT_EQ(tls::server_key_share_1_3(server13, {named_group::secp256r1, as_string(c.point)}, answer),
                  illegal_parameter);
        EXPECT_TRUE(answer.key_exchange.empty());

        // Both runs get the same randoms, the same point and the same private key. Their master
        // secrets can differ only through the pre-master secret, so a fixed replacement value
        // would show up as two equal results.
        tls::security_parameters first = parameters_1_2(), second = parameters_1_2();
        EXPECT_EQ(tls::server_process_key_exchange_ecdhe(first, view(c.point), key), none);
        EXPECT_EQ(tls::server_process_key_exchange_ecdhe(second, view(c.point), key), none);
        EXPECT_NE(master_of(first), untouched_marker);
        EXPECT_NE(master_of(first), master_of(second)) << "a random pre-master secret each time";
    }
}

// --- DHE ---

struct dh_case {
    const char* openssl_group;
};

// In OpenSSL's names ffdhe marks the RFC 7919 groups and modp the RFC 3526 ones. The number is the
// size of the prime in bits, so 2048 means a p of 256 bytes.
constexpr dh_case dh_groups[] = {{"ffdhe2048"}, {"ffdhe3072"}, {"modp_2048"}, {"modp_1536"}};

TEST(TlsKeyAgreement, DheClientAgreesWithOpenSslInRfc7919AndRfc3526Groups) {
    for (const dh_case& c : dh_groups) {
        SCOPED_TRACE(c.openssl_group);
        pkey_ptr server = openssl_dh_key(c.openssl_group);
        ASSERT_TRUE(server);
        tls::handshake::server_dh_params params;
        // The server's parameters are sent without leading zeros, since bn_param gives the
        // shortest form. The generator of these groups is 2, so dh_g is a single byte.
        params.dh_p = as_string(bn_param(server.get(), OSSL_PKEY_PARAM_FFC_P));
        params.dh_g = as_string(bn_param(server.get(), OSSL_PKEY_PARAM_FFC_G));
        params.dh_Ys = as_string(bn_param(server.get(), OSSL_PKEY_PARAM_PUB_KEY));
        // The RFC 7919 primes are not among the known ones, so two rounds really test them.
        for (std::uint64_t rounds : {0u, 2u}) {
            tls::security_parameters client = parameters_1_2(tls::prf_algorithm::sha384);
            krel::sensitive_pod_buffer<unsigned char> yc;
            ASSERT_EQ(tls::client_key_exchange_dhe(client, params, rounds, yc), none);
            ASSERT_FALSE(yc.empty());
            EXPECT_NE(yc[0], 0) << "no leading zero byte";
            const bytes z = openssl_derive(server.get(), as_bytes(yc.view()));
            // Confirms that the reference secret is the stripped form. If OpenSSL kept leading
            // zeros, the comparison below would fail in about one run out of 256, whenever the
            // secret happened to start with a zero byte.
            EXPECT_NE(z[0], 0);
            EXPECT_EQ(to_hex(master_of(client)), to_hex(expected_master(z, tls::prf_algorithm::sha384)));
        }
    }
}

TEST(TlsKeyAgreement, DheServerAgreesWithOpenSslClient) {
    dh::key_pair key;
    ASSERT_TRUE(key.generate_modp_2048(0));
    pkey_ptr client = openssl_dh_key("modp_2048");
    // Both sides must hold the same prime before their secrets can agree. Checking it first turns
    // a mismatch of groups into a clear failure instead of two unequal master secrets.
    ASSERT_EQ(to_hex(bn_param(client.get(), OSSL_PKEY_PARAM_FFC_P)), to_hex(as_bytes(key.p.view())));
    tls::security_parameters server = parameters_1_2();
    ASSERT_EQ(tls::server_process_key_exchange_dhe(
                  server, view(bn_param(client.get(), OSSL_PKEY_PARAM_PUB_KEY)), key),
              none);
    EXPECT_EQ(to_hex(master_of(server)),
              to_hex(expected_master(openssl_derive(client.get(), as_bytes(key.public_value.view())))));
}

// RFC 5246 8.1.2 strips Z's leading zero bytes before the PRF takes it, and the stripping runs without
// the length showing: with the server's exponent 1, Z is the client's value, so values of every length
// around the PRF hashes' block and padding boundaries (and one just short of the group's width) check
// the stripped length and the key's hashing against OpenSSL's PRF over the stripped bytes.
TEST(TlsKeyAgreement, DheServerStripsTheSecretsLeadingZeros) {
    dh::key_pair key;
    ASSERT_TRUE(key.generate_modp_2048(0));
    // The exponent alone is replaced, so the key's public value no longer belongs to it. That does
    // not disturb the test, because the expected secret is computed from z and not from a peer's
    // view of the public value.
    key.private_value.assign(view(bytes{0x01}));
    for (const auto prf : {tls::prf_algorithm::sha256, tls::prf_algorithm::sha384}) {
        // SHA-256 pads with at least 9 bytes, so 55 is the longest message that fits one 64-byte
        // block and 119 the longest for two. For SHA-384 the padding is at least 17 bytes and the
        // block 128, which makes 111 the limit. HMAC hashes a key longer than one block first, so
        // 65 and 129 are the first lengths to take that path.
        for (const std::size_t length :
             {1, 2, 55, 56, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 200, 255}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(prf)) + " " + std::to_string(length));
            bytes z(length);
            // The first byte is 0x91, so z has exactly the wanted length and even the one-byte
            // value, 145, is above 1 and is not replaced as unusable. In the lengths above 89,
            // z[89] is 145 + 623 = 768, a zero byte: it lies inside the value and must survive the
            // stripping.
            for (std::size_t i = 0; i < length; ++i)
                z[i] = static_cast<unsigned char>(0x91 + 7 * i);
            // Sent at the group's width, as a client may: the leading zeros are the server's to strip.
            bytes yc(256 - length, 0);
            // For length 55 this makes 201 zeros followed by the 55 bytes of z, 256 in all. A
            // value of at most 255 significant bytes is below the 256-byte prime, so the reduction
            // modulo p leaves it unchanged.
            yc.insert(yc.end(), z.begin(), z.end());
            tls::security_parameters server = parameters_1_2(prf);
            ASSERT_EQ(tls::server_process_key_exchange_dhe(server, view(yc), key), none);
            EXPECT_EQ(to_hex(master_of(server)), to_hex(expected_master(z, prf)));
        }
    }
}

// p and p - 1 of the RFC 3526 2048-bit group, and values around them.
bytes modp_2048_prime() {
    dh::key_pair key;
    EXPECT_TRUE(key.generate_modp_2048(0));
    return as_bytes(key.p.view());
}

// Subtracts from the last byte upward. After the first byte the only thing left to take away is
// the borrow, so k becomes 1: 01 00 minus 1 gives FF with a borrow, then 00. The length stays the
// same, so the result can start with a zero byte. The borrow has to be read before the byte is
// overwritten.
bytes minus(bytes v, unsigned char k) {
    for (std::size_t i = v.size(); i-- > 0;) {
        const bool borrow = v[i] < k;
        v[i] = static_cast<unsigned char>(v[i] - k);
        if (!borrow)
            break;
        k = 1;
    }
    return v;
}

// Adds from the last byte upward, with k holding the carry: FF plus 1 is 256, so the byte becomes
// 00 and k becomes 1. The loop ends as soon as no carry is left. A carry out of the first byte
// gets a byte of its own in front, so FF plus 1 gives 01 00.
bytes plus(bytes v, unsigned char k) {
    for (std::size_t i = v.size(); i-- > 0 && k != 0;) {
        const unsigned sum = v[i] + k;
        v[i] = static_cast<unsigned char>(sum);
        k = static_cast<unsigned char>(sum >> 8);
    }
    return k != 0 ? concat({bytes{k}, v}) : v;
}

TEST(TlsKeyAgreement, DheClientRefusesServerValuesOutsideTheGroup) {
    const bytes p = modp_2048_prime();
    const bytes p_plus_1 = plus(p, 1);
    // 2^64 - 1 = 3 * 5 * 17 * 257 * 641 * 65537 * 6700417: odd, composite, and Ys and g fit in it.
    const bytes composite_odd(8, 0xFF);
    // The number of rounds says how hard the client tests p for being prime; with 0 a composite p
    // gets through, as one of the cases shows.
    struct dh_refusal {
        const char* name;
        bytes p, g, ys;
        std::uint64_t rounds;
        tls::alert expected;
    };
    // Ys has to lie from 2 to p - 2, because 0, 1 and p - 1 lead to a secret that is 0, 1 or p - 1
    // whatever the exponent; p and p + 1 equal 0 and 1 modulo p. With p = 3 that range is empty.
    // In the last case Ys and g are in range, but 3 squared is 9, so from the second power on the
    // client's own value would be 0.
    const dh_refusal cases[] = {
        {"Ys 0", p, {2}, {0}, 0, handshake_failure},
        {"Ys 1", p, {2}, {1}, 0, handshake_failure},
        {"Ys p - 1", p, {2}, minus(p, 1), 0, handshake_failure},
        {"Ys p", p, {2}, p, 0, handshake_failure},
        {"Ys p + 1", p, {2}, p_plus_1, 0, handshake_failure},
        {"Ys empty", p, {2}, {}, 0, handshake_failure},
        {"g 1", p, {1}, {2}, 0, handshake_failure},
        {"g p - 1", p, minus(p, 1), {2}, 0, handshake_failure},
        {"even p", minus(p, 1), {2}, {5}, 0, handshake_failure},
        {"p 3", {3}, {2}, {2}, 0, handshake_failure},
        {"composite p tested", composite_odd, {2}, {5}, 4, handshake_failure},
        {"composite p untested", composite_odd, {2}, {5}, 0, none},
        {"known prime, test skipped", p, {2}, {5}, 1000000, none},
        {"powers of 3 modulo 9 stay at 0", {9}, {3}, {2}, 0, handshake_failure},
    };
    for (const dh_refusal& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed(fuzz_target, fuzz_prefix(fuzz_seed::tls_kex_dh_client),
                         concat({bytes{static_cast<unsigned char>(c.p.size() >> 8),
                                       static_cast<unsigned char>(c.p.size())},
                                 c.p, bytes{static_cast<unsigned char>(c.g.size())}, c.g, c.ys}));
        tls::handshake::server_dh_params params;
        params.dh_p = as_string(c.p);
        params.dh_g = as_string(c.g);
        params.dh_Ys = as_string(c.ys);
        tls::security_parameters client = parameters_1_2();
        krel::sensitive_pod_buffer<unsigned char> yc;
        EXPECT_EQ(tls::client_key_exchange_dhe(client, params, c.rounds, yc), c.expected);
        // After a refusal the client must have nothing to send and no new secret, so the caller
        // cannot carry on with half a result.
        if (c.expected != none) {
            EXPECT_EQ(master_of(client), untouched_marker);
            EXPECT_TRUE(yc.empty());
        }
    }
}

TEST(TlsKeyAgreement, DheServerReplacesUnusableClientValuesSilently) {
    dh::key_pair key;
    ASSERT_TRUE(key.generate_modp_2048(0));
    const bytes p = as_bytes(key.p.view());
    // The empty value, 0, 1, p - 1 and p are outside the usable range. The last one, 01 in front
    // of p, has 257 bytes and so is wider than the modulus. The client refuses such values with an
    // alert, but the server returns none and the failure shows only in a secret that the peer
    // cannot match.
    const bytes values[] = {{}, {0}, {1}, minus(p, 1), p, concat({bytes{1}, p})};
    for (const bytes& yc : values) {
        SCOPED_TRACE(to_hex(yc).substr(0, 16));
        record_fuzz_seed(fuzz_target, fuzz_prefix(fuzz_seed::tls_kex_dh_server), yc);
        tls::security_parameters first = parameters_1_2(), second = parameters_1_2();
        EXPECT_EQ(tls::server_process_key_exchange_dhe(first, view(yc), key), none);
        EXPECT_EQ(tls::server_process_key_exchange_dhe(second, view(yc), key), none);
        EXPECT_NE(master_of(first), untouched_marker);
        EXPECT_NE(master_of(first), master_of(second)) << "the replacement is random";
    }
}

// --- RSA key transport ---

class RsaKeyTransport : public ::testing::Test {
protected:
    // One key serves the whole suite, as generating 2048-bit RSA keys is slow. release() moves
    // ownership from the smart pointer to the static pointer, and TearDownTestSuite has to free
    // it.
    static void SetUpTestSuite() { key_ = openssl_rsa_key().release(); }
    static void TearDownTestSuite() {
        EVP_PKEY_free(key_);
        key_ = nullptr;
    }
    static pkey_ptr openssl_rsa_key() {
        // The key size is read from a variable argument list as a size_t. The cast is needed
        // because a plain int there would have the wrong type for what the callee reads.
        return own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(2048)));
    }

    static rsa::public_key public_key() {
        rsa::public_key k;
        k.modulus.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_N)));
        k.public_exponent.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_E)));
        return k;
    }

    // All eight numbers come from the one OpenSSL key, so the primes, the two reduced exponents
    // and the coefficient belong together. A private-key operation through the primes gives wrong
    // results if any of them stems from another key.
    static rsa::private_key private_key() {
        rsa::private_key k;
        k.modulus.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_N)));
        k.public_exponent.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_E)));
        k.private_exponent.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_D)));
        k.prime1.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_FACTOR1)));
        k.prime2.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_FACTOR2)));
        k.exponent1.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_EXPONENT1)));
        k.exponent2.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_EXPONENT2)));
        k.coefficient.assign(view(bn_param(key_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)));
        return k;
    }

    // Owned by the suite: set before its first test and null again after the last. The tests only
    // read it, so they do not depend on one another's order.
    static EVP_PKEY* key_;
};

EVP_PKEY* RsaKeyTransport::key_ = nullptr;

TEST_F(RsaKeyTransport, ClientPreMasterCarriesTheWireVersionAndOpenSslDecryptsIt) {
    // The wire field is the version as the first two bytes of the pre-master secret. DTLS counts
    // downward in ones' complement, so DTLS 1.2 is 254, 253 and DTLS 1.0 is 254, 255, whereas TLS
    // 1.2 is 3, 3.
    struct version_case {
        tls::transport_type transport;
        tls::protocol_version version;
        bytes wire;
        tls::prf_algorithm prf;
    };
    const version_case cases[] = {
        {tls::transport_type::tls, tls::tls_1_2, {3, 3}, tls::prf_algorithm::sha256},
        {tls::transport_type::tls, tls::tls_1_0, {3, 1}, tls::prf_algorithm::legacy},
        {tls::transport_type::dtls, tls::dtls_1_2, {254, 253}, tls::prf_algorithm::sha384},
        {tls::transport_type::dtls, tls::dtls_1_0, {254, 255}, tls::prf_algorithm::legacy},
    };
    for (const version_case& c : cases) {
        SCOPED_TRACE(to_hex(c.wire));
        tls::security_parameters client = parameters_1_2(c.prf);
        krel::sensitive_pod_buffer<unsigned char> encrypted;
        ASSERT_EQ(tls::client_key_exchange_rsa(c.transport, c.version, client, public_key(), encrypted),
                  none);
        // An RSA ciphertext has the full width of the modulus, 2048 bits or 256 bytes, even when
        // the number itself is smaller.
        EXPECT_EQ(encrypted.size(), 256);
        const bytes pre_master = openssl_rsa(key_, as_bytes(encrypted.view()), RSA_PKCS1_PADDING, true);
        ASSERT_EQ(pre_master.size(), 48u);
        EXPECT_EQ(bytes(pre_master.begin(), pre_master.begin() + 2), c.wire);
        EXPECT_EQ(to_hex(master_of(client)), to_hex(expected_master(pre_master, c.prf)));

        // Our server reads the same pre-master secret.
        tls::security_parameters server = parameters_1_2(c.prf);
        ASSERT_EQ(tls::server_process_key_exchange_rsa(c.transport, c.version, server, encrypted.view(),
                                                       private_key()),
                  none);
        EXPECT_EQ(to_hex(master_of(server)), to_hex(master_of(client)));
    }
}

// A forged block of the modulus length: 00 02, padding, 00, then the pre-master secret.
bytes block_with(std::size_t k, const bytes& pre_master, unsigned char first, unsigned char second,
                 std::size_t padding_zero_at, std::size_t separator_shift) {
    // The filler 0x77 is not zero, so the padding holds no separator except those placed below.
    bytes block(k, 0x77);
    block[0] = first;
    block[1] = second;
    // Index 0 stands for no extra zero, which is free to use because byte 0 is set through its own
    // parameter.
    if (padding_zero_at != 0)
        block[padding_zero_at] = 0;
    // With k = 256 and no shift the separator is byte 207 and the secret fills bytes 208 to 255. A
    // shift of 1 moves the zero to byte 206 and leaves 77 at 207, so 49 bytes follow the separator
    // instead of 48.
    block[k - 49 - separator_shift] = 0;
    std::copy(pre_master.begin(), pre_master.end(), block.end() - 48);
    return block;
}

TEST_F(RsaKeyTransport, ServerTurnsEveryMalformedBlockIntoARandomSecret) {
    bytes pre_master(48, 0x42);
    pre_master[0] = 3;
    pre_master[1] = 3;
    bytes other_version = pre_master;
    // The secret now starts with 3, 2 while the server is told that 3, 3 was offered. The padding
    // of that block is correct, so only the version check can turn it down.
    other_version[1] = 2;
    struct block_case {
        const char* name;
        bytes block; // encrypted raw unless empty
        bytes raw_ciphertext;
        bool accepted;
    };
    // In the block with a zero at byte 100 the message would begin at byte 101 and be 155 bytes
    // long. The last three cases skip the forged block and send ciphertexts whose length differs
    // from the 256 bytes of the modulus.
    const block_case cases[] = {
        {"well formed", block_with(256, pre_master, 0, 2, 0, 0), {}, true},
        {"first byte 01", block_with(256, pre_master, 1, 2, 0, 0), {}, false},
        {"block type 01", block_with(256, pre_master, 0, 1, 0, 0), {}, false},
        {"zero inside the padding", block_with(256, pre_master, 0, 2, 100, 0), {}, false},
        {"separator misplaced", block_with(256, pre_master, 0, 2, 0, 1), {}, false},
        {"negotiated version instead of offered", block_with(256, other_version, 0, 2, 0, 0), {}, false},
        {"58 bytes", {}, bytes(58, 0x11), false},
        {"empty", {}, {}, false},
        {"longer than the modulus", {}, bytes(257, 0x11), false},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without padding, OpenSSL encrypts the forged block as it stands, and decryption gives
        // back the same 256 bytes. The block must be a smaller number than the modulus, which
        // holds because it starts with 00 or 01 and a 2048-bit modulus starts with at least 80.
        const bytes ciphertext =
            c.block.empty() ? c.raw_ciphertext : openssl_rsa(key_, c.block, RSA_NO_PADDING, false);
        tls::security_parameters first = parameters_1_2(), second = parameters_1_2();
        EXPECT_EQ(tls::server_process_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, first,
                                                       view(ciphertext), private_key()),
                  none);
        EXPECT_EQ(tls::server_process_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, second,
                                                       view(ciphertext), private_key()),
                  none);
        // The last 48 bytes are what the server would have used had it accepted the block. The
        // master secret must not match the one derived from them, or the bad block would have been
        // let through.
        const bytes embedded = c.block.empty() ? pre_master : bytes(c.block.end() - 48, c.block.end());
        if (c.accepted) {
            EXPECT_EQ(to_hex(master_of(first)), to_hex(expected_master(embedded)));
            EXPECT_EQ(master_of(first), master_of(second));
        } else {
            EXPECT_NE(master_of(first), expected_master(embedded));
            EXPECT_NE(master_of(first), untouched_marker);
            EXPECT_NE(master_of(first), master_of(second)) << "a fresh random pre-master secret";
        }
    }
}

TEST_F(RsaKeyTransport, DtlsServerComparesTheOfferedVersionInItsWireForm) {
    tls::security_parameters client = parameters_1_2();
    krel::sensitive_pod_buffer<unsigned char> encrypted;
    ASSERT_EQ(tls::client_key_exchange_rsa(tls::transport_type::dtls, tls::dtls_1_2, client, public_key(),
                                           encrypted),
              none);
    // The ciphertext carries 254, 253. The same bytes are then read under three assumptions: DTLS
    // 1.2 matches, TLS 1.2 looks for 3, 3 and DTLS 1.0 for 254, 255. The last two must end in a
    // random secret, so their return values are dropped and only the master secrets are compared.
    tls::security_parameters same = parameters_1_2(), other_transport = parameters_1_2(),
                             other_version = parameters_1_2();
    const rsa::private_key key = private_key();
    EXPECT_EQ(tls::server_process_key_exchange_rsa(tls::transport_type::dtls, tls::dtls_1_2, same,
                                                   encrypted.view(), key),
              none);
    EXPECT_EQ(master_of(same), master_of(client));
    (void)tls::server_process_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, other_transport,
                                               encrypted.view(), key);
    EXPECT_NE(master_of(other_transport), master_of(client));
    (void)tls::server_process_key_exchange_rsa(tls::transport_type::dtls, tls::dtls_1_0, other_version,
                                               encrypted.view(), key);
    EXPECT_NE(master_of(other_version), master_of(client));
}

// PKCS #1 v1.5 needs 11 bytes besides the message: 00 02, at least eight padding bytes and the 00
// separator. With the 48-byte pre-master secret that makes 59.
TEST(TlsKeyAgreement, RsaClientNeedsAModulusOfFiftyNineBytes) {
    struct modulus_case {
        const char* name;
        bytes modulus;
        tls::alert expected;
    };
    bytes odd_59(59, 0xC3);
    // A leading zero does not count, so 00 and 58 further bytes are still a modulus of 58. The
    // accepted modulus is just an odd number with its top bit set and not the product of a known
    // key; encryption needs no more than that, and nothing is decrypted here.
    const modulus_case cases[] = {
        {"58 bytes", bytes(58, 0xC3), handshake_failure},
        {"59 bytes with a leading zero", concat({bytes{0}, bytes(58, 0xC3)}), handshake_failure},
        {"59 bytes: eight padding bytes", odd_59, none},
        {"empty", {}, handshake_failure},
    };
    for (const modulus_case& c : cases) {
        SCOPED_TRACE(c.name);
        rsa::public_key key;
        key.modulus.assign(view(c.modulus));
        key.public_exponent.assign(view(bytes{1, 0, 1}));
        tls::security_parameters client = parameters_1_2();
        krel::sensitive_pod_buffer<unsigned char> encrypted;
        EXPECT_EQ(
            tls::client_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, client, key, encrypted),
            c.expected);
        if (c.expected == none)
            EXPECT_EQ(encrypted.size(), 59);
        else
            EXPECT_EQ(master_of(client), untouched_marker);
    }
}

// --- Master secrets ---

TEST(TlsKeyAgreement, MasterAndExtendedMasterSecretMatchOpenSslTls1Prf) {
    const bytes pre_master = from_hex(
        "0303a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcc");
    const bytes hash = from_hex("8e7f1c5ad0b3f0a8d4d2bd2e1a1f7f9d3b52bc83a9f5a1c5f3e76a4f0e5b2c11");
    for (tls::prf_algorithm prf :
         {tls::prf_algorithm::legacy, tls::prf_algorithm::sha256, tls::prf_algorithm::sha384}) {
        SCOPED_TRACE(prf_digest(prf));
        tls::security_parameters p = parameters_1_2(prf);
        tls::derive_master_secret(p, view(pre_master));
        EXPECT_EQ(to_hex(master_of(p)), to_hex(expected_master(pre_master, prf)));
        // The same parameters are used again, so the extended secret has to overwrite the classic
        // one derived above. The seed is now the session hash under another label, and the two
        // randoms no longer enter directly.
        tls::derive_extended_master_secret(p, view(pre_master), view(hash));
        EXPECT_EQ(to_hex(master_of(p)),
                  to_hex(openssl_tls1_prf(prf_digest(prf), pre_master,
                                          concat({text("extended master secret"), hash}), 48)));
    }
}

// The session hash covers the client's own ClientKeyExchange: client and server reach the same
// extended master secret, and it is OpenSSL's over the messages as sent.
TEST_F(RsaKeyTransport, ExtendedMasterSecretCoversTheClientKeyExchange) {
    for (tls::prf_algorithm prf :
         {tls::prf_algorithm::legacy, tls::prf_algorithm::sha256, tls::prf_algorithm::sha384}) {
        SCOPED_TRACE(prf_digest(prf));
        // Three small handshake messages, each with its four-byte header: 01 00 00 04 is type 1
        // with a body of four bytes. They stand for what both sides have seen before the
        // ClientKeyExchange.
        tls::transcript before;
        for (const bytes& m :
             {from_hex("0100000401020304"), from_hex("0200000305060e"), from_hex("0e000000")}) {
            tls::transcript_message entry;
            entry.bytes.append(view(m));
            before.messages.push_back(std::move(entry));
        }
        tls::security_parameters client = parameters_1_2(prf);
        krel::sensitive_pod_buffer<unsigned char> encrypted;
        // The client passes the transcript without its own message, since the message exists only
        // once the secret is encrypted. The call has to add it to the hash itself.
        ASSERT_EQ(tls::client_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, client, public_key(),
                                               encrypted, {&before, 0}),
                  none);
        const bytes pre_master = openssl_rsa(key_, as_bytes(encrypted.view()), RSA_PKCS1_PADDING, true);
        // The encrypted secret is preceded by its two-byte length, 01 00 for 256 bytes, so the
        // body has 258 bytes. The handshake header then reads type 16 and length 00 01 02.
        const bytes body = concat({bytes{1, 0}, as_bytes(encrypted.view())});
        const bytes cke = concat({bytes{16, 0, 1, 2}, body});
        const bytes all =
            concat({from_hex("0100000401020304"), from_hex("0200000305060e"), from_hex("0e000000"), cke});
        // The session hash uses the hash of the PRF. For the legacy PRF that is MD5 and SHA-1
        // joined, 36 bytes, over the four messages in the order in which they were sent.
        const bytes session =
            openssl_digest(prf == tls::prf_algorithm::legacy ? "MD5-SHA1" : prf_digest(prf), all);
        EXPECT_EQ(to_hex(master_of(client)),
                  to_hex(openssl_tls1_prf(prf_digest(prf), pre_master,
                                          concat({text("extended master secret"), session}), 48)));

        // The server has already received the ClientKeyExchange, so its transcript contains the
        // message. This is where the two roles differ: the client's transcript stops just before
        // it.
        tls::transcript through = before;
        tls::transcript_message entry;
        entry.bytes.append(view(cke));
        through.messages.push_back(std::move(entry));
        tls::security_parameters server = parameters_1_2(prf);
        ASSERT_EQ(tls::server_process_key_exchange_rsa(tls::transport_type::tls, tls::tls_1_2, server,
                                                       encrypted.view(), private_key(), {&through, 0}),
                  none);
        EXPECT_EQ(master_of(server), master_of(client));
    }
}

TEST(TlsKeyAgreement, ExtendedMasterSecretAgreesForEcdheOverDtls) {
    tls::transcript before;
    before.transport = tls::transport_type::dtls;
    tls::transcript_message hello;
    hello.bytes.append(view(from_hex("0100000401020304")));
    before.messages.push_back(std::move(hello));
    ecc::private_key server_key;
    tls::handshake::key_share_entry share;
    ASSERT_EQ(tls::make_key_share_ec(named_group::secp384r1, server_key, share), none);
    // The OpenSSL peer is absent here: both ends are our own code, so the test shows that client
    // and server hash the same DTLS messages, not that the value matches another implementation.
    tls::security_parameters client = parameters_1_2(tls::prf_algorithm::sha384);
    client.transport = tls::transport_type::dtls;
    krel::sensitive_pod_buffer<unsigned char> point;
    ASSERT_EQ(tls::client_key_exchange_ecdhe(client,
                                             ec_public(named_group::secp384r1, as_bytes(share.key_exchange)),
                                             point, {&before, 5}),
              none);
    tls::transcript through = before;
    tls::transcript_message cke;
    // A DTLS handshake hash covers the message sequence number. This must be the 5 that was given
    // to the client above, or the two sides would hash different headers and reach different
    // secrets.
    cke.message_sequence = 5;
    // A P-384 point is 04 and two coordinates of 48 bytes, 97 in all. The body is one length byte
    // and the point, so the header carries 98, which still fits its last byte.
    cke.bytes.append(view(concat({bytes{16, 0, 0, static_cast<unsigned char>(point.size() + 1),
                                        static_cast<unsigned char>(point.size())},
                                  as_bytes(point.view())})));
    through.messages.push_back(std::move(cke));
    tls::security_parameters server = parameters_1_2(tls::prf_algorithm::sha384);
    ASSERT_EQ(tls::server_process_key_exchange_ecdhe(server, point.view(), server_key, {&through, 0}), none);
    EXPECT_EQ(master_of(server), master_of(client));
    // Without a transcript the same point and key lead to the classic master secret. The
    // comparison shows that the two earlier results really depend on the transcript.
    tls::security_parameters plain = parameters_1_2(tls::prf_algorithm::sha384);
    ASSERT_EQ(tls::server_process_key_exchange_ecdhe(plain, point.view(), server_key), none);
    EXPECT_NE(master_of(plain), master_of(client)) << "the extended secret differs from the classic one";
}

// The handshake and master secrets from the traces' (EC)DHE shared secrets, the resumed handshake's
// early secret taken from the security parameters.
TEST(TlsKeyAgreement, Tls13SecretsMatchRfc8448Traces) {
    for (const char* file :
         {"03-simple-1rtt-handshake.txt", "04-resumed-0rtt-handshake.txt", "05-hello-retry-request.txt"}) {
        SCOPED_TRACE(file);
        const auto steps = read_trace(shared_vectors() / "tls13-traces" / file);
        ASSERT_FALSE(steps.empty());
        // These variables carry state from one step of the trace to the next. The steps come in
        // the order early, handshake, master: the early step stores a value, the handshake step
        // starts p afresh and derives both secrets, and the master step only compares what is
        // already in p.
        bytes early;
        bool given_early = false;
        tls::security_parameters p;
        int checked = 0;
        for (const auto& s : steps) {
            // Other steps and extractions without a printed secret give nothing to compare and are
            // passed over.
            if (!s.starts_with("extract secret") || !s.has("secret"))
                continue;
            SCOPED_TRACE(s.line);
            if (s.quoted() == "early") {
                early = s["secret"];
                // Without a pre-shared key the input is 32 zero bytes, and the derivation must
                // find the early secret on its own. Only an early secret made from a real key is
                // handed in, as the resumed handshake needs.
                given_early = s["IKM"] != bytes(32, 0);
            } else if (s.quoted() == "handshake") {
                p = parameters_1_3();
                // The handshake slot does double duty: before the call it may hold the early
                // secret, and afterwards it holds the handshake secret. parameters_1_3 leaves it
                // empty, so appending puts just the early secret there.
                if (given_early)
                    p[tls::secret_selector::handshake].append(view(early));
                ASSERT_EQ(tls::derive_handshake_and_master_secret_1_3(p, view(s["IKM"])), none);
                EXPECT_EQ(to_hex(as_bytes(p[tls::secret_selector::handshake].view())), to_hex(s["secret"]));
            } else if (s.quoted() == "master") {
                EXPECT_EQ(to_hex(master_of(p)), to_hex(s["secret"]));
                ++checked;
            }
        }
        // Guards against a trace in which no step matched; the loop would then pass without a
        // single comparison.
        EXPECT_GE(checked, 1);
    }
}

TEST(TlsKeyAgreement, Tls13SecretsUseTheSuiteHashAndDtlsLabels) {
    const bytes shared(32, 0x21);
    struct schedule_case {
        tls::hkdf_algorithm hkdf;
        tls::transport_type transport;
        const char* digest;
        const char* prefix;
    };
    // The DTLS prefix has no space after it, and both prefixes are six bytes long. Using the TLS
    // one for DTLS would change every label and so both secrets.
    const schedule_case cases[] = {
        {tls::hkdf_algorithm::sha256, tls::transport_type::tls, "SHA256", "tls13 "},
        {tls::hkdf_algorithm::sha384, tls::transport_type::tls, "SHA384", "tls13 "},
        {tls::hkdf_algorithm::sha384, tls::transport_type::dtls, "SHA384", "dtls13"},
    };
    for (const schedule_case& c : cases) {
        SCOPED_TRACE(std::string(c.digest) + c.prefix);
        tls::security_parameters p = parameters_1_3(c.hkdf);
        p.transport = c.transport;
        ASSERT_EQ(tls::derive_handshake_and_master_secret_1_3(p, view(shared)), none);
        // The digest length in bytes. It sets the size of the zero strings and of the expanded
        // secrets, so SHA-384 works with 48 bytes throughout although the shared secret has 32.
        const std::size_t l = c.hkdf == tls::hkdf_algorithm::sha384 ? 48 : 32;
        const bytes empty_hash = openssl_digest(c.digest, {});
        // The key schedule step by step, in OpenSSL's HMAC: each extraction uses the earlier value
        // as the key. Without a pre-shared key the early secret is made from zeros alone. Between
        // two extractions the secret is expanded with the label derived over the hash of an empty
        // message, and the master secret takes zeros as its input.
        const bytes early = openssl_hmac(c.digest, bytes(l, 0), bytes(l, 0));
        const bytes derived1 = openssl_expand_label(c.digest, early, c.prefix, "derived", empty_hash, l);
        const bytes handshake = openssl_hmac(c.digest, derived1, shared);
        const bytes derived2 = openssl_expand_label(c.digest, handshake, c.prefix, "derived", empty_hash, l);
        const bytes master = openssl_hmac(c.digest, derived2, bytes(l, 0));
        EXPECT_EQ(to_hex(as_bytes(p[tls::secret_selector::handshake].view())), to_hex(handshake));
        EXPECT_EQ(to_hex(master_of(p)), to_hex(master));
    }
    // Without a hash for the suite the schedule cannot run. This is an error on our own side and
    // not the peer's, hence internal_error, and the marker must survive.
    tls::security_parameters no_hash = parameters_1_3(tls::hkdf_algorithm::none);
    EXPECT_EQ(tls::derive_handshake_and_master_secret_1_3(no_hash, view(shared)), internal_error);
    EXPECT_EQ(master_of(no_hash), untouched_marker);
}

// --- ML-KEM ---

TEST(TlsKeyAgreement, MlKemSharesAgreeThroughBothSides) {
    struct mlkem_case {
        named_group group;
        std::size_t ciphertext_size;
    };
    // The sizes are those of the ciphertext, which is what the server sends back. The client's
    // offer carries the encapsulation key, so the two shares differ in content, unlike the two
    // points of an elliptic-curve exchange.
    const mlkem_case cases[] = {
        {named_group::mlkem512, 768}, {named_group::mlkem768, 1088}, {named_group::mlkem1024, 1568}};
    for (const mlkem_case& c : cases) {
        SCOPED_TRACE(c.ciphertext_size);
        ml_kem::private_key client_key;
        tls::handshake::key_share_entry offer;
        ASSERT_EQ(tls::make_key_share_mlkem(c.group, client_key, offer), none);
        tls::security_parameters server = parameters_1_3();
        tls::handshake::key_share_entry answer;
        ASSERT_EQ(tls::server_key_share_1_3(server, offer, answer), none);
        EXPECT_EQ(answer.group, c.group);
        EXPECT_EQ(static_cast<std::size_t>(answer.key_exchange.size()), c.ciphertext_size);
        // The second byte of the seed is the parameter set here and not the group code, because
        // the ML-KEM codes are above 255 and do not fit in one byte.
        const unsigned char set = static_cast<unsigned char>(tls::named_group_to_mlkem(c.group));
        record_fuzz_seed(fuzz_target, fuzz_prefix2(fuzz_seed::tls_kex_mlkem, set), offer.key_exchange);
        record_fuzz_seed(fuzz_target, fuzz_prefix2(fuzz_seed::tls_kex_mlkem, set), answer.key_exchange);

        tls::security_parameters client = parameters_1_3();
        ASSERT_EQ(tls::client_key_share_mlkem_1_3(client, answer, client_key), none);
        EXPECT_EQ(master_of(client), master_of(server));
        EXPECT_EQ(as_bytes(client[tls::secret_selector::handshake].view()),
                  as_bytes(server[tls::secret_selector::handshake].view()));

        // Refusals: a ciphertext one byte short at the client, a cut encapsulation key at the server.
        tls::handshake::key_share_entry short_answer = answer;
        short_answer.key_exchange.erase_back(1);
        // One set of parameters serves both refusals. It can be used again because a refusal
        // leaves it as it was, which the check after each call confirms.
        tls::security_parameters refused = parameters_1_3();
        EXPECT_EQ(tls::client_key_share_mlkem_1_3(refused, short_answer, client_key), illegal_parameter);
        EXPECT_EQ(master_of(refused), untouched_marker);
        tls::handshake::key_share_entry short_offer = offer;
        short_offer.key_exchange.erase_back(1);
        tls::handshake::key_share_entry no_answer;
        EXPECT_EQ(tls::server_key_share_1_3(refused, short_offer, no_answer), illegal_parameter);
        EXPECT_TRUE(no_answer.key_exchange.empty());
        EXPECT_EQ(master_of(refused), untouched_marker);

        // A tampered ciphertext decapsulates to the implicit-rejection secret: no alert, other secrets.
        tls::handshake::key_share_entry tampered = answer;
        tampered.key_exchange[7] ^= 1;
        tls::security_parameters rejected = parameters_1_3();
        ASSERT_EQ(tls::client_key_share_mlkem_1_3(rejected, tampered, client_key), none);
        EXPECT_NE(master_of(rejected), master_of(server));
    }
}

// --- Versions and background work ---

TEST(TlsKeyAgreement, LowerVersionComparesMajorFirst) {
    struct version_pair {
        tls::protocol_version a, b, lower;
    };
    // The third pair is the one that tells: by minor version alone 3, 0 would be lower than 2, 9.
    // The last pair covers equal versions.
    const version_pair cases[] = {{{3, 3}, {3, 4}, {3, 3}},
                                  {{3, 1}, {2, 0}, {2, 0}},
                                  {{2, 9}, {3, 0}, {2, 9}},
                                  {{3, 2}, {3, 2}, {3, 2}}};
    for (const version_pair& c : cases) {
        // Both argument orders are tried, so a function that simply returned one of its arguments
        // would fail.
        EXPECT_EQ(tls::lower_version(c.a, c.b), c.lower);
        EXPECT_EQ(tls::lower_version(c.b, c.a), c.lower);
    }
}

TEST(TlsKeyAgreement, BackgroundWorkRunsOffTheLoopThreadWithItsOwnCopies) {
    // The pump has to exist before the work is launched and keep running on this thread, as the
    // test waits for the work through run_until.
    krel::posix::poll_pump pump;
    ecc::private_key server_key;
    tls::handshake::key_share_entry share;
    ASSERT_EQ(tls::make_key_share_ec(named_group::secp256r1, server_key, share), none);
    const ecc::public_key server_public = ec_public(named_group::secp256r1, as_bytes(share.key_exchange));

    tls::security_parameters connection = parameters_1_2();
    // The work writes this from the other thread through a reference, so it must outlive the work.
    // It is read only after the handle reports that the work is done.
    std::thread::id worker;
    // The work gets a result object with its own parameters and writes the message and the secrets
    // there. The server's key is captured by value, so the work does not depend on the caller's
    // copy staying alive.
    auto handle = tls::launch_key_agreement(
        KREL_LOCATION, {}, connection, [server_public, &worker](tls::key_agreement_result& out) {
            worker = std::this_thread::get_id();
            return tls::client_key_exchange_ecdhe(out.parameters, server_public, out.message);
        });
    // The connection's own parameters change only when it installs the result.
    connection.master_secret.clear();
    // The number bounds the wait, so work that never finishes makes the test fail instead of
    // hanging it.
    ASSERT_TRUE(pump.run_until([&] { return handle->done(); }, 20000));
    ASSERT_TRUE(handle->context()->result);
    const tls::key_agreement_result& result = *handle->context()->result;
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_EQ(result.outcome, none);
    EXPECT_FALSE(result.message.empty());

    // The server gets the same secret only if the work started from the connection's randoms. This
    // also shows that clearing the connection's master secret after the launch did not reach the
    // copy.
    tls::security_parameters server = parameters_1_2();
    ASSERT_EQ(tls::server_process_key_exchange_ecdhe(server, result.message.view(), server_key), none);
    EXPECT_EQ(master_of(result.parameters), master_of(server));
}

} // namespace
