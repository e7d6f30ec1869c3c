// The SRTP keying settings of Rtp::Settings (Rtp_Settings.h): DTLS-SRTP, ZRTP and SDES.
#include "Rtp_Settings.h"

#include <utility>

#include "Rtp_Settings_p.h"
#include "krel_base64.h"
#include "krel_pem.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_xml_tree.h"

namespace Rtp {

namespace {

using namespace Private::SettingsXml;
namespace tls = krel::protocol::tls;

Settings::AlgorithmList algorithms(std::initializer_list<std::pair<const char*, bool>> rows) {
    Settings::AlgorithmList list;
    list.reserve(static_cast<std::int32_t>(rows.size()));
    for (const auto& [name, enabled] : rows)
        list.push_back(Settings::AlgorithmChoice{krel::string(name), enabled});
    return list;
}

template <class Value> struct NameRow {
    Value value;
    const char* name;
};

constexpr NameRow<Settings::Srtp::Zrtp::KeyAgreement> keyAgreementNames[] = {
    {Settings::Srtp::Zrtp::KeyAgreement::DhP3072, "DH_P3072"},
    {Settings::Srtp::Zrtp::KeyAgreement::DhP2048, "DH_P2048"},
    {Settings::Srtp::Zrtp::KeyAgreement::EcdhP256, "ECDH_P256"},
    {Settings::Srtp::Zrtp::KeyAgreement::EcdhP384, "ECDH_P384"},
    {Settings::Srtp::Zrtp::KeyAgreement::EcdhP521, "ECDH_P521"},
};

constexpr NameRow<Settings::Srtp::Zrtp::Sas> sasNames[] = {
    {Settings::Srtp::Zrtp::Sas::Base32, "Base32"},
    {Settings::Srtp::Zrtp::Sas::Base256, "Base256"},
};

constexpr NameRow<Settings::Srtp::Dtls::CertificateType> certificateTypeNames[] = {
    {Settings::Srtp::Dtls::CertificateType::Rsa, "Rsa"},
    {Settings::Srtp::Dtls::CertificateType::Ecc, "Ecc"},
};

template <class Value, std::size_t N>
bool parseName(const NameRow<Value> (&table)[N], krel::string_ref text, Value& out) noexcept {
    for (const auto& row : table)
        if (krel::equals_nocase(text, krel::string_ref(row.name))) {
            out = row.value;
            return true;
        }
    return false;
}

template <class Value, std::size_t N> krel::string_ref nameOf(const NameRow<Value> (&table)[N], Value value) noexcept {
    for (const auto& row : table)
        if (row.value == value)
            return krel::string_ref(row.name);
    return krel::string_ref();
}

const char* versionName(tls::protocol_version version) noexcept {
    if (version == tls::tls_1_0)
        return "TLS 1.0";
    if (version == tls::tls_1_1)
        return "TLS 1.1";
    if (version == tls::tls_1_2)
        return "TLS 1.2";
    if (version == tls::tls_1_3)
        return "TLS 1.3";
    return "!!!";
}

bool sameEntries(const krel::array<krel::network::tls_options::entry>& a,
                 const krel::array<krel::network::tls_options::entry>& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (a[i].name.view() != b[i].name.view() || a[i].enabled != b[i].enabled ||
            a[i].default_enabled != b[i].default_enabled)
            return false;
    return true;
}

bool sameTlsOptions(const krel::network::tls_options& a, const krel::network::tls_options& b) noexcept {
    return a.min_version == b.min_version && a.default_min_version == b.default_min_version &&
           a.max_version == b.max_version && a.default_max_version == b.default_max_version &&
           a.min_rsa_modulus_bits == b.min_rsa_modulus_bits &&
           a.default_min_rsa_modulus_bits == b.default_min_rsa_modulus_bits &&
           a.min_dh_modulus_bits == b.min_dh_modulus_bits &&
           a.default_min_dh_modulus_bits == b.default_min_dh_modulus_bits &&
           a.dh_modulus_prime_test_iterations == b.dh_modulus_prime_test_iterations &&
           a.default_dh_modulus_prime_test_iterations == b.default_dh_modulus_prime_test_iterations &&
           sameEntries(a.cipher_suites, b.cipher_suites) && sameEntries(a.groups, b.groups) &&
           sameEntries(a.signature_schemes, b.signature_schemes);
}

bool sameAlgorithms(const Settings::AlgorithmList& a, const Settings::AlgorithmList& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i]))
            return false;
    return true;
}

