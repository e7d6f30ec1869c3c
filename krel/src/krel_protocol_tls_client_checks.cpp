/*
 * Compares a server's answer with the ClientHello that prompted it and turns a mismatch into a
 * fatal alert or a plain false. has_extension is the base: both sides of the extension comparison
 * go through it, so "offered" and "answered" are measured by the same limits.
 * check_server_extensions first looks for types that were not asked for, then lets check_srtp and
 * check_alpn judge the chosen values. check_server_hello_1_2 covers version, suite, compression
 * method and downgrade, reaching the suite tables through is_offered_cipher_suite. No state is
 * kept between calls, so the checks themselves need no order.
 */
#include "krel_protocol_tls_client_checks.h"

#include <cstring>

namespace krel::protocol::tls::client {

namespace {

namespace type = handshake::extension_type;

constexpr alert unsupported_extension = alert::fatal(alert_description::unsupported_extension);
constexpr alert illegal_parameter = alert::fatal(alert_description::illegal_parameter);

// Both bounds are inclusive. The arguments are 64-bit, so sizes and the list totals summed below
// can be compared without narrowing.
bool fits(std::int64_t n, std::int64_t min, std::int64_t max) noexcept {
    return n >= min && n <= max;
}

// The interpreted types whose presence in a server block needs the same type in the offer.
constexpr std::uint16_t answered_types[] = {
    type::server_name,
    type::supported_groups,
    type::ec_point_formats,
    type::signature_algorithms,
    type::use_srtp,
    type::application_layer_protocol_negotiation,
    type::certificate_authorities,
    type::encrypt_then_mac,
};

// Decides where has_extension looks: a type listed here is never searched for in the `unknown`
// list. A type added here without its own case in has_extension therefore reads as absent, as
// supported_versions, cookie and key_share do.
bool is_interpreted(std::uint16_t t) noexcept {
    switch (t) {
    case type::server_name:
    case type::supported_groups:
    case type::ec_point_formats:
    case type::signature_algorithms:
    case type::use_srtp:
    case type::application_layer_protocol_negotiation:
    case type::encrypt_then_mac:
    case type::supported_versions:
    case type::cookie:
    case type::certificate_authorities:
    case type::key_share:
    case type::renegotiation_info:
        return true;
    default:
        return false;
    }
}

// A null block counts as one without extensions, so callers can pass on a message that was not
// received.
bool server_has(const handshake::server_hello* hello, const handshake::extensions* encrypted,
                std::uint16_t t) noexcept {
    return (hello != nullptr && has_extension(hello->extensions, t)) ||
           (encrypted != nullptr && has_extension(*encrypted, t));
}

bool offer_has_unknown(const handshake::client_hello& offer, std::uint16_t t) noexcept {
    for (const handshake::unknown_extension& entry : offer.extensions.unknown)
        if (entry.type == t)
            return true;
    return false;
}

// Entries with an interpreted type are skipped here, because check_server_extensions judges those
// from the typed fields. For the others a matching type in the offer's `unknown` list is enough;
// the data is not compared.
alert check_unknown(const handshake::client_hello& offer, const handshake::extensions* block) noexcept {
    if (block == nullptr)
        return alert::none();
    for (const handshake::unknown_extension& entry : block->unknown)
        if (!is_interpreted(entry.type) && !offer_has_unknown(offer, entry.type))
            return unsupported_extension;
    return alert::none();
}

// Two signals count: the extension itself or suite code 0x00FF. An offer with an empty
// renegotiation_info field but 0x00FF among its suites still permits the server's extension.
bool offers_renegotiation(const handshake::client_hello& offer) noexcept {
    if (has_extension(offer.extensions, type::renegotiation_info))
        return true;
    for (const cipher_suite suite : offer.cipher_suites)
        if (suite == cipher_suite::from_code(0x00FF))
            return true;
    return false;
}

alert check_srtp(const handshake::client_hello& offer, const handshake::extensions& answer) noexcept {
    if (!has_extension(answer, type::use_srtp))
        return alert::none();
    // The count is tested before profiles[0] is read. Two profiles fail even if both were offered,
    // since the answer has to be one choice.
    if (answer.srtp.profiles.size() != 1)
        return illegal_parameter;
    for (const handshake::srtp_profile& profile : offer.extensions.srtp.profiles)
        if (profile == answer.srtp.profiles[0])
            return alert::none();
    return illegal_parameter;
}

alert check_alpn(const handshake::client_hello& offer, const handshake::extensions& answer) noexcept {
    if (!has_extension(answer, type::application_layer_protocol_negotiation))
        return alert::none();
    if (answer.application_protocols.size() != 1)
        return illegal_parameter;
    const string& chosen = answer.application_protocols[0];
    // Names are compared byte for byte, so an offered "h2" does not match an answered "H2".
    for (const string& name : offer.extensions.application_protocols)
        if (name.view() == chosen.view())
            return alert::none();
    return illegal_parameter;
}

} // namespace

// Interpreted types are judged from their typed fields, the rest from the `unknown` list. Content
// outside its limits makes the extension read as absent rather than raising an error, so callers
// cannot tell the two apart.
bool has_extension(const handshake::extensions& block, std::uint16_t t) noexcept {
    switch (t) {
    case type::server_name: {
        if (block.server_names.empty())
            return false;
        std::int64_t list = 0;
        // An entry costs one type byte, plus a two-byte length and the name when the name's size
        // is in range. An 11-byte host name adds 1 + 2 + 11 = 14; an entry with an empty name adds
        // 1.
        for (const handshake::server_name& entry : block.server_names)
            list += 1 + (fits(entry.host_name.size(), 1, 65535) ? 2 + entry.host_name.size() : 0);
        return list <= 65535;
    }
    case type::supported_groups:
        // The list length on the wire is a 16-bit byte count and a group takes two bytes, so 32767
        // groups (65534 bytes) is the most that fits.
        return fits(block.supported_groups.size(), 1, 32767);
    case type::ec_point_formats:
        return fits(block.ec_point_formats.size(), 1, 255);
    case type::signature_algorithms:
        return fits(block.signature_algorithms.size(), 1, 32767);
    case type::use_srtp:
        return !block.srtp.profiles.empty();
    case type::application_layer_protocol_negotiation: {
        // Names outside 1 to 255 bytes are left out of the sum instead of failing the block. "h2"
        // and "http/1.1" give 3 + 9 = 12. The lower bound of 2 is a length byte plus a one-byte
        // name, so a list with no valid name is absent.
        std::int64_t list = 0;
        for (const string& name : block.application_protocols)
            if (fits(name.size(), 1, 255))
                list += 1 + name.size();
        return fits(list, 2, 65535);
    }
    case type::certificate_authorities: {
        std::int64_t list = 0;
        for (const string& name : block.certificate_authorities)
            if (fits(name.size(), 1, 65535))
                list += 2 + name.size();
        // The minimum of 3 is a two-byte length and a one-byte name.
        return fits(list, 3, 65535);
    }
    case type::encrypt_then_mac:
        return block.encrypt_then_mac;
    case type::renegotiation_info:
        return block.renegotiation_info_present && block.renegotiated_connection.size() <= 255;
    default:
        break;
    }
    // Interpreted types without a case above end here, so an `unknown` entry that carries such a
    // code is not taken for the extension. Code 0xFFFF is refused as well.
    if (t == 0xFFFF || is_interpreted(t))
        return false;
    for (const handshake::unknown_extension& entry : block.unknown)
        if (entry.type == t && entry.data.size() <= 65535)
            return true;
    return false;
}

alert check_server_extensions(const handshake::client_hello& offer,
                              const handshake::server_hello* server_hello,
                              const handshake::extensions* encrypted_extensions,
                              protocol_version negotiated_version) noexcept {
    for (const std::uint16_t t : answered_types)
        if (server_has(server_hello, encrypted_extensions, t) && !has_extension(offer.extensions, t))
            return unsupported_extension;
    // Kept out of answered_types because the offer may signal it through a cipher suite, which
    // has_extension does not look at.
    if (server_has(server_hello, encrypted_extensions, type::renegotiation_info) &&
        !offers_renegotiation(offer))
        return unsupported_extension;
    for (const alert a : {check_unknown(offer, server_hello ? &server_hello->extensions : nullptr),
                          check_unknown(offer, encrypted_extensions)})
        if (!a.is_none())
            return a;
    // The choice depends on the negotiated version, not on which pointers are set: from TLS 1.3
    // on, a use_srtp or ALPN value in the ServerHello is not compared. If the chosen block is null
    // there is nothing to compare and the result is alert::none().
    const handshake::extensions* answers = negotiated_version >= tls_1_3
                                               ? encrypted_extensions
                                               : (server_hello ? &server_hello->extensions : nullptr);
    if (answers == nullptr)
        return alert::none();
    const alert srtp = check_srtp(offer, *answers);
    if (!srtp.is_none())
        return srtp;
    return check_alpn(offer, *answers);
}

bool is_usable_cipher_suite(cipher_suite suite, protocol_version version) noexcept {
    const cipher_suite_algorithms found = find_cipher_suite(suite, version);
    if (found.bulk_cipher == bulk_cipher_algorithm::none)
        return false; // unknown, or RC4
    if (found.key_exchange == key_exchange_algorithm::null)
        return false; // TLS_NULL_WITH_NULL_NULL, the unprotected initial state
    // A table entry with key exchange `none` marks a TLS 1.3 suite. The same value that is
    // required here is refused just below for lower versions.
    if (version >= tls_1_3)
        return found.key_exchange == key_exchange_algorithm::none;
    if (found.key_exchange == key_exchange_algorithm::none)
        return false;
    const cipher_suite_info* row = cipher_suite_row(suite);
    // The row is read only below TLS 1.2, where the suite must have the legacy PRF.
    return version >= tls_1_2 || row->prf == prf_algorithm::legacy;
}

bool is_offered_cipher_suite(const handshake::client_hello& offer, cipher_suite suite,
                             protocol_version version) noexcept {
    // Usability comes first, so a suite that was offered for another version is still refused at
    // this one.
    if (!is_usable_cipher_suite(suite, version))
        return false;
    for (const cipher_suite offered : offer.cipher_suites)
        if (offered == suite)
            return true;
    return false;
}

bool has_downgrade_sentinel(const handshake::random_value& server_random) noexcept {
    static constexpr std::uint8_t prefix[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    // The random has 32 bytes: the seven prefix bytes sit at indexes 24 to 30 and the marker at
    // 31. Both values of the marker count, whatever version was negotiated.
    return std::memcmp(server_random + 24, prefix, sizeof prefix) == 0 &&
           (server_random[31] == 0x00 || server_random[31] == 0x01);
}

alert check_server_hello_1_2(const handshake::client_hello& offer, const handshake::server_hello& hello,
                             protocol_version negotiated_version, protocol_version max_version) noexcept {
    // The second condition refuses TLS 1.3 and above even when the two versions agree, since this
    // check is for the older ServerHello.
    if (!(hello.legacy_version == negotiated_version) || negotiated_version >= tls_1_3)
        return alert::fatal(alert_description::protocol_version);
    if (!is_offered_cipher_suite(offer, hello.cipher_suite, negotiated_version))
        return illegal_parameter;
    // Starts false, so an offer with an empty method list refuses whatever the server chose.
    bool compression_offered = false;
    for (const std::uint8_t method : offer.compression_methods)
        compression_offered = compression_offered || method == hello.compression_method;
    if (!compression_offered)
        return illegal_parameter;
    // RFC 8446 section 4.1.3: a client that could have had a higher version than the one negotiated
    // looks for the sentinel that a TLS 1.3 (or, for 0x00, TLS 1.2) server leaves when it is made to
    // answer lower; finding it means an attacker removed the higher versions from the offer.
    if (max_version >= tls_1_2 && negotiated_version < max_version && has_downgrade_sentinel(hello.random))
        return illegal_parameter;
    return alert::none();
}

bool is_offered_group(const handshake::client_hello& offer, named_group group) noexcept {
    if (!is_elliptic_curve_group(group))
        return false;
    for (const named_group offered : offer.extensions.supported_groups)
        if (offered == group)
            return true;
    return false;
}

bool is_offered_signature_scheme(const handshake::client_hello& offer, signature_scheme scheme) noexcept {
    for (const signature_scheme offered : offer.extensions.signature_algorithms)
        if (offered == scheme)
            return true;
    return false;
}

bool is_offered_curve(const handshake::client_hello& offer, public_key_cryptography::ecc::named_curve curve,
                      protocol_version version) noexcept {
    const optional<named_group> group = curve_to_named_group(curve, version);
    // The optional is tested before it is dereferenced; a curve that has no group at this version
    // yields false.
    return group && is_offered_group(offer, *group);
}

} // namespace krel::protocol::tls::client
