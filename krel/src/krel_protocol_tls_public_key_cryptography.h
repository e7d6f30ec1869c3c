#pragma once

// The public-key side of the TLS and DTLS handshake: the local identity (a certificate chain with the
// private key of its leaf, loaded from PEM), the peer's public key taken from its leaf certificate, and
// the handshake signatures made with the one and checked with the other (CertificateVerify of TLS 1.0
// to 1.3, the signature over the ServerKeyExchange parameters up to TLS 1.2).
//
// Signing never throws on content: a missing key, a scheme the key cannot serve or a failure of the
// signature module gives a signature without bytes. Verification answers false for every mismatch,
// malformed encoding, missing key or refused scheme; the caller picks the alert.
//
// Threads: a private_certificate is filled once and then only read, so several work items may sign with
// it at once (its protected buffers serialise their own unlocking). A peer_public_key is used by one
// thread at a time. Signing is meant to run as background work (launch_signature_work) with its own
// copies of the inputs; the result comes back on the loop's thread.

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_ecc_domain_parameters.h"
#include "krel_ecc_key_encoding.h"
#include "krel_hash_computer.h"
#include "krel_ml_dsa_key.h"
#include "krel_optional.h"
#include "krel_pem.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_prf.h"
#include "krel_rsa_key.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_x509_certificate.h"

#include <cstdint>

namespace krel::protocol::tls {

// What a signing operation hands back. `bytes` empty means nothing was signed (no common or usable
// scheme, or a module failure).
struct signature {
    protocol_version version;
    signature_scheme scheme = signature_scheme::none;
    array<unsigned char> bytes;
};

// The schemes offered and accepted when the configuration names none, in order of preference.
array_const_ref<signature_scheme> default_signature_schemes() noexcept;
// The certificate_types of a TLS 1.2 CertificateRequest: ecdsa_sign (64), rsa_sign (1).
array_const_ref<std::uint8_t> certificate_types_1_2() noexcept;

// The digest a scheme signs; unspecified for the schemes that sign the message itself or are not
// supported (ed25519, ed448, ML-DSA).
hash::algorithm signature_scheme_hash(signature_scheme scheme) noexcept;
// The curve an ECDSA scheme is bound to from TLS 1.3 on; explicit_parameters (none) for ecdsa_sha1 and
// every other scheme.
public_key_cryptography::ecc::named_curve signature_scheme_curve(signature_scheme scheme) noexcept;

// Feeds the TLS 1.3 signed content: 64 spaces, the context string, one zero byte, the transcript hash.
void feed_signed_content_1_3(hash::computer& hash, array_const_ref<unsigned char> transcript_hash,
                             string_ref context);

inline constexpr char server_certificate_verify_context[] = "TLS 1.3, server CertificateVerify";
inline constexpr char client_certificate_verify_context[] = "TLS 1.3, client CertificateVerify";

// One PEM block as {label, DER bytes}.
struct pem_block {
    string label;
    string bytes;
};

using signing_scheme_list = array<signature_scheme, 20>;

class private_certificate {
public:
    // DER certificates in input order, the leaf first.
    array<string> chain;
    public_key_cryptography::x509::certificate leaf;
    public_key_cryptography::rsa::private_key rsa_key;
    public_key_cryptography::ecc::private_key ec_key;
    public_key_cryptography::ml_dsa::key mldsa_key;
    bool has_certificate = false;
    bool has_rsa_key = false;
    bool has_ec_key = false;
    bool has_mldsa_key = false;

    private_certificate() = default;
    private_certificate(const private_certificate&) = delete;
    private_certificate& operator=(const private_certificate&) = delete;

    // The blocks of the PEM data (none when absent), through assign_pem.
    void load(const shared_ptr<const public_key_cryptography::pem::binary_data>& pem);
    // Replaces the content: CERTIFICATE blocks form the chain, the first private key that parses
    // ("PRIVATE KEY" as PKCS#8 with RSA, EC or ML-DSA inside, "RSA PRIVATE KEY", "EC PRIVATE KEY") is the
    // key; labels compare without regard to ASCII case and other labels are ignored. Accepted only with a
    // parsed leaf and a key (an RSA modulus of at least 47 significant bytes); otherwise the object is
    // left empty. Ask is_usable for the outcome.
    void assign_pem(array_const_ref<pem_block> blocks);

    bool is_usable() const noexcept {
        return has_certificate && (has_rsa_key || has_ec_key || has_mldsa_key);
    }

    // The default schemes this key can sign with, in the default order.
    signing_scheme_list signing_schemes() const;

    // One entry per chain certificate, same order, each with an empty extension block.
    void certificate_entries(array<handshake::certificate_entry>& out) const;

    void swap(private_certificate& other) noexcept;