bool sameCertificates(const krel::shared_ptr<const Settings::CertificateSections>& a,
                      const krel::shared_ptr<const Settings::CertificateSections>& b) noexcept {
    if (!a || !b)
        return !a && !b;
    if (a->entries.size() != b->entries.size())
        return false;
    for (std::int32_t i = 0; i < a->entries.size(); ++i) {
        const auto& x = a->entries[i];
        const auto& y = b->entries[i];
        if (!krel::equals_nocase(x.label.view(), y.label.view()) || x.data.view() != y.data.view())
            return false;
    }
    return true;
}

// Every label naming a private key ("EC PRIVATE KEY", "RSA PRIVATE KEY", "PRIVATE KEY", "ENCRYPTED
// PRIVATE KEY" and the rest) is masked, so that no key format, named today or later, reaches the log.
bool holdsPrivateKey(krel::string_ref label) noexcept {
    const krel::string_ref marker("PRIVATE KEY");
    return krel::find_nocase(label, marker) + marker.size() <= label.size();
}

void writeTlsEntries(tree& list, const char* itemName, const krel::array<krel::network::tls_options::entry>& entries) {
    for (const auto& entry : entries) {
        tree& item = append(list, itemName);
        setText(item, "Identifier", entry.name.view());
        setFlag(item, "Enabled", entry.enabled);
    }
}

void writeTlsOptions(tree& node, const krel::network::tls_options& options) {
    setText(node, "MinVersion", krel::string_ref(versionName(options.min_version)));
    setText(node, "MaxVersion", krel::string_ref(versionName(options.max_version)));
    setInt(node, "MinRsaModulusSizeInBits", options.min_rsa_modulus_bits);
    setInt(node, "MinDhModulusSizeInBits", options.min_dh_modulus_bits);
    setInt(node, "DhModulusIsPrimeTestIterationCount", options.dh_modulus_prime_test_iterations);
    writeTlsEntries(child(node, "CipherSuites"), "CipherSuite", options.cipher_suites);
    writeTlsEntries(child(node, "Groups"), "Group", options.groups);
}

void writeCertificate(tree& node, const Settings::CertificateSections* sections) {
    if (!sections)
        return;
    for (const auto& section : sections->entries) {
        tree& item = append(node, "Section");
        setText(item, "Name", section.label.view());
        if (holdsPrivateKey(section.label.view())) {
            item.data = krel::stable_array<char>("********");
        } else {
            krel::string text;
            krel::base64::append_encoded(text, section.data.view());
            item.data = krel::xml::value_text(text.view());
        }
    }
}

} // namespace

// --- Dtls -------------------------------------------------------------------------------------------

krel::network::tls_options Settings::Srtp::Dtls::tlsOptionsFrom(krel::network::tls_options base) {
    auto& suites = base.cipher_suites;
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < suites.size(); ++i) {
        const auto suite = tls::cipher_suite_from_name(suites[i].name.view());
        const bool usable = suite && tls::is_known_cipher_suite(*suite) &&
                            tls::find_cipher_suite(*suite, tls::tls_1_1).bulk_cipher != tls::bulk_cipher_algorithm::rc4_128;
        if (!usable)
            continue;
        if (kept != i)
            suites[kept] = std::move(suites[i]);
        ++kept;
    }
    suites.erase_back(suites.size() - kept);
    return base;
}

