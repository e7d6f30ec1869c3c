#include "krel_net_tls_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace net = krel::network;
namespace tls = krel::protocol::tls;

std::string text_of(const krel::stable_array<char>& s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

std::vector<std::uint16_t> suite_codes(const tls::client2::options& o) {
    std::vector<std::uint16_t> out;
    for (tls::cipher_suite s : o.cipher_suites)
        out.push_back(s.code());
    return out;
}

std::vector<std::uint16_t> group_codes(const tls::client2::options& o) {
    std::vector<std::uint16_t> out;
    for (tls::named_group g : o.groups)
        out.push_back(static_cast<std::uint16_t>(g));
    return out;
}

std::vector<std::uint16_t> scheme_codes(const tls::client2::options& o) {
    std::vector<std::uint16_t> out;
    for (tls::signature_scheme s : o.signature_schemes)
        out.push_back(static_cast<std::uint16_t>(s));
    return out;
}

// Switches on exactly the named entries of a list.
void enable_only(krel::array<net::tls_options::entry>& list, const std::vector<std::string>& names) {
    for (auto& e : list) {
        e.enabled = false;
        for (const std::string& n : names)
            if (text_of(e.name) == n)
                e.enabled = true;
    }
}

TEST(TlsOptions, DefaultsStartAtTls12With2048BitKeys) {
    const net::tls_options o;
    EXPECT_EQ(o.min_version, tls::tls_1_2);
    EXPECT_EQ(o.default_min_version, tls::tls_1_2);
    EXPECT_EQ(o.max_version, tls::tls_1_3);
    EXPECT_EQ(o.min_rsa_modulus_bits, 2048);
    EXPECT_EQ(o.min_dh_modulus_bits, 2048);
    EXPECT_EQ(o.default_min_rsa_modulus_bits, 2048);
    EXPECT_EQ(o.dh_modulus_prime_test_iterations, 0);
    ASSERT_EQ(o.cipher_suites.size(), 32);
    ASSERT_EQ(o.groups.size(), 17);
    ASSERT_EQ(o.signature_schemes.size(), 17);
    EXPECT_EQ(text_of(o.cipher_suites[0].name), "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
    EXPECT_EQ(text_of(o.cipher_suites[31].name), "TLS_RSA_WITH_RC4_128_MD5");
    EXPECT_FALSE(o.cipher_suites[31].enabled);
    EXPECT_EQ(text_of(o.groups[0].name), "brainpoolP384r1");
    EXPECT_EQ(text_of(o.groups[7].name), "mlkem768");
    EXPECT_EQ(text_of(o.signature_schemes[3].name), "mldsa65");
    for (const auto* list : {&o.cipher_suites, &o.groups, &o.signature_schemes})
        for (const auto& e : *list) {
            SCOPED_TRACE(text_of(e.name));
            EXPECT_EQ(e.enabled, e.default_enabled);
            EXPECT_NE(text_of(e.name), "bug");
            EXPECT_FALSE(e.name.empty());
        }
}

TEST(TlsOptions, DefaultRecordConvertsToTheEnabledCodesInOrder) {
    const tls::client2::options e = net::tls_options().to_client_options();
    const std::vector<std::uint16_t> suites = {
        0xC02C, 0xC030, 0x009F, 0xC02B, 0xC02F, 0x009E, 0x009D, 0x009C, 0xC024, 0xC028, 0x006B, 0xC023,
        0xC027, 0x0067, 0x003D, 0x003C, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013, 0x0033, 0x0035, 0x002F};
    EXPECT_EQ(suite_codes(e), suites);
    EXPECT_EQ(group_codes(e), (std::vector<std::uint16_t>{27, 28, 26, 24, 25, 23}));
    EXPECT_EQ(scheme_codes(e), (std::vector<std::uint16_t>{0x081B, 0x0503, 0x0805, 0x081C, 0x0603, 0x0806,
                                                           0x081A, 0x0403, 0x0804, 0x0501, 0x0601, 0x0401,
                                                           0x0203, 0x0201}));
    EXPECT_EQ(e.min_version, tls::tls_1_2);
    EXPECT_EQ(e.max_version, tls::tls_1_3);
    EXPECT_EQ(e.min_rsa_bits, 2048u);
    EXPECT_EQ(e.min_dh_bits, 2048u);
    EXPECT_EQ(e.key_usage_limit, 0x1000000u);
    EXPECT_EQ(e.max_fragment_size, 1200u);
    EXPECT_FALSE(e.tolerate_missing_close_notify);
    EXPECT_TRUE(e.server_names.empty());
}

TEST(TlsOptions, ConversionKeepsCurvesAndEcdheSuitesConsistent) {
    struct {
        const char* what;
        std::vector<std::string> suites;
        std::vector<std::string> groups;
        std::vector<std::uint16_t> expect_suites;
        std::vector<std::uint16_t> expect_groups;
    } cases[] = {
        {"RSA key exchange only: the curves go, enabled ML-KEM stays",
         {"TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256"},
         {"secp256r1", "mlkem768", "secp384r1"},
         {0x009C, 0x009E},
         {513}},
        {"ML-KEM groups only: the ECDHE suites go",
         {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
         {"mlkem768"},
         {0x009C},
         {513}},
        {"ECDHE with a curve is kept as it is",
         {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
         {"secp256r1"},
         {0xC02F, 0x009C},
         {23}},
        {"misspelt names are dropped silently, letter case is free",
         {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA265", "tls_rsa_with_aes_128_gcm_sha256"},
         {"secp256r2", "SECP256R1"},
         {0x009C},
         {}},
        {"nothing enabled gives empty lists", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        net::tls_options o;
        enable_only(o.cipher_suites, {});
        enable_only(o.groups, {});
        // Entries with names the defaults lack are appended as a settings layer would.
        for (const std::string& n : c.suites) {
            net::tls_options::entry e;
            e.name = krel::stable_array<char>(std::string_view(n));
            e.enabled = true;
            o.cipher_suites.push_back(std::move(e));
        }
        for (const std::string& n : c.groups) {
            net::tls_options::entry e;
            e.name = krel::stable_array<char>(std::string_view(n));
            e.enabled = true;
            o.groups.push_back(std::move(e));
        }
        const tls::client2::options e = o.to_client_options();
        EXPECT_EQ(suite_codes(e), c.expect_suites);
        EXPECT_EQ(group_codes(e), c.expect_groups);
    }
}

TEST(TlsOptions, ConversionTakesTheCurrentValuesNotTheDefaults) {
    net::tls_options o;
    o.min_version = tls::tls_1_0;
    o.min_rsa_modulus_bits = 1024;
    o.min_dh_modulus_bits = -5;
    o.dh_modulus_prime_test_iterations = 12;
    enable_only(o.cipher_suites, {"TLS_RSA_WITH_RC4_128_SHA", "TLS_RSA_WITH_3DES_EDE_CBC_SHA"});
    const tls::client2::options e = o.to_client_options();
    EXPECT_EQ(e.min_version, tls::tls_1_0);
    EXPECT_EQ(e.min_rsa_bits, 1024u);
    EXPECT_EQ(e.min_dh_bits, 0u);
    EXPECT_EQ(e.dh_prime_test_iterations, 12u);
    // RC4 is never offered whatever a setting says; 3DES may be when asked for.
    EXPECT_EQ(suite_codes(e), (std::vector<std::uint16_t>{0x000A}));
    EXPECT_EQ(group_codes(e).size(), 0u);
    // The lists do not follow the versions.
    EXPECT_EQ(scheme_codes(e).size(), 14u);
}

std::string attribute(const krel::xml::tree& node, const char* name) {
    const krel::xml::attribute* a = node.attributes.find(krel::array_const_ref<char>(name));
    return a ? text_of(a->value) : std::string("<missing>");
}

const krel::xml::tree* child(const krel::xml::tree& node, const char* name) {
    const std::int32_t i = node.find_node_index(krel::array_const_ref<char>(name));
    return i < 0 ? nullptr : &node.nodes[i];
}

TEST(TlsOptions, WriteToFillsTheChosenValues) {
    net::tls_options o;
    o.min_version = tls::tls_1_2;
    o.max_version = tls::tls_1_3;
    o.min_rsa_modulus_bits = 3072;
    enable_only(o.cipher_suites, {});
    enable_only(o.groups, {"secp256r1", "mlkem768"});
    enable_only(o.signature_schemes, {"rsa_pss_rsae_sha256", "ecdsa_secp256r1_sha256"});
    net::tls_options::entry x25519;
    x25519.name = "x25519";
    x25519.enabled = true;
    o.groups.insert(0, std::move(x25519));

    krel::xml::tree node("TlsOptions");
    node.attributes.set("MinVersion", "0.9");
    EXPECT_EQ(&o.write_to(node), &node);
    EXPECT_EQ(attribute(node, "MinVersion"), "1.2");
    EXPECT_EQ(attribute(node, "MaxVersion"), "1.3");
    EXPECT_EQ(attribute(node, "MinRsaModulusSizeInBits"), "3072");
    EXPECT_EQ(attribute(node, "MinDhModulusSizeInBits"), "2048");
    EXPECT_EQ(node.attributes.size(), 4);
    ASSERT_NE(child(node, "CipherSuites"), nullptr);
    EXPECT_EQ(text_of(child(node, "CipherSuites")->data), "");
    EXPECT_EQ(text_of(child(node, "Groups")->data), "\nx25519\nsecp256r1\nmlkem768");
    ASSERT_NE(child(node, "EllipticCurves"), nullptr);
    EXPECT_EQ(text_of(child(node, "EllipticCurves")->data), "\nsecp256r1");
    EXPECT_EQ(attribute(*child(node, "EllipticCurves"), "Note"),
              "This element is deprecated in favor of the Groups element.");
    // List order, not the order of asking.
    EXPECT_EQ(text_of(child(node, "SignatureSchemes")->data), "\necdsa_secp256r1_sha256\nrsa_pss_rsae_sha256");

    // A second write replaces, never duplicates; without curves the old curve element stays untouched.
    enable_only(o.groups, {"x25519"});
    o.write_to(node);
    EXPECT_EQ(node.nodes.size(), 4);
    EXPECT_EQ(text_of(child(node, "Groups")->data), "\nx25519");
    EXPECT_EQ(text_of(child(node, "EllipticCurves")->data), "\nsecp256r1");
}

TEST(TlsOptions, WriteToWithoutCurvesMakesNoCurveElement) {
    net::tls_options o;
    enable_only(o.groups, {"mlkem768"});
    krel::xml::tree node("TlsOptions");
    o.write_to(node);
    EXPECT_EQ(child(node, "EllipticCurves"), nullptr);
    EXPECT_EQ(text_of(child(node, "Groups")->data), "\nmlkem768");
    EXPECT_EQ(text_of(child(node, "CipherSuites")->data).substr(0, 41), "\nTLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384\n");
}

} // namespace
