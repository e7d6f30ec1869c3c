#include "Rtp_SelfSignedCertificate.h"

#include <utility>

#include "krel_asn1_der.h"
#include "krel_ecc_domain.h"
#include "krel_ecc_key_encoding.h"
#include "krel_ecdh.h"
#include "krel_hash_sha2.h"
#include "krel_random_fortuna.h"
#include "krel_rsa_key.h"
#include "krel_rsa_key_generation.h"
#include "krel_time.h"
#include "krel_x509_encoding.h"
#include "krel_x509_verification.h"

namespace Rtp::Private {

namespace {

namespace x509 = krel::public_key_cryptography::x509;
namespace ecc = krel::public_key_cryptography::ecc;
namespace rsa = krel::public_key_cryptography::rsa;
namespace tls = krel::protocol::tls;

constexpr std::int32_t serialNumberBytes = 16;
constexpr std::uint32_t rsaPublicExponent = 65537;
constexpr std::int64_t validityLeadSeconds = 3 * 86400;
constexpr std::int64_t validitySeconds = 7 * 86400;

// The subject of every session certificate. Peers match it by fingerprint only, so the texts carry
// no meaning beyond naming where it came from.
constexpr char sessionCommonName[] = "Tarvento SRTP+DTLS";
constexpr char sessionOrganization[] = "Tarvento";
constexpr char sessionLocality[] = "Basel";

void addAttribute(x509::relative_distinguished_name& rdn, krel::array_const_ref<std::uint32_t> type,
                  krel::string_ref text) {
    if (text.empty())
        return;
    krel::array<unsigned char> value;
    krel::der::write_element(value, krel::der::tag::utf8_string,
                             krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                                  text.size()));
    rdn.set(type, value.view());
}

void appendSection(Settings::CertificateSections& sections, const char* label,
                   krel::array_const_ref<unsigned char> der) {
    Settings::CertificateSections::entry entry;
    entry.label = krel::string(label);
    entry.data.append(krel::string_ref(reinterpret_cast<const char*>(der.data()), der.size()));
    sections.entries.push_back(std::move(entry));
}

// The signature over the exact TBS bytes, checked with the public key the certificate carries: a
// certificate that its own key cannot verify must never be handed to a peer.
bool verifiesWithOwnKey(const x509::certificate& certificate) {
    return x509::verify_certificate_signature(certificate.signature_algorithm, certificate.tbs_blob.view(),
                                              certificate.signature,
                                              certificate.tbs.subject_public_key_info) ==
           x509::signature_status::valid;
}

// The first group that names an elliptic curve able to sign (x25519 and x448 cannot) with a curve of
// the core library.
bool signingCurve(krel::string_ref name, tls::named_group& out) noexcept {
    const auto group = tls::named_group_from_name(name);
    if (!group || !tls::is_elliptic_curve_group(*group) ||
        tls::named_group_to_curve(*group) == ecc::named_curve::explicit_parameters)
        return false;
    out = *group;
    return true;
}

} // namespace

void fillCertificateFields(x509::tbs_certificate& tbs, const CertificateSubject& subject,
                           const krel::time::parts& notBefore, const krel::time::parts& notAfter) {
    tbs.version = 2;
    if (tbs.serial_number.size() < serialNumberBytes)
        tbs.serial_number.resize(serialNumberBytes);
    krel::random::secure_bytes(tbs.serial_number.mutable_view());

    x509::relative_distinguished_name rdn;
    addAttribute(rdn, x509::attribute_type::common_name, subject.CommonName);
    addAttribute(rdn, x509::attribute_type::organization_name, subject.Organization);
    addAttribute(rdn, x509::attribute_type::locality_name, subject.Locality);
    tbs.subject.rdns.clear();
    tbs.subject.rdns.push_back(rdn);
    tbs.issuer.rdns.clear();
    tbs.issuer.rdns.push_back(std::move(rdn));

    tbs.validity.not_before = notBefore;
    tbs.validity.not_after = notAfter;

    x509::basic_constraints constraints;
    constraints.ca = false;
    constraints.path_length = -1;
    tbs.extensions.basic_constraints = constraints;
    x509::key_usage usage;
    usage.bits = x509::key_usage::digital_signature | x509::key_usage::key_encipherment;
    tbs.extensions.key_usage = usage;
    x509::extended_key_usage purposes;
    purposes.set(x509::key_purpose::client_auth, true).set(x509::key_purpose::server_auth, true);
    tbs.extensions.extended_key_usage = std::move(purposes);
}

