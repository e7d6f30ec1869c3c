#include "krel_x509_certificate.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_hash_sha2.h"
#include "krel_pem.h"
#include "x509_certificate_test_support.h"
#include "x509_test_support.h"

namespace x509 = krel::public_key_cryptography::x509;
using namespace x509_test;

namespace {

bool decode(const std::string& der, x509::certificate& out) {
    record_fuzz_seed("x509_fuzz", fuzz_prefix(fuzz_seed::x509_certificate), der);
    krel::der::cursor content, rest;
    if (!krel::der::read_element(krel::der::tag::sequence, bytes(der), content, rest))
        return false;
    return out.parse_content(krel::der::tag::sequence, content);
}

std::string hex_upper(krel::array_const_ref<unsigned char> b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string iso(const krel::time::parts& t) {
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return text;
}

std::string cn_text(const x509::name& n) {
    const auto* value = n.find_first(x509::attribute_type::common_name);
    krel::string text;
    krel::der::cursor rest;
    if (!value || !x509::decode_directory_string(text, value->view(), rest))
        return "<none>";
    return std::string(text.view());
}

std::string sha256_hex(const std::string& der) {
    krel::hash::sha256::computer_optimized hash;
    hash.update(bytes(der));
    unsigned char digest[32];
    hash.finish(krel::array_ref<unsigned char>(digest, 32));
    return hex_upper(krel::array_const_ref<unsigned char>(digest, 32));
}

// openssl's "AB:CD:..." lines after a heading, as upper-case hex without colons.
std::string colon_hex_after(const std::string& text, const std::string& heading) {
    const std::size_t at = text.find(heading);
    if (at == std::string::npos)
        return "";
    std::istringstream lines(text.substr(at));
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    const std::size_t prefix = line.find("keyid:");
    if (prefix != std::string::npos)
        line = line.substr(prefix + 6);
    std::string out;
    for (char c : line)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

// Certificates made by openssl read back with the fields openssl reports for them.
TEST(X509Certificate, OpenSslCertificates) {
    const test_pki& pki = shared_test_pki();
    ASSERT_TRUE(pki.ok) << pki.error;

    for (const auto& [label, made] : pki.certificates) {
        SCOPED_TRACE(label);
        // Through our own PEM reader, as the store reads them.
        krel::public_key_cryptography::pem::binary_data blocks;
        krel::public_key_cryptography::pem::decode(
            blocks, krel::array_const_ref<char>(made.pem.data(), static_cast<std::int32_t>(made.pem.size())));
        ASSERT_EQ(blocks.entries.size(), 1);
        EXPECT_EQ(std::string(blocks.entries[0].label.view()), "CERTIFICATE");
        const std::string der(blocks.entries[0].data.view());
        ASSERT_EQ(der, made.der);

        x509::certificate cert;
        ASSERT_TRUE(decode(der, cert));
        const std::string report = made.report;
        // Serial: openssl prints the magnitude; a sign byte 00 in front of a high bit is ours to keep.
        std::string serial = hex_upper(cert.tbs.serial_number.view());
        if (serial.size() > 2 && serial.rfind("00", 0) == 0)
            serial = serial.substr(2);
        EXPECT_NE(report.find("serial=" + serial + "\n"), std::string::npos) << report;
        EXPECT_EQ(str(cert.tbs_blob.view()), made.tbs);
        EXPECT_NE(report.find("Fingerprint=" + made.fingerprint_colons), std::string::npos);
        EXPECT_EQ(sha256_hex(der), made.fingerprint);
        EXPECT_NE(report.find("notBefore=" + iso(cert.tbs.validity.not_before)), std::string::npos) << report;
        EXPECT_NE(report.find("notAfter=" + iso(cert.tbs.validity.not_after)), std::string::npos) << report;
        EXPECT_EQ(cert.tbs.version, made.version);
        EXPECT_EQ(cn_text(cert.tbs.subject), made.subject_cn);

        const auto& ext = cert.tbs.extensions;
        const std::string ski = colon_hex_after(report, "X509v3 Subject Key Identifier");
        const std::string aki = colon_hex_after(report, "X509v3 Authority Key Identifier");
        EXPECT_EQ(ext.subject_key_identifier.has_value(), !ski.empty());
        if (ext.subject_key_identifier) {
            EXPECT_EQ(hex_upper(ext.subject_key_identifier->key_identifier.view()), ski);
        }
        EXPECT_EQ(ext.authority_key_identifier.has_value(), !aki.empty());
        if (ext.authority_key_identifier) {
            EXPECT_EQ(hex_upper(ext.authority_key_identifier->key_identifier.view()), aki);
        }
        EXPECT_TRUE(ext.others.empty());

        // openssl reads the PEM block we write for it.
        {
            krel::string ours;
            krel::public_key_cryptography::pem::append_certificate(ours, bytes(der), "\n");
            krel_test::temp_folder pem_folder;
            ASSERT_TRUE(krel_test::write_file(pem_folder.path("ours.pem"), std::string(ours.view())));
            const auto read = krel_test::run_command("openssl x509 -in " + pem_folder.path("ours.pem") +
                                                     " -noout -fingerprint -sha256 2>&1");
            EXPECT_EQ(read.status, 0) << read.output;
            EXPECT_NE(read.output.find("Fingerprint=" + made.fingerprint_colons), std::string::npos)
                << read.output;
        }

        // The whole certificate writes back byte for byte.
        krel::array<unsigned char> written;
        cert.encode(written);
        EXPECT_EQ(str(written.view()), der);

        // The TBS written afresh reads back to the same fields, and openssl reads the certificate made
        // of it (the signature no longer fits, which openssl does not check here).
        krel::array<unsigned char> tbs;
        const std::int32_t start = krel::der::begin_element(tbs, krel::der::tag::sequence);
        cert.tbs.encode_content(tbs);
        krel::der::finish_length(tbs, start);
        x509::tbs_certificate again;
        krel::der::cursor tbs_content, rest;
        ASSERT_TRUE(krel::der::read_element(krel::der::tag::sequence, tbs.view(), tbs_content, rest));
        ASSERT_TRUE(x509::decode_tbs_certificate(again, tbs_content));
        EXPECT_EQ(again.serial_number.view(), cert.tbs.serial_number.view());
        EXPECT_TRUE(again.issuer == cert.tbs.issuer);
        EXPECT_TRUE(again.subject == cert.tbs.subject);
        EXPECT_EQ(again.validity.not_before, cert.tbs.validity.not_before);
        EXPECT_EQ(again.validity.not_after, cert.tbs.validity.not_after);
        EXPECT_TRUE(again.subject_public_key_info.algorithm == cert.tbs.subject_public_key_info.algorithm);
        EXPECT_EQ(again.subject_public_key_info.public_key.bytes.view(),
                  cert.tbs.subject_public_key_info.public_key.bytes.view());
        krel::array<unsigned char> ext_before, ext_after;
        cert.tbs.extensions.encode(ext_before);
        again.extensions.encode(ext_after);
        EXPECT_EQ(ext_before.view(), ext_after.view());

        x509::certificate rebuilt;
        rebuilt.tbs_blob = krel::sensitive_pod_buffer<unsigned char>(tbs.view());
        rebuilt.signature_algorithm = cert.signature_algorithm;
        rebuilt.signature.padding_bits = cert.signature.padding_bits;
        rebuilt.signature.bytes = cert.signature.bytes;
        krel::array<unsigned char> rebuilt_der;
        rebuilt.encode(rebuilt_der);
        krel_test::temp_folder folder;
        ASSERT_TRUE(krel_test::write_file(folder.path("rebuilt.der"), str(rebuilt_der.view())));
        const auto parsed = krel_test::run_command(
            "openssl x509 -inform DER -in " + folder.path("rebuilt.der") + " -noout -serial -subject 2>&1");
        EXPECT_EQ(parsed.status, 0) << parsed.output;
        EXPECT_NE(parsed.output.find("serial=" + serial + "\n"), std::string::npos) << parsed.output;
    }

    // The details openssl's extension texts hold.
    x509::certificate root, inter, leaf;
    ASSERT_TRUE(decode(pki.certificates.at("root").der, root));
    ASSERT_TRUE(decode(pki.certificates.at("intermediate").der, inter));
    ASSERT_TRUE(decode(pki.certificates.at("leaf").der, leaf));
    EXPECT_TRUE(root.tbs.issuer == root.tbs.subject);
    EXPECT_TRUE(inter.tbs.issuer == root.tbs.subject);
    EXPECT_TRUE(leaf.tbs.issuer == inter.tbs.subject);
    EXPECT_FALSE(leaf.tbs.issuer == root.tbs.subject);
    ASSERT_TRUE(inter.tbs.extensions.basic_constraints);
    EXPECT_TRUE(inter.tbs.extensions.basic_constraints->ca);
    EXPECT_TRUE(inter.tbs.extensions.basic_constraints->critical);
    EXPECT_EQ(inter.tbs.extensions.basic_constraints->path_length, 0);
    ASSERT_TRUE(root.tbs.extensions.key_usage);
    EXPECT_EQ(root.tbs.extensions.key_usage->bits,
              x509::key_usage::key_cert_sign | x509::key_usage::crl_sign);
    ASSERT_TRUE(leaf.tbs.extensions.extended_key_usage);
    EXPECT_TRUE(leaf.tbs.extensions.extended_key_usage->contains(x509::key_purpose::server_auth));
    EXPECT_TRUE(leaf.tbs.extensions.extended_key_usage->contains(x509::key_purpose::client_auth));
    ASSERT_TRUE(leaf.tbs.extensions.subject_alt_name);
    const auto& names = leaf.tbs.extensions.subject_alt_name->names;
    ASSERT_EQ(names.size(), 3);
    krel::string dns;
    EXPECT_TRUE(names[0].dns_name(dns));
    EXPECT_EQ(std::string(dns.view()), "a.example.com");
    std::uint32_t v4 = 0;
    EXPECT_TRUE(names[1].ipv4(v4));
    EXPECT_EQ(v4, 0x7F000001u);
    krel::network::ipv6_address v6{};
    EXPECT_TRUE(names[2].ipv6(v6));
    EXPECT_EQ(v6[7], 1);
    // "keyid,issuer": the key identifier and the issuing certificate's own serial number.
    ASSERT_TRUE(leaf.tbs.extensions.authority_key_identifier);
    EXPECT_EQ(leaf.tbs.extensions.authority_key_identifier->serial_number.view(),
              inter.tbs.serial_number.view());
    ASSERT_TRUE(inter.tbs.extensions.subject_key_identifier);
    EXPECT_EQ(leaf.tbs.extensions.authority_key_identifier->key_identifier.view(),
              inter.tbs.extensions.subject_key_identifier->key_identifier.view());
    EXPECT_EQ(inter.tbs.subject_public_key_info.algorithm.algorithm.view(),
              krel::array_const_ref<std::uint32_t>({1, 2, 840, 113549, 1, 1, 1}));
}

namespace {

// A hand-made certificate: the TBS fields as DER pieces.
struct tbs_parts {
    std::string version = tlv(0xA0, tlv(0x02, "\x02"));
    std::string serial = tlv(0x02, "\x01");
    std::string algorithm = seq(oid("\x2A\x86\x48\xCE\x3D\x04\x03\x02")); // ecdsa-with-SHA256
    std::string issuer = seq(set(attr(cn_oid, utf8("CA"))));
    std::string validity = seq(tlv(0x17, "240305070809Z") + tlv(0x18, "20491231235959Z"));
    std::string subject = seq(set(attr(cn_oid, utf8("leaf"))));
    std::string key = seq(seq(oid("\x2A\x86\x48\xCE\x3D\x02\x01") + oid("\x2A\x86\x48\xCE\x3D\x03\x01\x07")) +
                          tlv(0x03, std::string("\x00\x04\x01\x02", 4)));
    std::string tail;
    std::string signature = tlv(0x03, std::string("\x00\xAB", 2));
    std::string after_signature;

    std::string tbs() const {
        return seq(version + serial + algorithm + issuer + validity + subject + key + tail);
    }
    std::string der() const { return seq(tbs() + algorithm + signature + after_signature); }
};

std::string b(const char* text, std::size_t n) {
    return std::string(text, n);
}

const std::string bc_extension = seq(oid("\x55\x1D\x13") + tlv(0x04, seq("")));

} // namespace

TEST(X509Certificate, DecodingRules) {
    struct change {
        const char* name;
        void (*apply)(tbs_parts&);
        bool ok;
    };
    const change cases[] = {
        {"as made", [](tbs_parts&) {}, true},
        {"v1 with stray elements after the key",
         [](tbs_parts& p) {
             p.version.clear();
             p.tail = tlv(0x81, b("\x00\x01", 2)) + tlv(0xA3, seq(bc_extension));
         },
         false},
        {"v1 ending after the key",
         [](tbs_parts& p) {
             p.version.clear();
             p.tail.clear();
         },
         true},
        {"v3 ending after the key", [](tbs_parts& p) { p.tail.clear(); }, true},
        {"v3 with [4] after the key", [](tbs_parts& p) { p.tail = tlv(0xA4, "xyz"); }, false},
        {"v3 with [4] after the extensions",
         [](tbs_parts& p) { p.tail = tlv(0xA3, seq(bc_extension)) + tlv(0xA4, "xyz"); }, false},
        {"v3 with extensions", [](tbs_parts& p) { p.tail = tlv(0xA3, seq(bc_extension)); }, true},
        {"v2 with unique identifiers",
         [](tbs_parts& p) {
             p.version = tlv(0xA0, tlv(0x02, "\x01"));
             p.tail = tlv(0x81, b("\x00\x01", 2)) + tlv(0x82, b("\x03\xF8", 2));
         },
         true},
        {"version followed by another element inside [0]",
         [](tbs_parts& p) { p.version = tlv(0xA0, tlv(0x02, "\x02") + tlv(0x02, "\x02")); }, false},
        {"version 3", [](tbs_parts& p) { p.version = tlv(0xA0, tlv(0x02, "\x03")); }, false},
        {"negative version", [](tbs_parts& p) { p.version = tlv(0xA0, tlv(0x02, "\xFF")); }, false},
        {"extra byte after the signature", [](tbs_parts& p) { p.after_signature = b("\x00", 1); }, false},
        {"signature 00 alone", [](tbs_parts& p) { p.signature = tlv(0x03, b("\x00", 1)); }, false},
        {"signature with eight unused bits", [](tbs_parts& p) { p.signature = tlv(0x03, b("\x08\xFF", 2)); },
         false},
        {"constructed signature", [](tbs_parts& p) { p.signature = tlv(0x23, tlv(0x03, b("\x00\xFF", 2))); },
         false},
        {"signature missing", [](tbs_parts& p) { p.signature.clear(); }, false},
        {"empty serial", [](tbs_parts& p) { p.serial = tlv(0x02, ""); }, false},
        {"serial 0", [](tbs_parts& p) { p.serial = tlv(0x02, b("\x00", 1)); }, true},
        {"serial with the top bit set, kept positive",
         [](tbs_parts& p) { p.serial = tlv(0x02, b("\x00\x80", 2)); }, true},
        {"negative serial", [](tbs_parts& p) { p.serial = tlv(0x02, b("\xFF\x7F", 2)); }, true},
        {"serial with a needless 00", [](tbs_parts& p) { p.serial = tlv(0x02, b("\x00\x01", 2)); }, false},
        {"serial with a needless FF", [](tbs_parts& p) { p.serial = tlv(0x02, b("\xFF\x80", 2)); }, false},
        {"signature with zero unused bits", [](tbs_parts& p) { p.signature = tlv(0x03, b("\x04\xA0", 2)); },
         true},
        {"signature with a set unused bit", [](tbs_parts& p) { p.signature = tlv(0x03, b("\x04\xA8", 2)); },
         false},
        {"unique identifier with a set unused bit",
         [](tbs_parts& p) {
             p.version = tlv(0xA0, tlv(0x02, "\x01"));
             p.tail = tlv(0x81, b("\x01\x01", 2));
         },
         false},
        {"issuer UTF8String overlong",
         [](tbs_parts& p) { p.issuer = seq(set(attr(cn_oid, utf8("\xC0\x80")))); }, false},
        {"issuer UTF8String surrogate",
         [](tbs_parts& p) { p.issuer = seq(set(attr(cn_oid, utf8("\xED\xA0\x80")))); }, false},
        {"subject UTF8String past U+10FFFF",
         [](tbs_parts& p) { p.subject = seq(set(attr(cn_oid, utf8("\xF4\x90\x80\x80")))); }, false},
        {"subject UTF8String cut off",
         [](tbs_parts& p) { p.subject = seq(set(attr(cn_oid, utf8("ab\xE2\x82")))); }, false},
        {"subject UTF8String of four-byte UTF-8",
         [](tbs_parts& p) { p.subject = seq(set(attr(cn_oid, utf8("\xF0\x9F\x93\x9E")))); }, true},
        {"critical FF",
         [](tbs_parts& p) {
             p.tail = tlv(0xA3, seq(seq(oid("\x55\x1D\x13") + tlv(0x01, "\xFF") + tlv(0x04, seq("")))));
         },
         true},
        {"critical written as explicit FALSE",
         [](tbs_parts& p) {
             p.tail = tlv(0xA3, seq(seq(oid("\x55\x1D\x13") + tlv(0x01, b("\x00", 1)) + tlv(0x04, seq("")))));
         },
         true},
        {"critical 01",
         [](tbs_parts& p) {
             p.tail = tlv(0xA3, seq(seq(oid("\x55\x1D\x13") + tlv(0x01, "\x01") + tlv(0x04, seq("")))));
         },
         false},
        {"critical of two bytes",
         [](tbs_parts& p) {
             p.tail = tlv(0xA3, seq(seq(oid("\x55\x1D\x13") + tlv(0x01, "\xFF\xFF") + tlv(0x04, seq("")))));
         },
         false},
        {"repeated basic constraints",
         [](tbs_parts& p) { p.tail = tlv(0xA3, seq(bc_extension + bc_extension)); }, false},
        {"repeated unknown extension",
         [](tbs_parts& p) {
             const std::string unknown =
                 seq(oid("\x2B\x06\x01\x04\x01\x83\xB2\x03\x01") + tlv(0x04, tlv(0x05, "")));
             p.tail = tlv(0xA3, seq(unknown + bc_extension + unknown));
         },
         false},
        {"empty Extensions", [](tbs_parts& p) { p.tail = tlv(0xA3, seq("")); }, false},
        {"[3] with a stray element after the list",
         [](tbs_parts& p) { p.tail = tlv(0xA3, seq(bc_extension) + tlv(0x05, "")); }, false},
        {"[3] holding no SEQUENCE", [](tbs_parts& p) { p.tail = tlv(0xA3, tlv(0x31, bc_extension)); }, false},
        {"malformed unique identifier", [](tbs_parts& p) { p.tail = tlv(0x81, b("\x00", 1)); }, false},
        {"UTCTime of 15 octets",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "20240305070809Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"GeneralizedTime with a fraction",
         [](tbs_parts& p) { p.validity = seq(tlv(0x18, "20240305070809.5Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"GeneralizedTime with an offset",
         [](tbs_parts& p) {
             p.validity = seq(tlv(0x18, "20240305070809+0100") + tlv(0x17, "240305070809Z"));
         },
         false},
        {"UTCTime without Z",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "2403050708091") + tlv(0x17, "240305070809Z")); },
         false},
        {"UTCTime with a non-digit",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "24030507080xZ") + tlv(0x17, "240305070809Z")); },
         false},
        {"month 13",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "241305070809Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"30 February",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "240230070809Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"hour 24",
         [](tbs_parts& p) { p.validity = seq(tlv(0x17, "240305240000Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"three times",
         [](tbs_parts& p) {
             p.validity =
                 seq(tlv(0x17, "240305070809Z") + tlv(0x17, "240305070809Z") + tlv(0x17, "240305070809Z"));
         },
         false},
        {"one time", [](tbs_parts& p) { p.validity = seq(tlv(0x17, "240305070809Z")); }, false},
        {"time of another type",
         [](tbs_parts& p) { p.validity = seq(tlv(0x13, "240305070809Z") + tlv(0x17, "240305070809Z")); },
         false},
        {"two parameters in the algorithm",
         [](tbs_parts& p) {
             p.algorithm = seq(oid("\x2A\x86\x48\xCE\x3D\x04\x03\x02") + tlv(0x05, "") + tlv(0x05, ""));
         },
         false},
        {"key followed by a stray element",
         [](tbs_parts& p) {
             p.key =
                 seq(seq(oid("\x2A\x86\x48\xCE\x3D\x02\x01")) + tlv(0x03, b("\x00\x04", 2)) + tlv(0x05, ""));
         },
         false},
        {"issuer with an empty SET", [](tbs_parts& p) { p.issuer = seq(set("")); }, false},
        {"long-form length below 128", [](tbs_parts& p) { p.serial = b("\x02\x81\x01\x01", 4); }, false},
    };
    for (const change& c : cases) {
        SCOPED_TRACE(c.name);
        tbs_parts parts;
        parts.tail = tlv(0xA3, seq(bc_extension)); // the default: one extension
        c.apply(parts);
        x509::certificate cert;
        cert.tbs.serial_number = krel::sensitive_pod_buffer<unsigned char>(bytes("kept"));
        const bool ok = decode(parts.der(), cert);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            EXPECT_EQ(str(cert.tbs.serial_number.view()), "kept");
            EXPECT_TRUE(cert.tbs_blob.empty());
            continue;
        }
        EXPECT_EQ(str(cert.tbs_blob.view()), parts.tbs());
    }
}

TEST(X509Certificate, DecodedFields) {
    tbs_parts parts;
    parts.version.clear();
    parts.serial = tlv(0x02, b("\x00\x80", 2));
    parts.validity = seq(tlv(0x17, "490101000000Z") + tlv(0x17, "500101000000Z"));
    parts.tail.clear();
    parts.signature = tlv(0x03, b("\x00\xFF", 2));
    x509::certificate cert;
    ASSERT_TRUE(decode(parts.der(), cert));
    EXPECT_EQ(cert.tbs.version, 0);
    EXPECT_EQ(str(cert.tbs.serial_number.view()), b("\x00\x80", 2));
    EXPECT_EQ(cert.tbs.validity.not_before.year, 2049);
    EXPECT_EQ(cert.tbs.validity.not_after.year, 1950);
    // A v1 certificate has no unique identifiers or extensions (one that carries them is refused).
    EXPECT_TRUE(cert.tbs.issuer_unique_identifier.bytes.empty());
    EXPECT_TRUE(cert.tbs.extensions.empty());
    EXPECT_EQ(cert.signature.padding_bits, 0);
    EXPECT_EQ(str(cert.signature.bytes.view()), "\xFF");
    EXPECT_EQ(cn_text(cert.tbs.issuer), "CA");

    parts = tbs_parts();
    parts.version = tlv(0xA0, tlv(0x02, "\x01"));
    parts.tail = tlv(0x81, b("\x00\x01", 2)) + tlv(0x82, b("\x03\xF8", 2));
    ASSERT_TRUE(decode(parts.der(), cert));
    EXPECT_EQ(cert.tbs.version, 1);
    EXPECT_EQ(str(cert.tbs.issuer_unique_identifier.bytes.view()), "\x01");
    EXPECT_EQ(cert.tbs.subject_unique_identifier.padding_bits, 3);
    EXPECT_EQ(str(cert.tbs.subject_unique_identifier.bytes.view()), "\xF8");
    EXPECT_TRUE(cert.tbs.extensions.empty()); // v2 has no extensions
    parts.tail += tlv(0xA3, seq(bc_extension));
    EXPECT_FALSE(decode(parts.der(), cert)) << "extensions in a v2 certificate";

    parts = tbs_parts();
    parts.tail.clear();
    ASSERT_TRUE(decode(parts.der(), cert));
    EXPECT_EQ(cert.tbs.version, 2);
    EXPECT_TRUE(cert.tbs.extensions.empty());
    EXPECT_EQ(cert.tbs.validity.not_before, (krel::time::parts{2024, 3, 5, 7, 8, 9, 0}));
    EXPECT_EQ(cert.tbs.validity.not_after, (krel::time::parts{2049, 12, 31, 23, 59, 59, 0}));
}

TEST(X509Certificate, Encoding) {
    x509::tbs_certificate tbs;
    tbs.serial_number = krel::sensitive_pod_buffer<unsigned char>(bytes(b("\x00\x00\x80", 3)));
    tbs.validity.not_before = krel::time::parts{2024, 3, 5, 7, 8, 9, 123};
    tbs.validity.not_after = krel::time::parts{1999, 12, 31, 23, 59, 59, 0};
    krel::array<unsigned char> out;
    tbs.encode_content(out);
    const std::string written = str(out.view());
    // Version 0 still written; the serial in minimal form; times always GeneralizedTime; no [3].
    EXPECT_EQ(written.substr(0, 5), b("\xA0\x03\x02\x01\x00", 5));
    EXPECT_EQ(written.substr(5, 4), b("\x02\x02\x00\x80", 4));
    EXPECT_NE(written.find(tlv(0x18, "20240305070809Z") + tlv(0x18, "19991231235959Z")), std::string::npos);
    EXPECT_EQ(written.find('\xA3'), std::string::npos);

    out.clear();
    tbs.serial_number = krel::sensitive_pod_buffer<unsigned char>(bytes("\x7F"));
    tbs.version = 2;
    tbs.extensions.basic_constraints.emplace();
    tbs.encode_content(out);
    EXPECT_EQ(str(out.view()).substr(0, 8), b("\xA0\x03\x02\x01\x02\x02\x01\x7F", 8));
    const std::string extensions = tlv(0xA3, seq(seq(oid("\x55\x1D\x13") + tlv(0x04, seq("")))));
    EXPECT_NE(str(out.view()).find(extensions), std::string::npos);
}

TEST(X509Certificate, TwoDigits) {
    const struct {
        const char* text;
        std::int32_t position;
        bool ok;
        std::uint16_t value;
    } cases[] = {
        {"07", 0, true, 7},  {"x99", 1, true, 99}, {"9", 0, false, 0},
        {"9a", 0, false, 0}, {"12", 1, false, 0},  {"12", -1, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint16_t value = 0;
        std::int32_t position = c.position;
        EXPECT_EQ(krel::parse_two_digits(value, c.text, position), c.ok);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(position, c.ok ? c.position + 2 : c.position);
    }
    std::uint16_t year = 0;
    std::int32_t position = 0;
    EXPECT_TRUE(krel::parse_four_digits(year, "2049", position));
    EXPECT_EQ(year, 2049);
    EXPECT_EQ(position, 4);
    position = 0;
    EXPECT_FALSE(krel::parse_four_digits(year, "204x", position));
    EXPECT_EQ(position, 0);
}
