#pragma once

// The built-in verifier of TLS peer certificate chains: is the chain a peer sent trusted for the host
// that was dialled? Path validation after RFC 5280 section 6 with these rules of its own: trust anchors
// are whole certificates (identified by the SHA-256 of their to-be-signed bytes) that end the chain; no
// certificate policies are processed; name constraints cover DNS names and IP addresses; the end entity
// must allow server authentication (strict policy); SHA-1 signatures can be refused; the host is
// matched against the end entity's names after RFC 6125.
//
// Where the verifier departs from the letter of RFC 5280 it only ever refuses more: names chain when
// they are byte-identical (no case or white-space folding); a critical extension that is not understood
// refuses the certificate whatever the policy says; name constraints apply under either policy; an
// anchor whose own extensions deny it CA rights or keyCertSign issues nothing; curves below 224 bits
// and explicit curve parameters are not accepted. An anchor's own signature and path length are not
// looked at.
//
// The path is built, not taken as sent: from the end entity, each step tries as issuer every certificate
// the peer sent and every certificate of the store whose subject is the issuer name (and whose key
// identifier does not contradict the authority key identifier), shortest paths first, until a path ends
// at a trust anchor and validates. Certificates the peer sent that do not decode or lead nowhere (an
// extra cross-signed root, say) are ignored. The search is bounded: paths of at most
// max_path_certificates, at most max_path_candidates partial paths, at most max_paths_checked complete
// ones validated.
//
// check_peer_chain never throws for bad input: every decoding failure, missing anchor, identity
// mismatch or validation failure gives a refusal with its cause (certificate_failure) and the reason
// text, which also goes to the incident log ("Cannot validate certificate chain" with the field
// "Reason"). No state survives a call; every function is re-entrant and runs on the caller's thread. The
// certificate store is read under the lock its owner holds.

#include <array>
#include <cstdint>
#include <optional>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_network_address.h"
#include "krel_string.h"
#include "krel_time_common.h"
#include "krel_x509_certificate.h"

namespace krel::public_key_cryptography {
class certificate_store;
}