krel::network::tls_options Settings::Srtp::Dtls::defaultTlsOptions() {
    // Every settings record starts from these (each call's session makes and copies several), and
    // building the suite list and filtering it by name costs far more than copying it: built once.
    static const krel::network::tls_options defaults = [] {
        krel::network::tls_options options = tlsOptionsFrom(krel::network::tls_options());
        // DTLS 1.0 (RFC 4347) lacks the AEAD suites and SHA-256 handshake hashes of DTLS 1.2; peers
        // that still need it are served by lowering the minimum on purpose.
        options.default_min_version = options.min_version = tls::dtls_1_2;
        options.default_max_version = options.max_version = tls::dtls_1_2;
        constexpr std::int32_t leastRsaModulusBits = 2048;
        if (options.min_rsa_modulus_bits < leastRsaModulusBits)
            options.min_rsa_modulus_bits = leastRsaModulusBits;
        if (options.default_min_rsa_modulus_bits < leastRsaModulusBits)
            options.default_min_rsa_modulus_bits = leastRsaModulusBits;
        return options;
    }();
    return defaults;
}

Settings::AlgorithmList Settings::Srtp::Dtls::defaultSrtpProfiles() {
    return algorithms({{"AEAD_AES_256_GCM", true},
                       {"AEAD_AES_128_GCM", true},
                       {"AES_CM_128_HMAC_SHA1_80", true},
                       {"AES_CM_128_HMAC_SHA1_32", true}});
}

bool Settings::Srtp::Dtls::parseCertificateType(krel::string_ref text, CertificateType& out) noexcept {
    return parseName(certificateTypeNames, text, out);
}

const char* Settings::Srtp::Dtls::certificateTypeName(CertificateType type) noexcept {
    switch (type) {
    case CertificateType::Rsa:
        return "RSA";
    case CertificateType::Ecc:
        return "ECC";
    }
    return "!!!";
}

