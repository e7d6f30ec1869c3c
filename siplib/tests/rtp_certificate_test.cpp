// The self-signed DTLS certificate: what openssl reads in it for both key kinds (fields, extensions,
// its own signature, the key matching the certificate, the SHA-256 fingerprint), what our own X.509
// reader and the TLS layer's certificate loader make of the same sections, the builders' failures,
// and the certificate a session makes from its settings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "../../krel/tests/command_test_support.h"
#include "Rtp_SelfSignedCertificate.h"
#include "Rtp_Settings.h"
#include "krel_asn1_der.h"
#include "krel_base64.h"
#include "krel_ecc_domain_parameters.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_rsa_key.h"
#include "krel_time.h"
#include "krel_x509_certificate.h"

namespace Rtp {
namespace {

namespace x509 = krel::public_key_cryptography::x509;
namespace tls = krel::protocol::tls;
using Private::CertificateSubject;
using Sections = Settings::CertificateSections;
using Dtls = Settings::Srtp::Dtls;

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

krel::array_const_ref<unsigned char> bytes(const krel::string& t) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(t.data()), t.size());
}

// RFC 7468 text of one section: Base64 in lines of 64 characters between the BEGIN and END lines.
std::string pem(const Sections::entry& section) {
    krel::string b64;
    krel::base64::append_encoded(b64, bytes(section.data));
    const std::string body = s(b64.view());
    std::string out = "-----BEGIN " + s(section.label.view()) + "-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64)
        out += body.substr(i, 64) + "\n";
    return out + "-----END " + s(section.label.view()) + "-----\n";
}

bool decode(const Sections::entry& section, x509::certificate& out) {
    krel::der::cursor content, rest;
    return krel::der::read_element(krel::der::tag::sequence, bytes(section.data), content, rest) && rest.empty() &&
           out.parse_content(krel::der::tag::sequence, content);
}

const krel::time::parts notBefore{2031, 5, 6, 7, 8, 9, 0};
const krel::time::parts notAfter{2031, 5, 13, 7, 8, 9, 0};

const CertificateSubject fullSubject{krel::string_ref("Tarvento SRTP+DTLS"), krel::string_ref("Tarvento"),
                                     krel::string_ref("Basel")};

// What openssl says about the sections of one build.
struct OpenSslView {
    std::string text;        // x509 -text
    std::string verify;      // verify -CAfile itself, inside the validity
    std::string fingerprint; // the hexadecimal after "Fingerprint="
    bool keyMatches = false; // the private key's public half is the certificate's
    std::string error;
};

OpenSslView askOpenSsl(const Sections& sections) {
    OpenSslView view;
    krel_test::temp_folder folder;
    if (!folder.valid() || sections.entries.size() != 2 ||
        !krel_test::write_file(folder.path("c.pem"), pem(sections.entries[0])) ||
        !krel_test::write_file(folder.path("k.pem"), pem(sections.entries[1]))) {
        view.error = "no temporary folder or not two sections";
        return view;
    }
    const std::string d = krel_test::shell_quote(folder.path(""));
    const auto text = krel_test::run_command("cd " + d + " && openssl x509 -in c.pem -noout -text 2>&1");
    view.text = text.output;
    if (text.status != 0)
        view.error = "openssl x509 refused it: " + text.output;
    // Checked at a time inside the validity, which lies in the future.
    const std::int64_t inside = krel::time::seconds64_from_calendar(notBefore).value + 86400;
    view.verify = krel_test::run_command("cd " + d + " && openssl verify -attime " + std::to_string(inside) +
                                         " -CAfile c.pem c.pem 2>&1")
                      .output;
    const std::string fingerprint =
        krel_test::run_command("cd " + d + " && openssl x509 -in c.pem -noout -fingerprint -sha256 2>&1").output;
    const std::size_t equals = fingerprint.find('=');
    if (equals != std::string::npos)
        view.fingerprint = fingerprint.substr(equals + 1, fingerprint.find_first_of("\r\n", equals) - equals - 1);
    const auto keys = krel_test::run_command(
        "cd " + d +
        " && openssl pkey -in k.pem -pubout -out from_key.pem 2>&1 && openssl x509 -in c.pem -noout -pubkey -out "
        "from_cert.pem 2>&1 && cmp from_key.pem from_cert.pem 2>&1");
    view.keyMatches = keys.status == 0;
    if (!view.keyMatches)
        view.error += " key check: " + keys.output;
    return view;
}