bool buildEcCertificate(Settings::CertificateSections& sections, const CertificateSubject& subject,
                        tls::named_group curve, const krel::time::parts& notBefore,
                        const krel::time::parts& notAfter) {
    const ecc::named_curve named = tls::named_group_to_curve(curve);
    const ecc::domain* domain = named == ecc::named_curve::explicit_parameters ? nullptr : ecc::shared_named_domain(named);
    if (!domain)
        return false;
    ecc::private_key key;
    key.parameters.curve = named;
    std::int32_t result = -1;
    ecc::generate_key_pair(result, key.private_key, key.public_key, domain);
    if (result != ecc::ecdh_result::success)
        return false;

    x509::tbs_certificate tbs;
    fillCertificateFields(tbs, subject, notBefore, notAfter);
    ecc::public_key publicKey;
    publicKey.parameters.curve = named;
    publicKey.public_key = key.public_key;
    x509::subject_public_key_info info = publicKey.export_spki();
    tbs.subject_public_key_info.swap(info);

    x509::certificate certificate;
    if (x509::sign_certificate_ecdsa(certificate, tbs, key, x509::signature_hash::sha256) != x509::sign_result::success ||
        !verifiesWithOwnKey(certificate))
        return false;

    krel::array<unsigned char> certificateDer;
    certificate.encode(certificateDer);
    krel::array<unsigned char> keyDer;
    const std::int32_t start = krel::der::begin_element(keyDer, krel::der::tag::sequence);
    key.write_sec1(keyDer);
    krel::der::finish_length(keyDer, start);

    appendSection(sections, "CERTIFICATE", certificateDer.view());
    appendSection(sections, "EC PRIVATE KEY", keyDer.view());
    return true;
}

bool buildRsaCertificate(Settings::CertificateSections& sections, const CertificateSubject& subject,
                         std::int32_t modulusBits, const krel::time::parts& notBefore,
                         const krel::time::parts& notAfter, const krel::bignum::cancellation& keyGenerationCallback) {
    rsa::private_key key;
    if (!rsa::generate(key, modulusBits, rsaPublicExponent, keyGenerationCallback))
        return false;

    x509::tbs_certificate tbs;
    fillCertificateFields(tbs, subject, notBefore, notAfter);
    rsa::to_subject_public_key_info(key, tbs.subject_public_key_info);

    x509::certificate certificate;
    if (x509::sign_certificate_rsa(certificate, tbs, key, x509::signature_hash::sha256) != x509::sign_result::success ||
        !verifiesWithOwnKey(certificate))
        return false;

    krel::array<unsigned char> certificateDer;
    certificate.encode(certificateDer);
    krel::array<unsigned char> keyDer;
    const std::int32_t start = krel::der::begin_element(keyDer, krel::der::tag::sequence);
    rsa::encode_private_key(keyDer, key);
    krel::der::finish_length(keyDer, start);

    appendSection(sections, "CERTIFICATE", certificateDer.view());
    appendSection(sections, "RSA PRIVATE KEY", keyDer.view());
    return true;
}

krel::string certificateFingerprintSha256(const Settings::CertificateSections& sections) {
    krel::string out;
    for (const auto& section : sections.entries) {
        if (!krel::equals_nocase(section.label.view(), krel::string_ref("CERTIFICATE")))
            continue;
        unsigned char digest[32];
        krel::hash::sha256::computer_optimized hash;
        hash.update(reinterpret_cast<const unsigned char*>(section.data.data()),
                    static_cast<std::size_t>(section.data.size()));
        hash.finish(digest);
        static constexpr char hex[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < sizeof digest; ++i) {
            if (i > 0)
                out.push_back(':');
            out.push_back(hex[digest[i] >> 4]);
            out.push_back(hex[digest[i] & 15]);
        }
        break;
    }
    return out;
}

void makeSessionCertificate(Settings::Srtp::Dtls& dtls, std::int64_t nowSeconds) {
    if (dtls.Mode == Settings::SecurityMode::Disabled || dtls.Certificate)
        return;
    const std::int64_t notBeforeSeconds = nowSeconds - validityLeadSeconds;
    const krel::time::parts notBefore = krel::time::calendar_from_seconds64(krel::time::unix_timestamp64{notBeforeSeconds});
    const krel::time::parts notAfter =
        krel::time::calendar_from_seconds64(krel::time::unix_timestamp64{notBeforeSeconds + validitySeconds});
    const CertificateSubject subject{krel::string_ref(sessionCommonName), krel::string_ref(sessionOrganization),
                                     krel::string_ref(sessionLocality)};

    bool haveCurve = false;
    tls::named_group curve{};
    if (dtls.CertificateType_ == Settings::Srtp::Dtls::CertificateType::Ecc) {
        haveCurve = signingCurve(dtls.CertificateEllipticCurve.view(), curve);
        for (std::int32_t i = 0; !haveCurve && i < dtls.TlsOptions.groups.size(); ++i) {
            const auto& group = dtls.TlsOptions.groups[i];
            haveCurve = group.enabled && signingCurve(group.name.view(), curve);
        }
    }

    auto sections = krel::make_shared<Settings::CertificateSections>();
    bool built;
    if (haveCurve) {
        built = buildEcCertificate(*sections, subject, curve, notBefore, notAfter);
    } else {
        const std::int32_t bits = dtls.TlsOptions.min_rsa_modulus_bits < minSessionRsaModulusBits
                                      ? minSessionRsaModulusBits
                                      : dtls.TlsOptions.min_rsa_modulus_bits;
        built = buildRsaCertificate(*sections, subject, bits, notBefore, notAfter);
    }
    if (built)
        dtls.Certificate = std::move(sections);
    else
        dtls.Mode = Settings::SecurityMode::Disabled;
}

} // namespace Rtp::Private
