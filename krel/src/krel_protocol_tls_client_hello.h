#pragma once

// What the TLS and DTLS client offers in its ClientHello and how the message is made: the record built
// from the options at start, its encoding into a one-record flight with its place in the transcript, the
// DTLS HelloVerifyRequest that makes it go again with a cookie (RFC 6347 section 4.2.1), and the one
// key share that the client makes once a TLS 1.3 HelloRetryRequest has named a group.
//
// The client makes no key share in advance: its first TLS 1.3 ClientHello carries an empty key_share
// list, and the server's HelloRetryRequest names the group the single share is then made for. It offers
// no resumption (no ticket, no pre-shared key), no extended master secret, no renegotiation_info and no
// status request. RC4 suites (RFC 7465) and TLS_NULL_WITH_NULL_NULL are never offered, whatever the
// options list.
//
// Functions run on the client's thread, except make_key_share, which is the body of a background work
// item and touches only its argument.

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_ecc_key_encoding.h"
#include "krel_ml_kem.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_extensions.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_prf.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include <cstdint>

namespace krel::protocol::tls::client {

// The lowest version an owner should start from when its settings name none: TLS 1.0 and 1.1 stay
// possible, but only when a setting asks for them (RFC 8996).
inline constexpr protocol_version default_min_version = tls_1_2;

// The suites an owner should offer when its settings name none: every usable suite of the identifier
// table, the TLS 1.2 AEAD ECDHE suites first; the weak ones (3DES, NULL) and the forbidden ones (RC4)
// are left out. Export and anonymous suites are not in the table at all.
array<cipher_suite> default_cipher_suites();

// The options that decide the offer, as the client's options hold them after start has adjusted the
// version range. The lists are views of the caller's arrays, read only during build_client_hello.
struct hello_options {
    transport_type transport = transport_type::tls;
    protocol_version min_version;
    protocol_version max_version;
    array_const_ref<cipher_suite> cipher_suites;
    array_const_ref<named_group> groups;
    // Empty: default_signature_schemes() of the public-key module.
    array_const_ref<signature_scheme> signature_schemes;
    array_const_ref<handshake::server_name> server_names;
    array_const_ref<std::uint16_t> srtp_profiles;
    array_const_ref<std::uint8_t> srtp_mki;
    array_const_ref<string> application_protocols;
};

// Fills the ClientHello record for the first send:
//   - legacy version: max_version, but TLS 1.2 when max_version is above it;
//   - random: the client random of the security parameters;
//   - legacy session id: 32 fresh random bytes over TLS when max_version reaches TLS 1.3 (RFC 8446
//     appendix D.4, middlebox compatibility), empty otherwise; the DTLS cookie empty;
//   - cipher suites: the options' suites in their order without RC4 and TLS_NULL_WITH_NULL_NULL,
//     completed for the version range by add_cipher_suites_1_3; compression methods {0};
//   - extensions: server_name; supported_groups adapted to the version range (adapt_groups_to_versions);
//     ec_point_formats {0, 1} when a group is an elliptic curve; signature_algorithms from TLS 1.2 on;
//     use_srtp with the profiles and the MKI; ALPN; supported_versions (TLS 1.3, then each lower version
//     down to min_version, at most TLS 1.0) and an empty key_share when max_version reaches TLS 1.3;
//     encrypt_then_mac when min_version is TLS 1.2 or lower. Each is left out when its list is empty.
void build_client_hello(const hello_options& options, const handshake::random_value& client_random,
                        handshake::client_hello& out);

// One send of the ClientHello: takes the next message sequence number (post-increment), encodes the
// message (type 1, 24-bit length, body), records it in the transcript and returns it as a flight of one
// handshake record of the write epoch, to be appended to the handshake transport's input.
handshake::flight client_hello_flight(const handshake::client_hello& hello, std::uint32_t& message_sequence,
                                      std::int32_t write_epoch, transcript& messages);

// A DTLS HelloVerifyRequest flight: exactly one record (else internal_error) holding a handshake message
// of type 3 whose body is server_version, a one-byte cookie length and exactly that many cookie bytes
// (else decode_error). On success the cookie replaces the ClientHello's and the transcript is emptied, so
// that neither the first ClientHello nor the HelloVerifyRequest is part of it (RFC 6347 section 4.2.6);
// the caller then sends the ClientHello again.
alert handle_hello_verify_request(const handshake::flight& flight, handshake::client_hello& hello,
                                  transcript& messages);

// The client's ephemeral key for the group a HelloRetryRequest named: the private key (elliptic-curve or
// ML-KEM; the other stays empty) and the share {group, public value}: the uncompressed point, or the
// ML-KEM encapsulation key. Private parts live in protected memory and are wiped with the record.
struct ephemeral_private_key {
    named_group group = named_group{};
    public_key_cryptography::ecc::private_key ec_key;
    public_key_cryptography::ml_kem::private_key mlkem_key;
    handshake::key_share_entry share;
};

// The body of the key-share work: a fresh key for an elliptic-curve group (15 to 28, 31 to 33) or an
// ML-KEM group (512 to 514); null for any other group (x25519 and x448 included) or when generation fails.
auto_ptr<ephemeral_private_key> make_key_share(named_group group);

using key_share_work = background_work_handle<auto_ptr<ephemeral_private_key>>;

// Launches make_key_share on the background pool of the default message loop; the owner places its
// completion message in the handle's notice(). A work whose handle is released by then delivers nothing.
[[nodiscard]] auto_ptr<key_share_work> launch_key_share_work(named_group group);

// The key-share completion: internal_error without a work (or one not done), handshake_failure when the
// work delivered no key; otherwise the ClientHello's client_shares become exactly that key's share and
// the caller sends the ClientHello again. The key stays in the work's result for the key exchange.
alert key_share_complete(const key_share_work* work, handshake::client_hello& hello);

} // namespace krel::protocol::tls::client