    // TLS 1.0/1.1 RSA: 00 01 FF.. 00 MD5 SHA-1 through the private operation, into out.bytes. Nothing is
    // written for a key that is not RSA, digests of the wrong sizes, or a modulus too short.
    void sign_digest(signature& out, array_const_ref<unsigned char> md5,
                     array_const_ref<unsigned char> sha1) const;
    // The scheme stored in out.scheme over a digest of its hash, into out.bytes (empty on any failure).
    void sign_digest(signature& out, array_const_ref<unsigned char> digest) const;
};

// The scheme for a signature: the first own scheme found in the peer's list or the first peer scheme
// found in the own list, whichever has the smaller sum of ranks in the two lists (ties to the own
// order). none when the peer list is empty or the lists share nothing.
signature_scheme choose_signature_scheme(array_const_ref<signature_scheme> own,
                                         array_const_ref<signature_scheme> peer) noexcept;

// Client CertificateVerify up to TLS 1.2, over the handshake messages so far.
signature sign_certificate_verify(const private_certificate& certificate, protocol_version version,
                                  array_const_ref<signature_scheme> peer_schemes,
                                  const transcript& handshake_messages);
// Server signature over client_random + server_random + the key-exchange parameters, up to TLS 1.2.
signature sign_server_key_exchange(const private_certificate& certificate, protocol_version version,
                                   array_const_ref<signature_scheme> peer_schemes,
                                   array_const_ref<unsigned char> signed_bytes);
// CertificateVerify of TLS 1.3 over the transcript hash and the context string.
signature sign_certificate_verify_1_3(const private_certificate& certificate,
                                      array_const_ref<signature_scheme> peer_schemes,
                                      array_const_ref<unsigned char> transcript_hash, string_ref context);

struct peer_ec_key {
    public_key_cryptography::ecc::named_curve curve =
        public_key_cryptography::ecc::named_curve::explicit_parameters;
    // The encoded point as the certificate carries it.
    sensitive_pod_buffer<unsigned char> point;
};

class peer_public_key {
public:
    optional<public_key_cryptography::rsa::public_key> rsa;
    optional<peer_ec_key> ec;
    optional<public_key_cryptography::ml_dsa::key> mldsa;

    // Takes the key of the certificate's SubjectPublicKeyInfo: RSA, then EC on a named curve, then
    // ML-DSA; the first that parses replaces whatever was held. False, record unchanged, otherwise.
    [[nodiscard]] bool from_certificate(const public_key_cryptography::x509::certificate& certificate);

    // Up to TLS 1.2: a CertificateVerify over the handshake messages so far.
    bool verify_certificate_verify(const handshake::digitally_signed& received,
                                   const transcript& handshake_messages) const;
    // Up to TLS 1.2: the ServerKeyExchange signature over the signed bytes.
    bool verify_server_key_exchange(const handshake::digitally_signed& received,
                                    array_const_ref<unsigned char> signed_bytes) const;
    // TLS 1.3 CertificateVerify.
    bool verify_certificate_verify_1_3(const handshake::certificate_verify_1_3& received,
                                       array_const_ref<unsigned char> transcript_hash,
                                       string_ref context) const;
    // A digest made with the scheme's hash. From TLS 1.3 on an ECDSA key must be on the scheme's curve.
    bool verify_digest(protocol_version version, signature_scheme scheme,
                       array_const_ref<unsigned char> digest, array_const_ref<unsigned char> signature) const;
    // TLS 1.0/1.1 RSA (RFC 2246 section 4.7): 00 01 FF.. 00 MD5 SHA-1.
    bool verify_legacy_rsa(array_const_ref<unsigned char> md5, array_const_ref<unsigned char> sha1,
                           array_const_ref<unsigned char> signature) const;

private:
    bool verify_input(const handshake::digitally_signed& received,
                      array_const_ref<array_const_ref<unsigned char>> parts,
                      const transcript* messages) const;
};

// Sets out to one DER UTF8String holding the text.
void encode_der_utf8_string(string_ref text, array<unsigned char>& out);

// ---- Background signing

enum class signature_work_kind : std::int32_t {
    certificate_verify = 0,
    server_key_exchange = 1,
    certificate_verify_1_3 = 2,
};

// Everything a signing work item needs, owned by the work.
struct signature_work_input {
    signature_work_kind kind = signature_work_kind::certificate_verify;
    protocol_version version = tls_1_2;
    array<signature_scheme> peer_schemes;
    // certificate_verify: the handshake messages so far.
    transcript handshake_messages;
    // server_key_exchange: the signed bytes; certificate_verify_1_3: the transcript hash.
    array<unsigned char> signed_bytes;
    // certificate_verify_1_3: the context string.
    string context;
};

// Runs the signing on the background pool of the default message loop; the handle's result is the
// signature once done. The certificate is shared, read only.
[[nodiscard]] auto_ptr<background_work_handle<signature>>
launch_signature_work(shared_ptr<const private_certificate> certificate, signature_work_input input,
                      const shared_ptr<message::dispatcher>& dispatcher = {});

} // namespace krel::protocol::tls
