#pragma once

// The TLS client's comparisons of what the server answered with what its ClientHello offered. A client
// accepts nothing it did not ask for: an extension it did not send (RFC 5246 section 7.4.1.4, RFC 8446
// section 4.2), a suite, compression method or version outside its offer, a downgrade that the server
// random betrays (RFC 8446 section 4.1.3), a use_srtp or ALPN answer that picks what was not offered
// (RFC 5764 section 4.1.1, RFC 7301 section 3.1). RC4 (RFC 7465) and TLS_NULL_WITH_NULL_NULL (RFC 5246
// appendix A.5) are refused whatever the offer held.
//
// Every function is pure over the records it is given and may be used from any thread. The alert a
// check returns is the one the handshake ends with; alert::none() accepts.

#include "krel_ecc_domain_parameters.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_extensions.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_identifiers.h"

#include <cstdint>

namespace krel::protocol::tls::client {

// Whether the block carries the extension as its writer would put it on the wire: an interpreted type
// with content within its wire limits (server_name with entries, lists of 1 to 32767 groups or schemes,
// 1 to 255 point formats, at least one SRTP profile, ALPN and certificate-authority names that fit, the
// encrypt_then_mac and renegotiation_info flags), or an entry of that type in the `unknown` list. A
// server's empty server_name acknowledgement counts as absent.
bool has_extension(const handshake::extensions& block, std::uint16_t type) noexcept;

// The server's extensions against the ClientHello as last sent. The ServerHello's block and the TLS 1.3
// EncryptedExtensions block (either may be null, a message not received) are taken together; the first
// failing rule decides:
//   - server_name, supported_groups, ec_point_formats, signature_algorithms, use_srtp, ALPN,
//     certificate_authorities, encrypt_then_mac, renegotiation_info (also allowed when the offered
//     suites hold TLS_EMPTY_RENEGOTIATION_INFO_SCSV 0x00FF), and every type the stack does not
//     interpret (allowed when the ClientHello's `unknown` list has that type): unsupported_extension
//     when the ClientHello did not carry it;
//   - a use_srtp answer that is not exactly one offered profile (the MKI is not compared), an ALPN answer
//     that is not exactly one offered name: illegal_parameter. These two are read from the
//     EncryptedExtensions from TLS 1.3 on and from the ServerHello below.
// supported_versions, cookie and key_share are judged by the hello handlers, not here.
alert check_server_extensions(const handshake::client_hello& offer,
                              const handshake::server_hello* server_hello,
                              const handshake::extensions* encrypted_extensions,
                              protocol_version negotiated_version) noexcept;

// The suite can run at the version: a known suite that is neither RC4 nor TLS_NULL_WITH_NULL_NULL; below
// TLS 1.3 a suite with a key exchange (not a TLS 1.3 suite), and below TLS 1.2 none of the suites with a
// SHA-256 or SHA-384 PRF, which RFC 5246 and RFC 5288 reserve for TLS 1.2; from TLS 1.3 on a TLS 1.3
// suite only.
bool is_usable_cipher_suite(cipher_suite suite, protocol_version version) noexcept;

// In the ClientHello's suite list and usable at the version.
bool is_offered_cipher_suite(const handshake::client_hello& offer, cipher_suite suite,
                             protocol_version version) noexcept;

// The last eight bytes of a server random are "DOWNGRD" followed by 0x00 or 0x01.
bool has_downgrade_sentinel(const handshake::random_value& server_random) noexcept;

// The ServerHello of a handshake below TLS 1.3 against the offer:
//   - its version must equal the version the record layer negotiated: else protocol_version;
//   - its suite must be offered and usable at that version, its compression method one of the offered
//     methods: else illegal_parameter;
//   - when max_version is TLS 1.2 or higher and the negotiated version is below it, the server random
//     must carry no downgrade sentinel: else illegal_parameter. A client whose highest version is the
//     negotiated one, or TLS 1.1 or lower, does not look.
alert check_server_hello_1_2(const handshake::client_hello& offer, const handshake::server_hello& hello,
                             protocol_version negotiated_version, protocol_version max_version) noexcept;

// An elliptic-curve group (15 to 28, 31 to 33) in the ClientHello's supported_groups; false for every
// other code, x25519, x448 and the ML-KEM groups included.
bool is_offered_group(const handshake::client_hello& offer, named_group group) noexcept;

// In the ClientHello's signature_algorithms.
bool is_offered_signature_scheme(const handshake::client_hello& offer, signature_scheme scheme) noexcept;

// The curve's group at that version (brainpool curves have their TLS 1.3 codes from TLS 1.3 on) is an
// offered group; false for a curve without a TLS code.
bool is_offered_curve(const handshake::client_hello& offer, public_key_cryptography::ecc::named_curve curve,
                      protocol_version version) noexcept;

} // namespace krel::protocol::tls::client