bool contains(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

// Both key kinds, as openssl, our own X.509 reader and the TLS layer's loader see them.
TEST(RtpCertificate, OpenSslReadsBothKeyKinds) {
    const struct {
        const char* label;
        bool ec;
        const char* keySection;
        const char* signature;
        const char* keyText;
    } cases[] = {
        {"EC P-256", true, "EC PRIVATE KEY", "ecdsa-with-SHA256", "Public-Key: (256 bit)"},
        {"RSA 1024", false, "RSA PRIVATE KEY", "sha256WithRSAEncryption", "Public-Key: (1024 bit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Sections sections;
        ASSERT_TRUE(c.ec ? Private::buildEcCertificate(sections, fullSubject, tls::named_group::secp256r1, notBefore,
                                                       notAfter)
                         : Private::buildRsaCertificate(sections, fullSubject, 1024, notBefore, notAfter));
        ASSERT_EQ(sections.entries.size(), 2);
        EXPECT_EQ(s(sections.entries[0].label.view()), "CERTIFICATE");
        EXPECT_EQ(s(sections.entries[1].label.view()), c.keySection);

        const OpenSslView view = askOpenSsl(sections);
        EXPECT_TRUE(view.error.empty()) << view.error;
        const std::string& t = view.text;
        EXPECT_TRUE(contains(t, "Version: 3 (0x2)")) << t;
        EXPECT_TRUE(contains(t, std::string("Signature Algorithm: ") + c.signature)) << t;
        EXPECT_TRUE(contains(t, "Subject: CN = \"Tarvento SRTP+DTLS\" + L = Basel + O = Tarvento")) << t;
        EXPECT_TRUE(contains(t, "Issuer: CN = \"Tarvento SRTP+DTLS\" + L = Basel + O = Tarvento")) << t;
        EXPECT_TRUE(contains(t, "Not Before: May  6 07:08:09 2031 GMT")) << t;
        EXPECT_TRUE(contains(t, "Not After : May 13 07:08:09 2031 GMT")) << t;
        EXPECT_TRUE(contains(t, "CA:FALSE")) << t;
        EXPECT_FALSE(contains(t, "pathlen")) << t;
        EXPECT_TRUE(contains(t, "Digital Signature, Key Encipherment")) << t;
        EXPECT_TRUE(contains(t, "TLS Web Client Authentication, TLS Web Server Authentication")) << t;
        EXPECT_TRUE(contains(t, c.keyText)) << t;
        if (c.ec)
            EXPECT_TRUE(contains(t, "NIST CURVE: P-256")) << t;
        else
            EXPECT_TRUE(contains(t, "Exponent: 65537 (0x10001)")) << t;
        EXPECT_TRUE(contains(view.verify, ": OK")) << view.verify;
        EXPECT_TRUE(view.keyMatches) << view.error;
        EXPECT_EQ(view.fingerprint, s(Private::certificateFingerprintSha256(sections).view()));
        EXPECT_EQ(view.fingerprint.size(), 32u * 3 - 1);

        // Our reader: v3, a 16-byte serial, issuer equal to subject, the three extensions, the
        // signature algorithm in both places.
        x509::certificate read;
        ASSERT_TRUE(decode(sections.entries[0], read));
        EXPECT_EQ(read.tbs.version, 2);
        EXPECT_GE(read.tbs.serial_number.size(), 16);
        EXPECT_LE(read.tbs.serial_number.size(), 17); // a sign byte before a high first byte
        EXPECT_TRUE(read.tbs.issuer == read.tbs.subject);
        ASSERT_EQ(read.tbs.subject.rdns.size(), 1);
        EXPECT_EQ(read.tbs.subject.rdns[0].attributes.size(), 3);
        ASSERT_TRUE(read.tbs.extensions.basic_constraints.has_value());
        EXPECT_FALSE(read.tbs.extensions.basic_constraints->ca);
        EXPECT_EQ(read.tbs.extensions.basic_constraints->path_length, -1);
        ASSERT_TRUE(read.tbs.extensions.key_usage.has_value());
        EXPECT_EQ(read.tbs.extensions.key_usage->bits,
                  x509::key_usage::digital_signature | x509::key_usage::key_encipherment);
        ASSERT_TRUE(read.tbs.extensions.extended_key_usage.has_value());
        ASSERT_EQ(read.tbs.extensions.extended_key_usage->purposes.size(), 2);
        EXPECT_TRUE(read.tbs.extensions.extended_key_usage->purposes[0].view() ==
                    krel::array_const_ref<std::uint32_t>(x509::key_purpose::client_auth));
        EXPECT_TRUE(read.tbs.extensions.extended_key_usage->purposes[1].view() ==
                    krel::array_const_ref<std::uint32_t>(x509::key_purpose::server_auth));
        EXPECT_TRUE(read.signature_algorithm == read.tbs.signature_algorithm);
        if (!c.ec) {
            EXPECT_EQ(s(krel::string_ref(reinterpret_cast<const char*>(read.signature_algorithm.parameters.data()),
                                         read.signature_algorithm.parameters.size())),
                      std::string("\x05\x00", 2));
            krel::public_key_cryptography::rsa::public_key key;
            ASSERT_TRUE(krel::public_key_cryptography::rsa::public_key_from_spki(key, read.tbs.subject_public_key_info));
            EXPECT_EQ(key.modulus.size() - (key.modulus[0] == 0 ? 1 : 0), 128);
        } else {
            EXPECT_TRUE(read.signature_algorithm.parameters.empty());
        }

        // The TLS layer takes the two sections as a usable certificate with a key of the right kind.
        krel::protocol::tls::private_certificate loaded;
        krel::array<krel::protocol::tls::pem_block> blocks;
        for (const auto& section : sections.entries)
            blocks.push_back(krel::protocol::tls::pem_block{section.label, section.data});
        loaded.assign_pem(blocks.view());
        EXPECT_TRUE(loaded.is_usable());
        EXPECT_EQ(loaded.has_ec_key, c.ec);
        EXPECT_EQ(loaded.has_rsa_key, !c.ec);
    }
}

// An empty text leaves its attribute out of the name.
TEST(RtpCertificate, EmptySubjectTextsAreLeftOut) {
    Sections sections;
    const CertificateSubject subject{krel::string_ref("Common"), krel::string_ref(), krel::string_ref("Town")};
    ASSERT_TRUE(Private::buildEcCertificate(sections, subject, tls::named_group::secp384r1, notBefore, notAfter));
    const OpenSslView view = askOpenSsl(sections);
    EXPECT_TRUE(view.error.empty()) << view.error;
    EXPECT_TRUE(contains(view.text, "Subject: CN = Common + L = Town\n")) << view.text;
    EXPECT_TRUE(contains(view.text, "NIST CURVE: P-384")) << view.text;
    EXPECT_TRUE(contains(view.verify, ": OK")) << view.verify;
}

// Each certificate gets its own random serial.
TEST(RtpCertificate, SerialsDiffer) {
    Sections first, second;
    ASSERT_TRUE(Private::buildEcCertificate(first, fullSubject, tls::named_group::secp256r1, notBefore, notAfter));
    ASSERT_TRUE(Private::buildEcCertificate(second, fullSubject, tls::named_group::secp256r1, notBefore, notAfter));
    x509::certificate a, b;
    ASSERT_TRUE(decode(first.entries[0], a));
    ASSERT_TRUE(decode(second.entries[0], b));
    EXPECT_FALSE(a.tbs.serial_number == b.tbs.serial_number);
    EXPECT_NE(s(Private::certificateFingerprintSha256(first).view()),
              s(Private::certificateFingerprintSha256(second).view()));
    EXPECT_TRUE(Private::certificateFingerprintSha256(Sections()).empty());
}

// A failed build appends nothing to the list it was given.
TEST(RtpCertificate, FailedBuildsAppendNothing) {
    Sections sections;
    Sections::entry earlier;
    earlier.label = krel::string("EARLIER");
    sections.entries.push_back(std::move(earlier));

    EXPECT_FALSE(Private::buildEcCertificate(sections, fullSubject, tls::named_group::mlkem768, notBefore, notAfter));
    EXPECT_FALSE(Private::buildRsaCertificate(sections, fullSubject, 16, notBefore, notAfter));
    EXPECT_FALSE(Private::buildRsaCertificate(sections, fullSubject, 1024, notBefore, notAfter, [] { return true; }));
    ASSERT_EQ(sections.entries.size(), 1);
    EXPECT_EQ(s(sections.entries[0].label.view()), "EARLIER");
}

x509::certificate sessionCertificate(const Dtls& dtls) {
    x509::certificate read;
    EXPECT_TRUE(dtls.Certificate);
    if (dtls.Certificate) {
        EXPECT_EQ(dtls.Certificate->entries.size(), 2);
        EXPECT_TRUE(decode(dtls.Certificate->entries[0], read));
    }
    return read;
}

krel::public_key_cryptography::ecc::named_curve curveOf(const x509::certificate& certificate) {
    krel::public_key_cryptography::ecc::public_key key;
    if (!key.import_spki(certificate.tbs.subject_public_key_info))
        return krel::public_key_cryptography::ecc::named_curve::explicit_parameters;
    return key.parameters.curve;
}

std::int32_t rsaBits(const x509::certificate& certificate) {
    krel::public_key_cryptography::rsa::public_key key;
    if (!krel::public_key_cryptography::rsa::public_key_from_spki(key, certificate.tbs.subject_public_key_info))
        return 0;
    return (key.modulus.size() - (key.modulus[0] == 0 ? 1 : 0)) * 8;
}

krel::network::tls_options::entry group(const char* name, bool enabled) {
    krel::network::tls_options::entry e;
    e.name = krel::stable_array<char>(name);
    e.enabled = e.default_enabled = enabled;
    return e;
}

// The certificate a session makes. A default record asks for a P-256 certificate (never the 1024-bit
// RSA one that a TLS default size would give); an RSA certificate has 2048 bits at least, whatever the
// TLS options accept from peers.
TEST(RtpCertificate, SessionCertificateFromTheSettings) {
    namespace ecc = krel::public_key_cryptography::ecc;
    const std::int64_t noon = krel::time::seconds64_from_calendar(krel::time::parts{2030, 3, 10, 12, 0, 0, 0}).value;

    {
        SCOPED_TRACE("disabled: nothing made");
        Dtls dtls;
        Private::makeSessionCertificate(dtls, noon);
        EXPECT_FALSE(dtls.Certificate);
        EXPECT_EQ(dtls.Mode, Settings::SecurityMode::Disabled);
    }
    {
        SCOPED_TRACE("default record: P-256, valid from three days before to four days after");
        Dtls dtls;
        dtls.Mode = Settings::SecurityMode::BestEffort;
        Private::makeSessionCertificate(dtls, noon);
        const x509::certificate made = sessionCertificate(dtls);
        EXPECT_EQ(curveOf(made), ecc::named_curve::secp256r1);
        EXPECT_EQ(s(dtls.Certificate->entries[1].label.view()), "EC PRIVATE KEY");
        EXPECT_EQ(made.tbs.validity.not_before, (krel::time::parts{2030, 3, 7, 12, 0, 0, 0}));
        EXPECT_EQ(made.tbs.validity.not_after, (krel::time::parts{2030, 3, 14, 12, 0, 0, 0}));
        EXPECT_EQ(dtls.Mode, Settings::SecurityMode::BestEffort);

        // Made once: a record that has one keeps it.
        const auto* before = dtls.Certificate.get();
        Private::makeSessionCertificate(dtls, noon + 10);
        EXPECT_EQ(dtls.Certificate.get(), before);
    }
    {
        SCOPED_TRACE("a curve that cannot sign: the first enabled signing group");
        Dtls dtls;
        dtls.Mode = Settings::SecurityMode::Required;
        dtls.CertificateEllipticCurve = krel::string("x25519");
        dtls.TlsOptions.groups.clear();
        dtls.TlsOptions.groups.push_back(group("x25519", true));
        dtls.TlsOptions.groups.push_back(group("mlkem768", true));
        dtls.TlsOptions.groups.push_back(group("secp256r1", false));
        dtls.TlsOptions.groups.push_back(group("secp521r1", true));
        Private::makeSessionCertificate(dtls, noon);
        EXPECT_EQ(curveOf(sessionCertificate(dtls)), ecc::named_curve::secp521r1);
    }
    {
        SCOPED_TRACE("no signing curve at all: RSA of 2048 bits");
        Dtls dtls;
        dtls.Mode = Settings::SecurityMode::BestEffort;
        dtls.CertificateEllipticCurve = krel::string("no-such-curve");
        dtls.TlsOptions.groups.clear();
        dtls.TlsOptions.groups.push_back(group("secp256r1", false));
        Private::makeSessionCertificate(dtls, noon);
        EXPECT_EQ(rsaBits(sessionCertificate(dtls)), 2048);
        EXPECT_EQ(s(dtls.Certificate->entries[1].label.view()), "RSA PRIVATE KEY");
    }
    {
        SCOPED_TRACE("RSA chosen with a 1024-bit TLS minimum: still 2048 bits");
        Dtls dtls;
        dtls.Mode = Settings::SecurityMode::BestEffort;
        dtls.CertificateType_ = Dtls::CertificateType::Rsa;
        dtls.TlsOptions.min_rsa_modulus_bits = 1024;
        Private::makeSessionCertificate(dtls, noon);
        EXPECT_EQ(rsaBits(sessionCertificate(dtls)), 2048);
    }
    {
        SCOPED_TRACE("a build that fails turns DTLS off");
        Dtls dtls;
        dtls.Mode = Settings::SecurityMode::Required;
        dtls.CertificateType_ = Dtls::CertificateType::Rsa;
        dtls.TlsOptions.min_rsa_modulus_bits = 1 << 20;
        Private::makeSessionCertificate(dtls, noon);
        EXPECT_FALSE(dtls.Certificate);
        EXPECT_EQ(dtls.Mode, Settings::SecurityMode::Disabled);
    }
}

} // namespace
} // namespace Rtp