void Settings::Srtp::Dtls::swap(Dtls& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Srtp::Dtls::writeXml(tree& node) const {
    setText(node, "Mode", krel::string_ref(securityModeName(Mode)));
    setFlag(node, "UseRtpSavpTransportByDefault", UseRtpSavpTransportByDefault);
    setText(node, "CertificateType", krel::string_ref(certificateTypeName(CertificateType_)));
    setText(node, "CertificateEllipticCurve", CertificateEllipticCurve.view());
    writeTlsOptions(child(node, "TlsOptions"), TlsOptions);
    appendAlgorithms(child(node, "CipherSuites"), "CipherSuite", CipherSuites);
    writeCertificate(child(node, "Certificate"), Certificate.get());
    return node;
}

bool operator==(const Settings::Srtp::Dtls& a, const Settings::Srtp::Dtls& b) noexcept {
    return a.Mode == b.Mode && sameTlsOptions(a.TlsOptions, b.TlsOptions) && sameAlgorithms(a.CipherSuites, b.CipherSuites) &&
           sameCertificates(a.Certificate, b.Certificate) && a.CertificateType_ == b.CertificateType_ &&
           a.CertificateEllipticCurve.view() == b.CertificateEllipticCurve.view() &&
           a.UseRtpSavpTransportByDefault == b.UseRtpSavpTransportByDefault;
}

// --- Zrtp -------------------------------------------------------------------------------------------

Settings::AlgorithmList Settings::Srtp::Zrtp::defaultKeyAgreements() {
    return algorithms({{"DH_P3072", true},
                       {"ECDH_P384", true},
                       {"ECDH_P256", true},
                       {"ECDH_P521", false},
                       {"DH_P2048", false}});
}

Settings::AlgorithmList Settings::Srtp::Zrtp::defaultCiphers() {
    return algorithms({{"AES_256_CM", true}, {"AES_192_CM", true}, {"AES_128_CM", true}});
}

Settings::AlgorithmList Settings::Srtp::Zrtp::defaultAuthentications() {
    return algorithms({{"HMAC_SHA1_80", true}, {"HMAC_SHA1_32", true}});
}

Settings::AlgorithmList Settings::Srtp::Zrtp::defaultSases() {
    return algorithms({{"Base256", true}, {"Base32", true}});
}

bool Settings::Srtp::Zrtp::parseKeyAgreement(krel::string_ref text, KeyAgreement& out) noexcept {
    return parseName(keyAgreementNames, text, out);
}

bool Settings::Srtp::Zrtp::parseSas(krel::string_ref text, Sas& out) noexcept {
    return parseName(sasNames, text, out);
}

krel::string_ref Settings::Srtp::Zrtp::keyAgreementName(KeyAgreement value) noexcept {
    return nameOf(keyAgreementNames, value);
}

krel::string_ref Settings::Srtp::Zrtp::sasName(Sas value) noexcept {
    return nameOf(sasNames, value);
}

void Settings::Srtp::Zrtp::swap(Zrtp& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Srtp::Zrtp::writeXml(tree& node) const {
    setText(node, "Mode", krel::string_ref(securityModeName(Mode)));
    setFlag(node, "Zfone0.92Compatibility", Zfone092Compatibility);
    setFlag(node, "FreeswitchCompatibility", FreeswitchCompatibility);
    setInt(node, "MaxPacketRetransmissionCount", MaxPacketRetransmissionCount);
    setInt(node, "ProtocolTimeoutInSeconds", ProtocolTimeoutInSeconds);
    tree& agreements = child(node, "KeyAgreements");
    setFlag(agreements, "EnablePreShared", EnablePreShared);
    appendAlgorithms(agreements, "KeyAgreement", KeyAgreements);
    appendAlgorithms(child(node, "Ciphers"), "Cipher", Ciphers);
    appendAlgorithms(child(node, "Authentications"), "Authentication", Authentications);
    appendAlgorithms(child(node, "Sases"), "Sas", Sases);
    return node;
}

// --- Sdes -------------------------------------------------------------------------------------------

Settings::AlgorithmList Settings::Srtp::Sdes::defaultCryptoSuites() {
    return algorithms({{"AES_CM_128_HMAC_SHA1_80", true},
                       {"AES_CM_128_HMAC_SHA1_32", true},
                       {"AES_192_CM_HMAC_SHA1_80", false},
                       {"AES_192_CM_HMAC_SHA1_32", false},
                       {"AES_256_CM_HMAC_SHA1_80", false},
                       {"AES_256_CM_HMAC_SHA1_32", false},
                       {"AEAD_AES_128_GCM", false},
                       {"AEAD_AES_256_GCM", false}});
}

void Settings::Srtp::Sdes::swap(Sdes& other) noexcept {
    std::swap(*this, other);
}

tree& Settings::Srtp::Sdes::writeXml(tree& node) const {
    setText(node, "Mode", krel::string_ref(securityModeName(Mode)));
    appendAlgorithms(child(node, "CipherSuites"), "CipherSuite", CipherSuites);
    return node;
}

// --- Srtp -------------------------------------------------------------------------------------------

void Settings::Srtp::swap(Srtp& other) noexcept {
    Dtls_.swap(other.Dtls_);
    Zrtp_.swap(other.Zrtp_);
    Sdes_.swap(other.Sdes_);
    std::swap(IgnoreRfc7714Errata4938, other.IgnoreRfc7714Errata4938);
    std::swap(EnableOpportunisticSrtp, other.EnableOpportunisticSrtp);
}

tree& Settings::Srtp::writeXml(tree& node) const {
    setFlag(node, "IgnoreRfc7714Errata4938", IgnoreRfc7714Errata4938);
    setFlag(node, "EnableOpportunisticSrtp", EnableOpportunisticSrtp);
    Dtls_.writeXml(child(node, "Dtls"));
    Zrtp_.writeXml(child(node, "Zrtp"));
    Sdes_.writeXml(child(node, "Sdes"));
    return node;
}

void Settings::SrtpDirections::swap(SrtpDirections& other) noexcept {
    Incoming.swap(other.Incoming);
    Outgoing.swap(other.Outgoing);
}

tree& Settings::SrtpDirections::writeXml(tree& node) const {
    Incoming.writeXml(child(node, "Incoming"));
    Outgoing.writeXml(child(node, "Outgoing"));
    return node;
}

} // namespace Rtp
