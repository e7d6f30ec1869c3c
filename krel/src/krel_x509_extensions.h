#pragma once

// The Extensions field of a certificate (RFC 5280 4.2): one optional slot for each of the ten
// extensions the system understands and a list of all others, the DER decoding of the field into that
// record, its writing back, and the small queries chain verification asks of it.
//
// Decoding takes DER from outside: a malformed Extension element fails the whole field (and with it the
// certificate); a known extension whose value does not decode, or a second occurrence of one, is kept
// among the other extensions with its critical flag, where chain verification judges it. Integers in
// values are non-negative INTEGERs of one to four content bytes that fit in 31 bits; a value element
// followed by stray bytes inside its OCTET STRING does not decode.
//
// Plain values; one thread at a time per object. Every byte field is wiped before it is freed.

#include <cstdint>
#include <optional>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_byte_buffer.h"
#include "krel_x509_name.h"

namespace krel::public_key_cryptography::x509 {

namespace extension_oid {
inline constexpr std::uint32_t authority_key_identifier[] = {2, 5, 29, 35};
inline constexpr std::uint32_t subject_key_identifier[] = {2, 5, 29, 14};
inline constexpr std::uint32_t key_usage[] = {2, 5, 29, 15};
inline constexpr std::uint32_t subject_alt_name[] = {2, 5, 29, 17};
inline constexpr std::uint32_t issuer_alt_name[] = {2, 5, 29, 18};
inline constexpr std::uint32_t basic_constraints[] = {2, 5, 29, 19};
inline constexpr std::uint32_t name_constraints[] = {2, 5, 29, 30};
inline constexpr std::uint32_t policy_constraints[] = {2, 5, 29, 36};
inline constexpr std::uint32_t extended_key_usage[] = {2, 5, 29, 37};
inline constexpr std::uint32_t inhibit_any_policy[] = {2, 5, 29, 54};
} // namespace extension_oid

// Key purposes (RFC 5280 4.2.1.12).
namespace key_purpose {
inline constexpr std::uint32_t server_auth[] = {1, 3, 6, 1, 5, 5, 7, 3, 1};
inline constexpr std::uint32_t client_auth[] = {1, 3, 6, 1, 5, 5, 7, 3, 2};
inline constexpr std::uint32_t code_signing[] = {1, 3, 6, 1, 5, 5, 7, 3, 3};
inline constexpr std::uint32_t email_protection[] = {1, 3, 6, 1, 5, 5, 7, 3, 4};
inline constexpr std::uint32_t time_stamping[] = {1, 3, 6, 1, 5, 5, 7, 3, 8};
inline constexpr std::uint32_t ocsp_signing[] = {1, 3, 6, 1, 5, 5, 7, 3, 9};
inline constexpr std::uint32_t any_extended_key_usage[] = {2, 5, 29, 37, 0};
} // namespace key_purpose

struct authority_key_identifier {
    sensitive_pod_buffer<unsigned char> key_identifier; // empty when absent
    sensitive_pod_buffer<unsigned char>
        serial_number; // authorityCertSerialNumber as encoded, empty when absent
    bool critical = false;
};

struct subject_key_identifier {
    sensitive_pod_buffer<unsigned char> key_identifier;
    bool critical = false;
};

// The BIT STRING's first bit is the most significant bit of `bits`.
struct key_usage {
    static constexpr std::uint32_t digital_signature = 0x80000000;
    static constexpr std::uint32_t non_repudiation = 0x40000000;
    static constexpr std::uint32_t key_encipherment = 0x20000000;
    static constexpr std::uint32_t data_encipherment = 0x10000000;
    static constexpr std::uint32_t key_agreement = 0x08000000;
    static constexpr std::uint32_t key_cert_sign = 0x04000000;
    static constexpr std::uint32_t crl_sign = 0x02000000;
    static constexpr std::uint32_t encipher_only = 0x01000000;
    static constexpr std::uint32_t decipher_only = 0x00800000;

    // All bits of the mask are set.
    bool has(std::uint32_t mask) const noexcept { return (bits & mask) == mask; }

    std::uint32_t bits = 0;
    bool critical = false;
};

struct alternative_names {
    array<general_name> names;
    bool critical = false;
};

struct basic_constraints {
    bool ca = false;
    std::int32_t path_length = -1; // -1 when absent
    bool critical = false;
};

struct general_subtree {
    general_name base;
    std::int32_t minimum = 0;
    std::int32_t maximum = -1; // -1 when absent
};

struct name_constraints {
    array<general_subtree> permitted;
    array<general_subtree> excluded;
    bool critical = false;
};

struct policy_constraints {
    std::int32_t require_explicit_policy = -1; // -1 when absent
    std::int32_t inhibit_policy_mapping = -1;  // -1 when absent
    bool critical = false;
};

struct extended_key_usage {
    // The list holds that identifier (same arcs, same count).
    bool contains(array_const_ref<std::uint32_t> purpose) const noexcept;
    // Adds the purpose at the end unless an element already matches (present), or removes every matching
    // element keeping the others' order (absent). A purpose has nine arcs (those under 1.3.6.1.5.5.7.3);
    // another count raises krel::general_exception. Returns the list, so that calls chain.
    extended_key_usage& set(array_const_ref<std::uint32_t> purpose, bool present);

    array<object_identifier> purposes;
    bool critical = false;
};

struct inhibit_any_policy {
    std::int32_t skip_certs = 0;
    bool critical = false;
};

// An extension as it stands in the certificate.
struct extension {
    object_identifier oid;
    bool critical = false;
    sensitive_pod_buffer<unsigned char> value; // the content of extnValue
};

class extensions {
public:
    // The content of the SEQUENCE inside [3]: one or more Extension elements. On success the record is
    // replaced; on failure it is unchanged. Refused besides malformed elements: an extension identifier
    // that appears twice, and a critical flag (or BasicConstraints cA) byte other than 00 or FF.
    [[nodiscard]] bool decode(der::cursor content);

    // Fills the slot of a known extension when its slot is empty and its value decodes; false leaves the
    // record unchanged.
    [[nodiscard]] bool take_known(const extension& item);

    // Appends the Extension elements (no enclosing SEQUENCE): the present slots in slot order, then the
    // other extensions in their order.
    void encode(array<unsigned char>& out) const;

    // A child per present slot in slot order (taken when one of that name exists), then a new child
    // "Extension" per other extension; each with attributes "Identifier" and "IsCritical"
    // (krel_x509_dump.cpp).
    xml::tree& dump(xml::tree& node) const;

    // No slot present and no other extension.
    bool empty() const noexcept;

    void swap(extensions& other) noexcept;

    std::optional<x509::authority_key_identifier> authority_key_identifier;
    std::optional<x509::subject_key_identifier> subject_key_identifier;
    std::optional<x509::key_usage> key_usage;
    std::optional<alternative_names> subject_alt_name;
    std::optional<alternative_names> issuer_alt_name;
    std::optional<x509::basic_constraints> basic_constraints;
    std::optional<x509::name_constraints> name_constraints;
    std::optional<x509::policy_constraints> policy_constraints;
    std::optional<x509::extended_key_usage> extended_key_usage;
    std::optional<x509::inhibit_any_policy> inhibit_any_policy;
    array<extension> others;
};

} // namespace krel::public_key_cryptography::x509
