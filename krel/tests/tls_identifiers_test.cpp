/*
 * Checks the TLS lookup functions for cipher suites, protocol versions, signature schemes and
 * named groups against tables written out by hand, one case per row. Small helpers turn the
 * library's views and lists into standard strings and vectors, so that a failed comparison prints
 * readable values. The suite table is compared row by row first and then against the names the
 * installed OpenSSL tool reports. Later tests cover the steps that fit a configured list of groups
 * or suites to a version range, where the order of the result counts as much as its content. The
 * tests share constant data and these helpers but no mutable state, so they can run in whatever
 * order.
 */
#include "krel_protocol_tls_identifiers.h"
#include "openssl_machine_support.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace tls = krel::protocol::tls;
using curve = krel::public_key_cryptography::ecc::named_curve;
using kx = tls::key_exchange_algorithm;
using bulk = tls::bulk_cipher_algorithm;
using mac = tls::mac_algorithm;
using prf = tls::prf_algorithm;
using hkdf = tls::hkdf_algorithm;
using standing = tls::cipher_suite_standing;

// Copies by pointer and length, so a view without a terminating zero still compares correctly.
std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Keeps the list order, so comparing the result with an expected vector also checks the order of
// preference.
std::vector<std::uint16_t> codes_of(const krel::array<tls::cipher_suite>& list) {
    std::vector<std::uint16_t> out;
    for (const tls::cipher_suite suite : list)
        out.push_back(suite.code());
    return out;
}

// The same for groups; an enum value is cast to its number, so codes without a named enumerator
// survive too.
std::vector<std::uint16_t> codes_of(const krel::array<tls::named_group>& list) {
    std::vector<std::uint16_t> out;
    for (const tls::named_group group : list)
        out.push_back(static_cast<std::uint16_t>(group));
    return out;
}

// The TLS Cipher Suites registry (RFC 5246 appendix A.5, RFC 8422, RFC 5289, RFC 5288, RFC 8446
// appendix B.4), written out from the registry. The algorithms follow from the name; the standing
// follows RFC 7465 (RC4 never) and the weak ciphers of RFC 9325 section 4.1 (NULL, 3DES).
struct suite_case {
    // Two-byte code in the order it is written in the registry, high byte first: 0xC02F is sent as
    // C0 2F.
    std::uint16_t code;
    const char* name;
    kx exchange;
    // bulk::null is the real NULL cipher of suite 0x0000. It differs from bulk::none, which marks
    // a lookup that found nothing.
    bulk cipher;
    // mac::null in the GCM rows, because an AEAD cipher authenticates its records itself and needs
    // no separate HMAC.
    mac mac_kind;
    // The value stored in the row, before the protocol version is applied. prf::legacy stands for
    // the PRF of TLS 1.0 and 1.1, and the two TLS 1.3 suites hold prf::none because they derive
    // keys with HKDF.
    prf prf_kind;
    // Set in the GCM rows, also in those for TLS 1.2, and hkdf::none in the CBC, RC4 and NULL
    // rows.
    hkdf hkdf_kind;
    // Three cases are told apart: usable and weak suites can be looked up, while forbidden ones
    // keep a row but are treated as unknown by the lookups.
    standing standing_kind;
};