namespace krel::public_key_cryptography::x509 {

// Two flags, passed by value; the settings keep them in this order.
struct validation_policy {
    // Require server authentication in the end entity's extended key usage and read wildcard names
    // strictly (no "*.com").
    bool strict_validation = true;
    // Accept certificates signed with SHA-1.
    bool accept_sha1 = false;
};
static_assert(sizeof(validation_policy) == 2);

enum class validation_result : std::int32_t {
    ok = 0,
    chain_error = 1,                    // too short, names do not chain, path too long
    certificate_rejected = 3,           // expiry, signature, CA rights, key usage, names, key purposes
    unsupported_critical_extension = 4, // a critical extension or name-constraint form not understood
    algorithm_rejected = 5,             // SHA-1 refused, or a signature algorithm not supported
};

// The texts of the log field "Reason", one per way validate_chain can fail.
namespace validation_reason {
inline constexpr char chain_empty[] = "The chain is empty";
inline constexpr char root_expired[] = "The trusted root certificate is expired";
inline constexpr char root_not_yet_valid[] = "The trusted root certificate is not valid yet";
inline constexpr char root_critical_extensions[] =
    "The trusted root certificate has unsupported critical extensions";
inline constexpr char unsupported_name_form[] =
    "A certificate has name constraints with an unsupported critical name form";
inline constexpr char algorithm_mismatch[] = "A certificate signature algorithm identifiers don't match";
inline constexpr char sha1_refused[] =
    "A certificate uses a SHA-1 signature algorithm, which the policy rejects";
inline constexpr char unsupported_algorithm[] = "A certificate uses unsupported signature algorithm";
inline constexpr char bad_signature[] = "A certificate's signature is not valid";
inline constexpr char expired[] = "A certificate is expired";
inline constexpr char not_yet_valid[] = "A certificate is not valid yet";
inline constexpr char names_do_not_chain[] = "A certificate issuer name and issuer subject name don't match";
inline constexpr char name_constraint_violated[] =
    "A certificate's subject alternative name violates a name constraint";
inline constexpr char no_server_auth[] =
    "The end-entity certificate's Extended Key Usage does not permit server authentication";
inline constexpr char end_entity_critical_extensions[] =
    "The end-entity certificate has unsupported critical extensions";
inline constexpr char not_a_ca[] =
    "An issuer certificate uses unsupported version or is not intended for signing other certificates";
inline constexpr char path_too_long[] = "The certificate chain violates chain size constraint";
inline constexpr char no_key_cert_sign[] =
    "An issuer certificate is not intended for signing other certificates";
inline constexpr char critical_extensions[] = "A certificate has unsupported critical extensions";
// The two of check_peer_chain alone.
inline constexpr char no_trusted_issuer[] = "No path of issuers leads to a trusted certificate";
inline constexpr char host_mismatch[] = "The end-entity certificate does not name the host";
} // namespace validation_reason

// Why a chain was refused, in the terms a caller reports and a user decides on.
enum class certificate_failure : std::int32_t {
    none = 0,
    malformed = 1,      // the end entity does not decode, or nothing was sent
    unknown_issuer = 2, // no path leads to a trusted certificate
    name_mismatch = 3,  // a trusted chain for another host
    expired = 4,
    not_yet_valid = 5,
    weak_signature = 6,        // SHA-1 refused, or an algorithm, curve or key size not accepted
    bad_signature = 7,         // a signature that does not verify, or mismatched algorithm identifiers
    bad_usage = 8,             // key purpose, CA rights, key usage, path length or name constraints
    unsupported_extension = 9, // a critical extension or name-constraint form not understood
};

// The cause of one validation_reason text; unknown_issuer for a text that is none of them.
[[nodiscard]] certificate_failure failure_of(const char* reason) noexcept;

// A sentence for the cause, for logs, errors and the user ("The certificate has expired").
[[nodiscard]] const char* failure_text(certificate_failure failure) noexcept;

// The answer of check_peer_chain: the cause and the reason text behind it (null when trusted, or when
// the chain or the anchors were empty).
struct peer_chain_verdict {
    certificate_failure failure = certificate_failure::malformed;
    const char* reason = nullptr;

    bool trusted() const noexcept { return failure == certificate_failure::none; }
};

// The bounds of the path search.
inline constexpr std::int32_t max_path_certificates = 10;
inline constexpr std::int32_t max_path_candidates = 256;
inline constexpr std::int32_t max_paths_checked = 16;

// SHA-256 of the certificate's to-be-signed bytes: the key of the trust anchor sets.
using certificate_digest_type = std::array<unsigned char, 32>;
certificate_digest_type certificate_digest(const certificate& c);

// A sorted set of certificate digests. Filled once, then read by any number of threads.
class trust_anchor_set {
public:
    // Adds the certificate's digest (a digest already present is kept once).
    void add(const certificate& c);
    void add_digest(const certificate_digest_type& digest);
    // A DER Certificate element at the start of `der`; false (set unchanged) when it does not decode.
    [[nodiscard]] bool add_der(der::cursor der);

    bool contains(const certificate_digest_type& digest) const noexcept;
    std::int32_t size() const noexcept { return _keys.size(); }

private:
    array<certificate_digest_type> _keys;
};

// The DNS-name and IP-address constraints gathered along a chain, from the anchor down. A name must lie
// within some name of every permitted set of its form and within no excluded name.
class name_constraints_state {
public:
    // Gathers the certificate's NameConstraints. False when the extension is critical and holds a
    // subtree that is not a DNS name or IP address with minimum 0 and no maximum; such subtrees of a
    // non-critical extension are ignored.
    [[nodiscard]] bool add(const certificate& c);

    // The certificate's DNS names and IP addresses satisfy the constraints. Without a SubjectAltName an
    // end entity's common names that read as host names stand in for DNS names, since the host is
    // matched against them then.
    bool permits(const certificate& c, bool end_entity) const;

