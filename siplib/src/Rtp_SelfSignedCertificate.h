#pragma once

// The self-signed certificate and key that a media session presents in DTLS-SRTP (RFC 5764). Peers
// check it only against the fingerprint carried in SDP (RFC 8122), so it needs no issuer of its own:
// an X.509 v3 certificate (RFC 5280) with a random 16-byte serial, the subject also as issuer, not a
// CA, key usage digitalSignature and keyEncipherment, extended key usage clientAuth then serverAuth,
// signed with ECDSA/SHA-256 or RSASSA-PKCS1-v1_5/SHA-256.
//
// A builder appends two PEM sections to the caller's list: "CERTIFICATE" with the certificate's DER,
// then "EC PRIVATE KEY" (RFC 5915) or "RSA PRIVATE KEY" (RFC 8017). It checks its own signature with
// the new public key first; on any failure it returns false and appends nothing. Buffers that held
// key material are wiped before they are freed.
//
// Key generation takes a while (RSA above all): these run on the thread that builds the session and
// share nothing but the process-wide secure random generator.

#include <cstdint>

#include "Rtp_Settings.h"
#include "krel_prime.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_string.h"
#include "krel_time_common.h"
#include "krel_x509_certificate.h"

namespace Rtp::Private {

// The subject (and issuer) texts; an empty text leaves its attribute out.
struct CertificateSubject {
    krel::string_ref CommonName;
    krel::string_ref Organization;
    krel::string_ref Locality;
};

// Sets version 3, a fresh random 16-byte serial, subject and issuer (one relative distinguished name
// holding commonName, localityName and organizationName, in attribute-type order, as UTF8Strings),
// the validity and the three extensions on a fresh TBS record.
void fillCertificateFields(krel::public_key_cryptography::x509::tbs_certificate& tbs,
                           const CertificateSubject& subject, const krel::time::parts& notBefore,
                           const krel::time::parts& notAfter);

// A key pair on `curve`, which must be an elliptic-curve group that can sign (the caller checks);
// false also for a group without a curve of the core library.
[[nodiscard]] bool buildEcCertificate(Settings::CertificateSections& sections, const CertificateSubject& subject,
                                      krel::protocol::tls::named_group curve, const krel::time::parts& notBefore,
                                      const krel::time::parts& notAfter);

// An RSA key of exactly `modulusBits` bits with public exponent 65537. `keyGenerationCallback` is asked
// now and then during the prime search; true stops it (the build then fails).
[[nodiscard]] bool buildRsaCertificate(Settings::CertificateSections& sections, const CertificateSubject& subject,
                                       std::int32_t modulusBits, const krel::time::parts& notBefore,
                                       const krel::time::parts& notAfter,
                                       const krel::bignum::cancellation& keyGenerationCallback = {});

// The SHA-256 fingerprint of the first "CERTIFICATE" section (label case ignored) as SDP writes it
// (RFC 8122 section 5): upper-case hexadecimal byte pairs joined by ":". Empty when there is none.
krel::string certificateFingerprintSha256(const Settings::CertificateSections& sections);

// The least RSA modulus of a certificate this side makes, whatever the TLS options accept from peers.
inline constexpr std::int32_t minSessionRsaModulusBits = 2048;

// The certificate of one session, made while the session is built, on the session's own copy of the
// SRTP settings of its direction. Nothing happens when DTLS is disabled or a certificate is already
// there. Valid from three days before `nowSeconds` (seconds since 1970, UTC) for seven days. The key:
//  - with CertificateType Ecc, on CertificateEllipticCurve when it names an elliptic-curve group that
//    can sign, else on the first enabled such group of the TLS options;
//  - otherwise (or with no such group) RSA of MinRsaModulusSizeInBits, but never fewer than
//    minSessionRsaModulusBits: a lower option lets old peers' keys in, it does not weaken ours.
// On success the record's Certificate holds the new sections (copies made later share them); on
// failure its DTLS Mode becomes Disabled and the session runs without DTLS-SRTP.
void makeSessionCertificate(Settings::Srtp::Dtls& dtls, std::int64_t nowSeconds);

} // namespace Rtp::Private