// Row order matters: the test below compares entry i here with row i of the library's table. A
// suite added to the library needs its entry at the same position here, or the rows after it fail
// as well.
constexpr suite_case registry_suites[] = {
    {0x0000, "TLS_NULL_WITH_NULL_NULL", kx::null, bulk::null, mac::null, prf::legacy, hkdf::none,
     standing::weak},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5", kx::rsa, bulk::rc4_128, mac::hmac_md5, prf::legacy, hkdf::none,
     standing::forbidden},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", kx::rsa, bulk::rc4_128, mac::hmac_sha1, prf::legacy, hkdf::none,
     standing::forbidden},
    {0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", kx::rsa, bulk::des3_ede_cbc, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::weak},
    {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", kx::rsa, bulk::aes_128_cbc, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::usable},
    {0x003C, "TLS_RSA_WITH_AES_128_CBC_SHA256", kx::rsa, bulk::aes_128_cbc, mac::hmac_sha256, prf::sha256,
     hkdf::none, standing::usable},
    {0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", kx::rsa, bulk::aes_128_gcm, mac::null, prf::sha256,
     hkdf::sha256, standing::usable},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", kx::rsa, bulk::aes_256_cbc, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::usable},
    {0x003D, "TLS_RSA_WITH_AES_256_CBC_SHA256", kx::rsa, bulk::aes_256_cbc, mac::hmac_sha256, prf::sha256,
     hkdf::none, standing::usable},
    {0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", kx::rsa, bulk::aes_256_gcm, mac::null, prf::sha384,
     hkdf::sha384, standing::usable},
    {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", kx::dhe_rsa, bulk::des3_ede_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::weak},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", kx::dhe_rsa, bulk::aes_128_cbc, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::usable},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", kx::dhe_rsa, bulk::aes_128_cbc, mac::hmac_sha256,
     prf::sha256, hkdf::none, standing::usable},
    {0x009E, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", kx::dhe_rsa, bulk::aes_128_gcm, mac::null, prf::sha256,
     hkdf::sha256, standing::usable},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", kx::dhe_rsa, bulk::aes_256_cbc, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::usable},
    {0x006B, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", kx::dhe_rsa, bulk::aes_256_cbc, mac::hmac_sha256,
     prf::sha256, hkdf::none, standing::usable},
    {0x009F, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", kx::dhe_rsa, bulk::aes_256_gcm, mac::null, prf::sha384,
     hkdf::sha384, standing::usable},
    {0xC011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", kx::ecdhe_rsa, bulk::rc4_128, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::forbidden},
    {0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", kx::ecdhe_rsa, bulk::des3_ede_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::weak},
    {0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", kx::ecdhe_rsa, bulk::aes_128_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::usable},
    {0xC027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", kx::ecdhe_rsa, bulk::aes_128_cbc, mac::hmac_sha256,
     prf::sha256, hkdf::none, standing::usable},
    {0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kx::ecdhe_rsa, bulk::aes_128_gcm, mac::null,
     prf::sha256, hkdf::sha256, standing::usable},
    {0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", kx::ecdhe_rsa, bulk::aes_256_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::usable},
    {0xC028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", kx::ecdhe_rsa, bulk::aes_256_cbc, mac::hmac_sha384,
     prf::sha384, hkdf::none, standing::usable},
    {0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kx::ecdhe_rsa, bulk::aes_256_gcm, mac::null,
     prf::sha384, hkdf::sha384, standing::usable},
    {0xC007, "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", kx::ecdhe_ecdsa, bulk::rc4_128, mac::hmac_sha1, prf::legacy,
     hkdf::none, standing::forbidden},
    {0xC008, "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA", kx::ecdhe_ecdsa, bulk::des3_ede_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::weak},
    {0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", kx::ecdhe_ecdsa, bulk::aes_128_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::usable},
    {0xC023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", kx::ecdhe_ecdsa, bulk::aes_128_cbc, mac::hmac_sha256,
     prf::sha256, hkdf::none, standing::usable},
    {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kx::ecdhe_ecdsa, bulk::aes_128_gcm, mac::null,
     prf::sha256, hkdf::sha256, standing::usable},
    {0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", kx::ecdhe_ecdsa, bulk::aes_256_cbc, mac::hmac_sha1,
     prf::legacy, hkdf::none, standing::usable},
    {0xC024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", kx::ecdhe_ecdsa, bulk::aes_256_cbc, mac::hmac_sha384,
     prf::sha384, hkdf::none, standing::usable},
    {0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kx::ecdhe_ecdsa, bulk::aes_256_gcm, mac::null,
     prf::sha384, hkdf::sha384, standing::usable},
    {0x1301, "TLS_AES_128_GCM_SHA256", kx::none, bulk::aes_128_gcm, mac::null, prf::none, hkdf::sha256,
     standing::usable},
    {0x1302, "TLS_AES_256_GCM_SHA384", kx::none, bulk::aes_256_gcm, mac::null, prf::none, hkdf::sha384,
     standing::usable},
};

// Compares the stored row first and then the answers of the lookup functions, which differ from
// the row for forbidden suites.
TEST(TlsIdentifiers, SuiteTableMatchesTheRegistry) {
    const krel::array_const_ref<tls::cipher_suite_info> table = tls::cipher_suite_table();
    // This must stop the test on failure, since the loop uses one index for both arrays and a
    // shorter library table would be read past its end.
    ASSERT_EQ(table.size(), static_cast<std::int32_t>(std::size(registry_suites)));
    for (std::size_t i = 0; i < std::size(registry_suites); ++i) {
        const suite_case& c = registry_suites[i];
        SCOPED_TRACE(c.name);
        const tls::cipher_suite suite = tls::cipher_suite::from_code(c.code);
        const tls::cipher_suite_info& row = table[static_cast<std::int32_t>(i)];
        EXPECT_EQ(row.code, suite); // table order is the search order
        EXPECT_EQ(std::string(row.name), c.name);
        EXPECT_EQ(row.key_exchange, c.exchange);
        EXPECT_EQ(row.bulk_cipher, c.cipher);
        EXPECT_EQ(row.mac, c.mac_kind);
        EXPECT_EQ(row.prf, c.prf_kind);
        EXPECT_EQ(row.hkdf, c.hkdf_kind);
        EXPECT_EQ(row.standing, c.standing_kind);
        // The name is given for forbidden suites too, unlike the search by name further down.
        EXPECT_EQ(text_of(tls::cipher_suite_name(suite)), c.name);
        // Weak and forbidden exclude each other: an RC4 suite is not reported as weak, so this
        // answer alone does not tell whether a suite may be used.
        EXPECT_EQ(tls::is_weak_cipher_suite(suite), c.standing_kind == standing::weak);

        const bool forbidden = c.standing_kind == standing::forbidden;
        // A weak suite still counts as known, even 0x0000 with no encryption.
        EXPECT_EQ(tls::is_known_cipher_suite(suite), !forbidden);
        // Looked up at TLS 1.0 so that the PRF comes back as stored. At TLS 1.2 the row for 0x002F
        // would give prf::sha256 instead of prf::legacy and the comparison below would fail.
        const tls::cipher_suite_algorithms found = tls::find_cipher_suite(suite, tls::tls_1_0);
        if (forbidden) {
            // A value-initialised result is how the lookup says that it found nothing.
            EXPECT_EQ(found, tls::cipher_suite_algorithms{});
            EXPECT_FALSE(tls::cipher_suite_from_name(c.name));
        } else {
            // The extra parentheses keep the macro from taking the commas inside the braces as
            // argument separators.
            EXPECT_EQ(found, (tls::cipher_suite_algorithms{c.exchange, c.cipher, c.mac_kind, c.prf_kind,
                                                           c.hkdf_kind}));
            const krel::optional<tls::cipher_suite> named = tls::cipher_suite_from_name(c.name);
            // Has to end the test when empty, because the next line dereferences the optional.
            ASSERT_TRUE(named);
            EXPECT_EQ(*named, suite);
        }
    }
}

// OpenSSL's own table of IANA names, read from the installed command line tool: every suite of ours
// that it knows must carry the same code and name, and it must know every suite we treat as usable
// (it has dropped RC4 and builds without 3DES, so those rows are checked by the table above only).
TEST(TlsIdentifiers, SuiteNamesAgreeWithOpenSsl) {
    // ALL:COMPLEMENTOFALL adds the suites without encryption that ALL leaves out, and security
    // level 0 keeps weak ones from being filtered. With -V and -stdname a line starts with the
    // code bytes followed by the IANA name.
    std::FILE* pipe =
        ::popen("openssl ciphers -V -stdname 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null", "r");
    // This only proves that a pipe and a shell were started; a missing tool shows up later in the
    // exit status from pclose.
    ASSERT_NE(pipe, nullptr);
    std::map<std::uint16_t, std::string> openssl_names;
    char line[512];
    // Reading to the end before closing lets the tool write its whole list and exit normally
    // instead of failing on a closed pipe.
    while (std::fgets(line, sizeof line, pipe)) {
        unsigned high = 0, low = 0;
        // One byte more than the 127 characters that the scan below may store, for the terminating
        // zero.
        char name[128];
        // Lines of another shape yield fewer than three fields and are skipped. A line starting
        // with 0xC0,0x2F gives high 0xC0 and low 0x2F, which join to the key 0xC02F.
        if (std::sscanf(line, " 0x%x,0x%x - %127s", &high, &low, name) == 3)
            openssl_names[static_cast<std::uint16_t>(high << 8 | low)] = name;
    }
    // A nonzero status means that the tool is missing or refused the cipher string, and the list
    // cannot be relied on.
    ASSERT_EQ(::pclose(pipe), 0);
    // Guards against a changed output format, where the tool succeeds but hardly a line is parsed.
    ASSERT_GT(openssl_names.size(), 20u);
    for (const tls::cipher_suite_info& row : tls::cipher_suite_table()) {
        SCOPED_TRACE(row.name);
        const auto it = openssl_names.find(row.code.code());
        // A libssl built without finite-field DHE does not list those suites at all.
        const bool openssl_lacks_it =
            std::string(row.name).rfind("TLS_DHE_", 0) == 0 && !krel_test::openssl_offers_dhe();
        // Usable rows must be present in the tool's list. The rfind call at position 0 is a prefix
        // test, so it exempts the TLS_DHE_ rows and not the TLS_ECDHE_ ones, and only when this
        // OpenSSL offers no DHE.
        if (row.standing == standing::usable && !openssl_lacks_it) {
            ASSERT_NE(it, openssl_names.end());
        }
        // Weak and forbidden rows may be absent, but when OpenSSL does list one its name has to
        // match.
        if (it != openssl_names.end()) {
            EXPECT_EQ(it->second, row.name);
        }
    }
}

// Covers what depends on the version, what an unknown code returns, and how strictly a name is
// matched.
TEST(TlsIdentifiers, SuiteLookUps) {
    // The legacy PRF of TLS 1.0 and 1.1 becomes the SHA-256 PRF from TLS 1.2 (also DTLS 1.2) on.
    const tls::cipher_suite aes_cbc = tls::cipher_suite::from_code(0x002F);
    // Row 0x002F stores prf::legacy. The version passed in decides whether that is returned
    // unchanged or replaced, so callers must look up with the negotiated version.
    EXPECT_EQ(tls::find_cipher_suite(aes_cbc, tls::tls_1_0).prf, prf::legacy);
    EXPECT_EQ(tls::find_cipher_suite(aes_cbc, tls::tls_1_1).prf, prf::legacy);
    EXPECT_EQ(tls::find_cipher_suite(aes_cbc, tls::tls_1_2).prf, prf::sha256);
    EXPECT_EQ(tls::find_cipher_suite(aes_cbc, tls::dtls_1_2).prf, prf::sha256);
    EXPECT_EQ(tls::find_cipher_suite(aes_cbc, tls::tls_1_3).prf, prf::sha256);
    // The version does not alter a TLS 1.3 suite: prf::none is not replaced by SHA-256 the way
    // prf::legacy is. The lookup also does not reject the suite at TLS 1.0, so matching suites to
    // versions is left to the caller.
    for (const tls::protocol_version version : {tls::tls_1_0, tls::tls_1_2, tls::tls_1_3}) {
        const tls::cipher_suite_algorithms tls13 =
            tls::find_cipher_suite(tls::cipher_suite::from_code(0x1301), version);
        EXPECT_EQ(tls13.key_exchange, kx::none);
        EXPECT_EQ(tls13.prf, prf::none);
        EXPECT_EQ(tls13.hkdf, hkdf::sha256);
    }
    // Not in the table: ChaCha20, CCM, PSK, export and anonymous suites.
    for (const std::uint16_t unknown :
         {0xCCA8, 0xCCA9, 0x1303, 0xC0AC, 0x008C, 0x0003, 0x0018, 0x001B, 0xFFFF}) {
        SCOPED_TRACE(unknown);
        const tls::cipher_suite suite = tls::cipher_suite::from_code(unknown);
        // An unknown code gives the same empty result as a forbidden one.
        EXPECT_EQ(tls::find_cipher_suite(suite, tls::tls_1_2), tls::cipher_suite_algorithms{});
        EXPECT_FALSE(tls::is_known_cipher_suite(suite));
        // False here means "not listed as weak", not "good"; the check for a known suite is needed
        // as well.
        EXPECT_FALSE(tls::is_weak_cipher_suite(suite));
        // The name is empty for a code without a row, whereas the signature scheme and group
        // functions return the text "bug" in that case.
        EXPECT_TRUE(tls::cipher_suite_name(suite).empty());
        // A caller that uses the row directly has to test for null first.
        EXPECT_EQ(tls::cipher_suite_row(suite), nullptr);
    }

    // Case is ignored, but the text must match over its full length: a leading or trailing space
    // or a missing last digit gives no suite.
    const struct {
        const char* text;
        int code; // -1: no suite
    } names[] = {
        {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", 0xC02F},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xC02F},
        {"Tls_Aes_256_Gcm_Sha384", 0x1302},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 ", -1},
        {" TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", -1},
        {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA25", -1},
        {"", -1},
        {"ECDHE-RSA-AES128-GCM-SHA256", -1}, // OpenSSL's own names are not configuration texts
        {"tls_rsa_with_rc4_128_sha", -1},    // forbidden suites cannot be configured
        {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", -1},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.text);
        const krel::optional<tls::cipher_suite> found = tls::cipher_suite_from_name(c.text);
        if (c.code < 0) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->code(), c.code);
        }
    }
}

// RFC 7465: no RC4 suite is offered or accepted, whatever the configuration or the version range.
TEST(TlsIdentifiers, Rc4NeverReachesAnOfferOrAnAcceptance) {
    // Walks the library's own table, so an RC4 row added later is covered without changing this
    // test.
    for (const tls::cipher_suite_info& row : tls::cipher_suite_table()) {
        if (row.bulk_cipher != bulk::rc4_128)
            continue;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.standing, standing::forbidden);
        // bulk::none is the empty result; bulk::null would mean a suite that was found and has no
        // encryption.
        for (const tls::protocol_version version : {tls::tls_1_0, tls::tls_1_1, tls::tls_1_2, tls::tls_1_3})
            EXPECT_EQ(tls::find_cipher_suite(row.code, version).bulk_cipher, bulk::none);
        // A log can still name the code the peer sent.
        EXPECT_EQ(text_of(tls::cipher_suite_name(row.code)), row.name);
    }
    // An RC4 suite in a list never stands for a TLS 1.3 suite.
    krel::array<tls::cipher_suite> list{tls::cipher_suite::from_code(0xC011)};
    // The list holds an ECDHE suite and the range reaches TLS 1.3, so the RC4 cipher is what makes
    // the answer false. 0xC02F in the same place would give true.
    EXPECT_FALSE(tls::has_cipher_suites_for_1_3(list.view(), tls::tls_1_2, tls::tls_1_3));
}

// Versions are held in TLS numbering for both transports and translated at the wire, so that one
// ordering serves TLS and DTLS.
TEST(TlsIdentifiers, VersionsAndDtlsWireForms) {
    EXPECT_LT(tls::tls_1_0, tls::tls_1_1);
    EXPECT_LT(tls::tls_1_2, tls::tls_1_3);
    EXPECT_LT(tls::tls_1_3, (tls::protocol_version{254, 0}));
    EXPECT_LT((tls::protocol_version{2, 255}), tls::tls_1_0); // major byte first

    const struct {
        // The TLS version that the DTLS version corresponds to, so DTLS 1.2 is held as {3, 3}.
        tls::protocol_version held;
        // The minor byte counts down as DTLS versions rise: {254, 253} is newer than {254, 255}.
        // Wire forms must therefore be converted before they are compared.
        tls::protocol_version wire;
    } forms[] = {
        {{3, 2}, {254, 255}}, // RFC 4347
        {{3, 3}, {254, 253}}, // RFC 6347
        {{3, 4}, {254, 252}}, // RFC 9147
    };
    for (const auto& c : forms) {
        SCOPED_TRACE(c.held.minor);
        EXPECT_EQ(*tls::version_to_wire(c.held, tls::transport_type::dtls), c.wire);
        EXPECT_EQ(tls::version_from_wire(c.wire, tls::transport_type::dtls), c.held);
        // For TLS the conversion changes nothing in either direction, not even for a pair starting
        // with 254.
        EXPECT_EQ(*tls::version_to_wire(c.held, tls::transport_type::tls), c.held);
        EXPECT_EQ(tls::version_from_wire(c.wire, tls::transport_type::tls), c.wire);
    }
    // {3, 1} and {3, 0} have no DTLS counterpart, so the result is empty and must be tested before
    // it is dereferenced.
    EXPECT_FALSE(tls::version_to_wire(tls::tls_1_0, tls::transport_type::dtls));
    EXPECT_FALSE(tls::version_to_wire((tls::protocol_version{3, 0}), tls::transport_type::dtls));
    // An unknown DTLS form stays as received and compares above every TLS version.
    const tls::protocol_version odd = tls::version_from_wire({254, 250}, tls::transport_type::dtls);
    EXPECT_EQ(odd, (tls::protocol_version{254, 250}));
    EXPECT_GT(odd, tls::tls_1_3);
    // A TLS code in a DTLS field names no DTLS version: kept as received, {3, 3} would read as DTLS 1.2.
    for (const tls::protocol_version tls_code : {tls::tls_1_0, tls::tls_1_1, tls::tls_1_2, tls::tls_1_3}) {
        SCOPED_TRACE(tls_code.minor);
        EXPECT_EQ(tls::version_from_wire(tls_code, tls::transport_type::dtls), tls::unknown_version);
        EXPECT_EQ(tls::version_from_wire(tls_code, tls::transport_type::tls), tls_code);
    }
    // Sorting below the lowest DTLS version makes an unknown version fail a check against a
    // minimum.
    EXPECT_LT(tls::unknown_version, tls::dtls_1_0);
}

// The TLS SignatureScheme registry (RFC 8446 section 4.2.3, RFC 8734, the ML-DSA code points).
TEST(TlsIdentifiers, SignatureSchemes) {
    const struct {
        std::uint16_t code;
        const char* name;
        // Ends with the code in decimal: 0x0401 is 4 * 256 + 1 = 1025. The EdDSA and ML-DSA texts
        // have no space before the bracket.
        const char* text;
    } cases[] = {
        {0x0201, "rsa_pkcs1_sha1", "RSASSA-PKCS1-v1_5+SHA1 (513)"},
        {0x0203, "ecdsa_sha1", "ECDSA+SHA1 (515)"},
        {0x0401, "rsa_pkcs1_sha256", "RSASSA-PKCS1-v1_5+SHA256 (1025)"},
        {0x0403, "ecdsa_secp256r1_sha256", "ECDSA-secp256r1+SHA256 (1027)"},
        {0x0501, "rsa_pkcs1_sha384", "RSASSA-PKCS1-v1_5+SHA384 (1281)"},
        {0x0503, "ecdsa_secp384r1_sha384", "ECDSA-secp384r1+SHA384 (1283)"},
        {0x0601, "rsa_pkcs1_sha512", "RSASSA-PKCS1-v1_5+SHA512 (1537)"},
        {0x0603, "ecdsa_secp521r1_sha512", "ECDSA-secp521r1+SHA512 (1539)"},
        {0x0804, "rsa_pss_rsae_sha256", "RSASSA-PSS-RSAE+SHA256 (2052)"},
        {0x0805, "rsa_pss_rsae_sha384", "RSASSA-PSS-RSAE+SHA384 (2053)"},
        {0x0806, "rsa_pss_rsae_sha512", "RSASSA-PSS-RSAE+SHA512 (2054)"},
        {0x0807, "ed25519", "EdDSA25519(2055)"},
        {0x0808, "ed448", "EdDSA448(2056)"},
        {0x0809, "rsa_pss_pss_sha256", "RSASSA-PSS-PSS+SHA256 (2057)"},
        {0x080A, "rsa_pss_pss_sha384", "RSASSA-PSS-PSS+SHA384 (2058)"},
        {0x080B, "rsa_pss_pss_sha512", "RSASSA-PSS-PSS+SHA512 (2059)"},
        {0x081A, "ecdsa_brainpoolp256r1_sha256", "ECDSA-brainpoolp256r1+SHA256 (2074)"},
        {0x081B, "ecdsa_brainpoolp384r1_sha384", "ECDSA-brainpoolp384r1+SHA384 (2075)"},
        {0x081C, "ecdsa_brainpoolp512r1_sha512", "ECDSA-brainpoolp512r1+SHA512 (2076)"},
        {0x0904, "mldsa44", "ML-DSA-44(2308)"},
        {0x0905, "mldsa65", "ML-DSA-65(2309)"},
        {0x0906, "mldsa87", "ML-DSA-87(2310)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto scheme = static_cast<tls::signature_scheme>(c.code);
        EXPECT_EQ(text_of(tls::signature_scheme_name(scheme)), c.name);
        EXPECT_EQ(text_of(tls::signature_scheme_text(scheme).view()), c.text);
        krel::optional<tls::signature_scheme> found = tls::signature_scheme_from_name(c.name);
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, scheme);
        std::string upper = c.name;
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The upper-case spelling must lead to the same scheme, which shows that the search
        // ignores case.
        found = tls::signature_scheme_from_name(upper.c_str());
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, scheme);
    }
    // An unlisted code has the placeholder name "bug", but its text still shows the number: 0x1234
    // gives "(4660)".
    for (const std::uint16_t unknown : {0x1234, 0x0202, 0x0000, 0xFFFF, 0x0420}) {
        SCOPED_TRACE(unknown);
        const auto scheme = static_cast<tls::signature_scheme>(unknown);
        EXPECT_EQ(text_of(tls::signature_scheme_name(scheme)), "bug");
        EXPECT_EQ(text_of(tls::signature_scheme_text(scheme).view()), "(" + std::to_string(unknown) + ")");
    }
    // As with suites, the whole text has to match: a trailing space or an extra letter finds
    // nothing.
    for (const char* unknown : {"ecdsa_brainpoolP256r1tls13_sha256", "rsa_pkcs1_sha1 ", "", "ed25519x"}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(tls::signature_scheme_from_name(unknown));
    }
}

// The TLS Supported Groups registry (RFC 8422, RFC 7027, RFC 8734, the ML-KEM code points).
TEST(TlsIdentifiers, NamedGroups) {
    const struct {
        std::uint16_t code;
        const char* name;
        // curve::explicit_parameters marks a group that is not an elliptic curve.
        curve ec;
        // 0 for a group that is not ML-KEM, otherwise 1, 2 or 3 for the 512, 768 and 1024 sizes.
        std::int32_t mlkem;
    } cases[] = {
        {15, "secp160k1", curve::secp160k1, 0},
        {16, "secp160r1", curve::secp160r1, 0},
        {17, "secp160r2", curve::secp160r2, 0},
        {18, "secp192k1", curve::secp192k1, 0},
        {19, "secp192r1", curve::secp192r1, 0},
        {20, "secp224k1", curve::secp224k1, 0},
        {21, "secp224r1", curve::secp224r1, 0},
        {22, "secp256k1", curve::secp256k1, 0},
        {23, "secp256r1", curve::secp256r1, 0},
        {24, "secp384r1", curve::secp384r1, 0},
        {25, "secp521r1", curve::secp521r1, 0},
        {26, "brainpoolP256r1", curve::brainpoolP256r1, 0},
        {27, "brainpoolP384r1", curve::brainpoolP384r1, 0},
        {28, "brainpoolP512r1", curve::brainpoolP512r1, 0},
        {31, "brainpoolP256r1", curve::brainpoolP256r1, 0},
        {32, "brainpoolP384r1", curve::brainpoolP384r1, 0},
        {33, "brainpoolP512r1", curve::brainpoolP512r1, 0},
        {0x0200, "mlkem512", curve::explicit_parameters, 1},
        {0x0201, "mlkem768", curve::explicit_parameters, 2},
        {0x0202, "mlkem1024", curve::explicit_parameters, 3},
    };
    for (const auto& c : cases) {
        // Traced by code, because the brainpool names occur twice in the table and would not
        // identify the row.
        SCOPED_TRACE(c.code);
        const auto group = static_cast<tls::named_group>(c.code);
        EXPECT_EQ(text_of(tls::named_group_name(group)), c.name);
        EXPECT_EQ(tls::named_group_to_curve(group), c.ec);
        EXPECT_EQ(tls::named_group_to_mlkem(group), c.mlkem);
        // The two class tests must agree with the two conversions: a listed group has either a
        // curve or a nonzero ML-KEM number, not both.
        EXPECT_EQ(tls::is_elliptic_curve_group(group), c.ec != curve::explicit_parameters);
        EXPECT_EQ(tls::is_mlkem_group(group), c.mlkem != 0);
        // A name gives the TLS 1.2 code of a brainpool curve, whatever its case.
        std::string upper = c.name;
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const krel::optional<tls::named_group> found = tls::named_group_from_name(upper.c_str());
        ASSERT_TRUE(found);
        // Codes 31 to 33 share their names with 26 to 28, and the name leads to the lower code: 31
        // gives "brainpoolP256r1", which gives 26. Going from code to name and back therefore
        // changes these three codes and leaves the others alone.
        EXPECT_EQ(static_cast<int>(*found), c.code >= 31 && c.code <= 33 ? c.code - 5 : c.code);
    }
    // x25519, x448, ffdhe2048 and the codes between the ranges have no name here.
    for (const std::uint16_t unknown : {0, 14, 29, 30, 34, 256, 0x0203, 0x11EC, 0xFFFF}) {
        SCOPED_TRACE(unknown);
        const auto group = static_cast<tls::named_group>(unknown);
        EXPECT_EQ(text_of(tls::named_group_name(group)), "bug");
        EXPECT_EQ(tls::named_group_to_curve(group), curve::explicit_parameters);
        EXPECT_EQ(tls::named_group_to_mlkem(group), 0);
        EXPECT_FALSE(tls::is_elliptic_curve_group(group));
    }
    // Aliases are not accepted either: prime256v1 is another name for secp256r1.
    for (const char* unknown : {"x25519", "ffdhe2048", "secp256r1 ", "prime256v1", ""}) {
        SCOPED_TRACE(unknown);
        EXPECT_FALSE(tls::named_group_from_name(unknown));
    }
}

// The reverse of the group-to-curve conversion. It needs a version, because a brainpool curve has
// one code below TLS 1.3 and another from TLS 1.3 on.
TEST(TlsIdentifiers, CurvesToGroups) {
    const struct {
        curve ec;
        int below_1_3; // -1: none
        int from_1_3;
    } cases[] = {
        {curve::secp112r1, -1, -1},       {curve::secp128r2, -1, -1},
        {curve::secp160k1, 15, 15},       {curve::secp256r1, 23, 23},
        {curve::secp521r1, 25, 25},       {curve::brainpoolP160r1, -1, -1},
        {curve::brainpoolP224r1, -1, -1}, {curve::brainpoolP256r1, 26, 31},
        {curve::brainpoolP320r1, -1, -1}, {curve::brainpoolP384r1, 27, 32},
        {curve::brainpoolP512r1, 28, 33}, {curve::explicit_parameters, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.ec));
        // TLS 1.0 and 1.2 must give the same code; the change happens at TLS 1.3, where
        // brainpoolP256r1 goes from 26 to 31.
        const struct {
            tls::protocol_version version;
            int expected;
        } versions[] = {{tls::tls_1_2, c.below_1_3}, {tls::tls_1_0, c.below_1_3}, {tls::tls_1_3, c.from_1_3}};
        for (const auto& v : versions) {
            const krel::optional<tls::named_group> group = tls::curve_to_named_group(c.ec, v.version);
            if (v.expected < 0) {
                EXPECT_FALSE(group);
            } else {
                ASSERT_TRUE(group);
                EXPECT_EQ(static_cast<int>(*group), v.expected);
                // Both codes of a brainpool curve lead back to that curve, so this round trip
                // holds at each version tested.
                EXPECT_EQ(tls::named_group_to_curve(*group), c.ec);
            }
        }
    }
}

// The list is rewritten for the version range in place. ML-KEM groups go when the maximum is below
// TLS 1.3, and brainpool codes are replaced or doubled depending on the minimum.
TEST(TlsIdentifiers, AdaptGroupsToVersions) {
    const struct {
        std::vector<std::uint16_t> groups;
        tls::protocol_version min, max;
        // For {23, 26, 512} over TLS 1.2 to 1.3, 23 stays, 26 becomes 31 followed by 26, and 512
        // stays. With TLS 1.3 as the minimum, 26 is replaced by 31 alone. The new code takes the
        // old one's place, so the configured preference is kept, and codes it does not know, such
        // as 0x1D, pass through.
        std::vector<std::uint16_t> expected;
    } cases[] = {
        {{23, 26, 512}, tls::tls_1_2, tls::tls_1_2, {23, 26}},
        {{23, 26, 512}, tls::tls_1_2, tls::tls_1_3, {23, 31, 26, 512}},
        {{23, 26, 512}, tls::tls_1_3, tls::tls_1_3, {23, 31, 512}},
        {{512, 513, 514}, tls::tls_1_0, tls::tls_1_2, {}},
        {{28, 27, 26}, tls::tls_1_2, tls::tls_1_3, {33, 28, 32, 27, 31, 26}},
        {{28, 27, 26}, tls::tls_1_3, tls::tls_1_3, {33, 32, 31}},
        {{24, 0x1D, 0x100}, tls::tls_1_3, tls::tls_1_3, {24, 0x1D, 0x100}},
        {{}, tls::tls_1_2, tls::tls_1_3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.groups) + " " + std::to_string(c.max.minor));
        krel::array<tls::named_group> list;
        for (const std::uint16_t code : c.groups)
            list.push_back(static_cast<tls::named_group>(code));
        tls::adapt_groups_to_versions(list, c.min, c.max);
        EXPECT_EQ(codes_of(list), c.expected);
    }
}

// Asks whether a configured list leaves a group for TLS 1.3; a maximum below TLS 1.3 needs none,
// so even an empty list is fine there.
TEST(TlsIdentifiers, GroupsForTls13) {
    const struct {
        std::vector<std::uint16_t> groups;
        tls::protocol_version max;
        // 22 does not count for TLS 1.3 but 23 does. 28 counts because it can be turned into 33,
        // while 31 itself does not, so the question belongs before adapt_groups_to_versions, which
        // can leave just such codes.
        bool expected;
    } cases[] = {
        {{}, tls::tls_1_2, true},       {{}, tls::tls_1_3, false},     {{15, 22}, tls::tls_1_3, false},
        {{22, 23}, tls::tls_1_3, true}, {{28}, tls::tls_1_3, true},    {{31}, tls::tls_1_3, false},
        {{514}, tls::tls_1_3, true},    {{0x1D}, tls::tls_1_3, false}, {{21}, tls::tls_1_1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.groups));
        krel::array<tls::named_group> list;
        for (const std::uint16_t code : c.groups)
            list.push_back(static_cast<tls::named_group>(code));
        EXPECT_EQ(tls::has_groups_for_1_3(list.view(), c.max), c.expected);
    }
}

// TLS 1.3 suites are not configured directly but derived from the ECDHE suites with AES-GCM in the
// list; RSA and DHE suites with GCM do not count.
TEST(TlsIdentifiers, CipherSuitesForTls13) {
    const struct {
        std::vector<std::uint16_t> suites;
        tls::protocol_version min, max;
        // True as well when the maximum is below TLS 1.3, since nothing is then required, as the
        // last case with an empty list shows.
        bool has;
        // 0xC030 yields 0x1302 and 0xC02F yields 0x1301; 0xC02C would yield 0x1302 again and adds
        // nothing. The derived suites go in front in the order they were found, and the older ones
        // are dropped when the minimum is TLS 1.3.
        std::vector<std::uint16_t> completed;
    } cases[] = {
        {{0xC030, 0xC02F, 0xC02C},
         tls::tls_1_2,
         tls::tls_1_3,
         true,
         {0x1302, 0x1301, 0xC030, 0xC02F, 0xC02C}},
        {{0xC030, 0xC02F, 0xC02C}, tls::tls_1_3, tls::tls_1_3, true, {0x1302, 0x1301}},
        {{0xC030, 0xC02F, 0xC02C}, tls::tls_1_2, tls::tls_1_2, true, {0xC030, 0xC02F, 0xC02C}},
        {{0x009C}, tls::tls_1_3, tls::tls_1_3, false, {}},
        {{0x1301}, tls::tls_1_2, tls::tls_1_3, false, {0x1301}},
        {{0xC02B}, tls::tls_1_2, tls::tls_1_3, true, {0x1301, 0xC02B}},
        {{0xC02B, 0xC02F, 0xC013}, tls::tls_1_3, tls::tls_1_3, true, {0x1301}},
        {{0xC013, 0xC027, 0x009E}, tls::tls_1_2, tls::tls_1_3, false, {0xC013, 0xC027, 0x009E}},
        {{}, tls::tls_1_2, tls::tls_1_3, false, {}},
        {{}, tls::tls_1_2, tls::tls_1_2, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.suites) + " " + std::to_string(c.min.minor) + ".." +
                     std::to_string(c.max.minor));
        krel::array<tls::cipher_suite> list;
        for (const std::uint16_t code : c.suites)
            list.push_back(tls::cipher_suite::from_code(code));
        // Asked before the list is completed, because the answer depends on the ECDHE suites.
        // Completing for TLS 1.3 alone removes them, and a list of just 0x1301 gives false.
        EXPECT_EQ(tls::has_cipher_suites_for_1_3(list.view(), c.min, c.max), c.has);
        tls::add_cipher_suites_1_3(list, c.min, c.max);
        EXPECT_EQ(codes_of(list), c.completed);
    }
}

} // namespace
