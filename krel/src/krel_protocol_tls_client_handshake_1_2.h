#pragma once

// The client's side of a full TLS 1.2 handshake, also TLS 1.0 and 1.1, DTLS 1.0 and 1.2 (RFC 5246,
// RFC 4346, RFC 2246, RFC 6347): the server's first flight read and checked against the offer, the key
// exchange computed as background work while the owner judges the server's certificate, the client's
// flight (Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec, Finished) and the check
// of the server's ChangeCipherSpec and Finished. There is no resumption and no renegotiation.
//
// The functions work on an explicit handshake_state that the client's per-handshake context holds;
// they neither send nor change the client's state. The caller appends the flights they assemble to the
// handshake transport, installs new security parameters into the record layer, and ends the handshake
// with the alert a function returns (alert::none() goes on). Everything runs on the client's thread;
// the key-exchange and signature works run on the background pool with copies of their inputs and
// deliver their results through their handles.

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_ecc_key_encoding.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_client_hello.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_key_agreement.h"
#include "krel_protocol_tls_prf.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_protocol_tls_security_parameters.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_x509_certificate.h"

#include <cstdint>

namespace krel::protocol::tls::client {

// What the server's flight supplied for the key exchange.
struct server_parameters {
    // The key of the server's leaf certificate.
    peer_public_key certificate_key;
    bool has_certificate_key = false;
    // DHE and ECDHE: the ServerKeyExchange (parameters and their signature) and the parameter bytes as
    // received, which the signature covers after the two randoms.
    handshake::server_key_exchange key_exchange;
    bool has_key_exchange = false;
    string signed_params;
    // ECDHE: the server's point as a key of the named curve.
    public_key_cryptography::ecc::public_key ecdh_key;
};

using key_exchange_work = background_work_handle<key_agreement_result>;
using signature_work = background_work_handle<signature>;

// What one handshake keeps, shared by the ClientHello, the TLS 1.2 path and the extension checks. The
// client fills the option copies at start (prepare_handshake_state does the ClientHello part); the rest
// starts empty. Members in dependency order for destruction: the work handles go first, so that a work
// still running is abandoned before the records it was started for.
struct handshake_state {
    // Copies of the options.
    transport_type transport = transport_type::tls;
    protocol_version min_version;
    protocol_version max_version;
    std::uint32_t min_rsa_bits = 2048;
    std::uint32_t min_dh_bits = 2048;
    std::uint64_t dh_prime_test_iterations = 0;
    // The DTLS message_seq of the next message sent (post-increment); 0 first.
    std::uint32_t message_sequence = 0;
    tls::transcript transcript;
    // As last sent.
    handshake::client_hello client_hello;
    // The server's flight.
    auto_ptr<handshake::server_hello> server_hello;
    auto_ptr<public_key_cryptography::x509::certificate> server_certificate;
    // The DER bytes of every certificate of the server's Certificate message, in order.
    array<string> server_chain;
    auto_ptr<server_parameters> server_params;
    auto_ptr<handshake::certificate_request> certificate_request;
    // Set by the owner when the server asked for a certificate; null answers without one.
    shared_ptr<const private_certificate> client_certificate;
    // The client's flight being assembled (at most six records).
    handshake::flight outgoing_flight;
    auto_ptr<key_share_work> key_share;
    auto_ptr<key_exchange_work> key_exchange;
    auto_ptr<signature_work> signature;
    // Where the key exchange and signature work report back: the owner's thread (empty: the default
    // message loop).
    shared_ptr<message::dispatcher> dispatcher;
};

// Copies the version range and transport into the state, sets the transcript's transport and builds
// the ClientHello (build_client_hello).
void prepare_handshake_state(handshake_state& state, const hello_options& options,
                             const handshake::random_value& client_random);

// Steps 1 to 6 of the server's first flight, the records taken in order, each accepted message recorded
// in the transcript:
//   1. ServerHello (a handshake record of type 2, else internal_error; decoding, else decode_error),
//      checked by check_server_hello_1_2; it sets the server random, the suite's algorithms, the
//      compression method and encrypt-then-MAC (RFC 7366: a CBC suite, offered and echoed) in
//      `parameters` and is kept in the state.
//   2. Certificate, when the next message has type 11: a well-formed list (decode_error), not empty and
//      with a leaf that parses and yields a key (bad_certificate); an RSA modulus of min_rsa_bits or more
//      (insufficient_security), a curve among the offered groups (bad_certificate), no other key kind
//      (internal_error). Leaf, key and chain are kept.
//   3. ServerKeyExchange: none for RSA key transport (unexpected_message when present); required for
//      DHE and ECDHE (unexpected_message when absent) and consumed exactly (decode_error). DHE: a prime of
//      min_dh_bits or more (insufficient_security); ECDHE: a named curve among the offered groups; from
//      TLS 1.2 on an offered signature scheme (illegal_parameter). Its signature is checked by the
//      key-exchange work.
//   4. CertificateRequest when type 13 follows (decode_error when malformed), kept.
//   5. ServerHelloDone: type 14 and the flight's last record (internal_error), empty (decode_error).
//   6. check_server_extensions.
// negotiated_version is the version the record layer learnt from the ServerHello record.
alert read_server_flight_1_2(handshake_state& state, security_parameters& parameters,
                             const handshake::flight& flight, protocol_version negotiated_version);

// Everything the key-exchange work needs, owned by it.
struct key_exchange_input {
    transport_type transport = transport_type::tls;
    protocol_version version;
    // The ClientHello's legacy version, the first two bytes of an RSA pre-master secret (RFC 5246
    // section 7.4.7.1).
    protocol_version client_version;
    std::uint64_t dh_prime_test_iterations = 0;
    auto_ptr<server_parameters> server;
};

// Takes the server parameters out of the state into the work's input. handshake_failure when the suite's
// key exchange lacks what it needs (RSA: an RSA certificate key; DHE and ECDHE: a certificate key and the
// ServerKeyExchange). `needed` false (and no alert) for a kind that has no key exchange of this path.
alert make_key_exchange_input(handshake_state& state, const security_parameters& parameters,
                              protocol_version negotiated_version, key_exchange_input& out, bool& needed);

// The work's body. DHE and ECDHE first verify the ServerKeyExchange signature over client random, server
// random and the parameters with the certificate key: false, nothing to deliver, when it fails. Then the
// key agreement runs into result.parameters (which the caller has set to a copy of the connection's);
// result.outcome is its alert and result.message the whole ClientKeyExchange message (type 16, 24-bit
// length, the encrypted pre-master secret or Yc with a 2-byte length, or the point with a 1-byte length).
bool run_key_exchange(const key_exchange_input& input, key_agreement_result& result);

// Step 7, generate_final_security_parameters: make_key_exchange_input, then the work launched on the
// default loop's pool and its handle kept in state.key_exchange. The caller places the completion in
// the handle's notice() and runs generate_final_security_parameters_complete when both the work has
// ended and the owner has continued the handshake.
alert generate_final_security_parameters(handshake_state& state, const security_parameters& parameters,
                                         protocol_version negotiated_version);

// read_server_flight_1_2 followed by generate_final_security_parameters.
alert handshake_server_hello_1_2(handshake_state& state, security_parameters& parameters,
                                 const handshake::flight& flight, protocol_version negotiated_version);

// The key-exchange completion: internal_error without a work or before it has ended, handshake_failure
// when it delivered nothing, the result's own alert when it failed. Otherwise the result's parameters
// replace `parameters` (the caller then installs them as the record layer's pending keys); a Certificate
// answers a CertificateRequest (the client certificate's chain, or an empty list without one); the
// ClientKeyExchange follows, both recorded and added to the outgoing flight with the write epoch. With a
// request and a client certificate a signature work is launched over the transcript so far (with the
// request's signature schemes) and `signing` is set: the caller sends the flight when it ends. Otherwise
// the caller calls send_client_flight at once.
alert generate_final_security_parameters_complete(handshake_state& state, security_parameters& parameters,
                                                  protocol_version negotiated_version,
                                                  std::int32_t write_epoch, bool& signing);

// Completes the client's flight: CertificateVerify when a signature work was launched (handshake_failure
// when it delivered no usable signature), ChangeCipherSpec under the current write epoch, which is then
// raised by one, and Finished ("client finished" verify data) under the new epoch. The caller hands
// state.outgoing_flight to the handshake transport.
alert send_client_flight(handshake_state& state, const security_parameters& parameters,
                         protocol_version negotiated_version, std::int32_t& write_epoch);

// The server's last flight: exactly a ChangeCipherSpec and a Finished (internal_error), 12 bytes of
// verify data (decode_error) equal to the "server finished" value over the transcript so far
// (decrypt_error). On none the caller moves to connected.
alert handshake_server_finished_1_2(handshake_state& state, const security_parameters& parameters,
                                    const handshake::flight& flight);

} // namespace krel::protocol::tls::client