    array<array<string>> permitted_dns;
    array<string> excluded_dns;
    // Address and mask, 8 bytes (IPv4) or 32 bytes (IPv6).
    array<array<array<unsigned char>>> permitted_ip;
    array<array<unsigned char>> excluded_ip;
};

// The whole decision for a peer: see the top of this file. `chain` holds the peer's DER certificates, end
// entity first; `store` (may be null) supplies missing issuers; null anchor sets are skipped. An end
// entity that is itself a trust anchor is trusted for the hosts it names, whatever its dates. The chain
// is judged before the host, so a chain nobody vouches for is an unknown issuer whatever it names.
[[nodiscard]] peer_chain_verdict check_peer_chain(const std::optional<network::address>& identity,
                                                  array_const_ref<der::cursor> chain,
                                                  const certificate_store* store,
                                                  array_const_ref<const trust_anchor_set*> anchors,
                                                  const time::parts& now, validation_policy policy);

// check_peer_chain(...).trusted().
[[nodiscard]] bool verify_peer_chain(const std::optional<network::address>& identity,
                                     array_const_ref<der::cursor> chain, const certificate_store* store,
                                     array_const_ref<const trust_anchor_set*> anchors, const time::parts& now,
                                     validation_policy policy);

// Validates chain[0] (end entity) up to chain[n - 1] (the trust anchor, taken as trusted). On failure the
// reason (one of validation_reason) is logged and, when `reason` is given, stored there.
[[nodiscard]] validation_result validate_chain(array_const_ref<const certificate*> chain,
                                               const time::parts& now, validation_policy policy,
                                               const char** reason = nullptr);

// The certificate names the peer: iPAddress names are compared only when the host is an IP literal (or
// the identity has no host text but a numeric address), DNS names and common names only when it is a
// host name. No identity matches nothing.
[[nodiscard]] bool matches_peer_identity(const std::optional<network::address>& identity,
                                         const certificate& c, validation_policy policy);

// One DNS-name pattern against a host name: exact (ASCII case-insensitive) or a single leading "*."
// label standing for one label or nothing ("*.example.org" matches "a.example.org" and ".example.org").
// With `strict` the part after "*." must itself hold a full stop. A name written absolute (one trailing
// full stop, "localhost.") is the same name as without it, on either side.
[[nodiscard]] bool match_host_pattern(string_ref pattern, string_ref host, bool strict) noexcept;

[[nodiscard]] bool is_trust_anchor(array_const_ref<const trust_anchor_set*> anchors, const certificate& c);

namespace signature_status {
inline constexpr std::int32_t valid = 0;
inline constexpr std::int32_t invalid = 1;
inline constexpr std::int32_t unsupported = 2;
inline constexpr std::int32_t malformed = 3;
} // namespace signature_status

// ECDSA (SHA-1, SHA-256, SHA-384, SHA-512 over a named curve), ML-DSA and RSA signatures of `data` by the
// issuer's key; see signature_status.
[[nodiscard]] std::int32_t verify_certificate_signature(const algorithm_identifier& algorithm,
                                                        array_const_ref<unsigned char> data,
                                                        const bit_string& signature,
                                                        const subject_public_key_info& issuer_key);

// A critical extension the verifier does not act on: one no known decoder took (unknown, repeated or
// undecodable), InhibitAnyPolicy or PolicyConstraints.
[[nodiscard]] bool has_unsupported_critical_extensions(validation_policy policy, const certificate& c);

// The DNS name equals the constraint or ends in "." plus the constraint (leading full stops of the
// constraint ignored; an empty constraint admits every name).
[[nodiscard]] bool dns_name_within(string_ref name, string_ref constraint) noexcept;

// NotBefore <= now <= NotAfter, every one of the three a valid date and time of day.
[[nodiscard]] bool validity_contains(const validity& v, const time::parts& now) noexcept;
// Of a validity that does not contain `now`: true when `now` is before NotBefore (all three valid).
[[nodiscard]] bool validity_starts_later(const validity& v, const time::parts& now) noexcept;

} // namespace krel::public_key_cryptography::x509
