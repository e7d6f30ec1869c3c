#pragma once

// The key exchange of a TLS or DTLS handshake and the secrets that follow from it: RSA key transport,
// finite-field Diffie-Hellman (DHE) and elliptic-curve Diffie-Hellman (ECDHE) up to TLS 1.2, the
// elliptic-curve and ML-KEM groups of TLS 1.3, the TLS 1.2 master secret (RFC 5246 section 8.1, and
// the extended master secret of RFC 7627 when the caller hands the handshake messages) and the TLS 1.3
// handshake and master secrets (RFC 8446 section 7.1).
//
// Every operation is a pure computation on its arguments. It returns alert::none() on success, with
// the bytes the local side sends and the new secrets written into the security parameters; on failure
// it returns the fatal alert to send and leaves the security parameters and outputs unchanged, partial
// results wiped. The server-side operations of TLS 1.2 and below never fail for the peer's input: a bad
// value becomes a random secret, so the handshake fails at Finished and shows nothing earlier.
//
// Threads: the modular exponentiations, scalar multiplications, RSA and ML-KEM operations are slow,
// so a connection runs them through launch_key_agreement, on a pool thread with copies of the inputs,
// and takes the result on its own thread when the completion arrives.

#include "krel_background_work.h"
#include "krel_byte_buffer.h"
#include "krel_dh.h"
#include "krel_ecc_key_encoding.h"
#include "krel_ml_kem.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_extensions.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_prf.h"
#include "krel_protocol_tls_security_parameters.h"
#include "krel_rsa_key.h"

#include <cstdint>
#include <utility>

namespace krel::protocol::tls {

// The handshake messages that the extended master secret's session hash covers (RFC 7627 section 3):
// every message up to and including the ClientKeyExchange. A client operation appends its own
// ClientKeyExchange (handshake type 16 with the body it made, the DTLS message sequence given here);
// a server operation takes the transcript with the received ClientKeyExchange already in it.
struct extended_master_secret_input {
    const transcript* messages = nullptr;
    std::uint16_t client_key_exchange_sequence = 0;
};

// The lower of two versions, major compared first, then minor.
protocol_version lower_version(protocol_version a, protocol_version b) noexcept;

// master_secret = PRF(pre-master, "master secret", client_random + server_random), 48 bytes, with the
// suite's PRF. Throws "Unsupported TLS PRF algorithm" for a suite without one (programming error).
void derive_master_secret(security_parameters& parameters, array_const_ref<unsigned char> pre_master_secret);

// The session hash of RFC 7627: the transcript fed to the suite's finished hash (MD5 and SHA-1 below
// TLS 1.2, else the PRF's hash), DTLS messages with their unfragmented headers.
sensitive_pod_buffer<unsigned char> session_hash(const transcript& messages, prf_algorithm prf);

// master_secret = PRF(pre-master, "extended master secret", session_hash), 48 bytes.
void derive_extended_master_secret(security_parameters& parameters,
                                   array_const_ref<unsigned char> pre_master_secret,
                                   array_const_ref<unsigned char> session_hash_value);

// TLS 1.3: handshake secret = Extract(Derive-Secret(early, "derived", ""), shared secret), written to
// parameters[secret_selector::handshake]; master secret = Extract(Derive-Secret(handshake, "derived",
// ""), zeros), written to parameters.master_secret (hash length bytes). The early secret is read from
// parameters[secret_selector::handshake] when the caller put one there (a PSK handshake), else it is
// Extract(0, zeros). The hash is the suite's HKDF hash; "dtls13" labels over DTLS.
alert derive_handshake_and_master_secret_1_3(security_parameters& parameters,
                                             array_const_ref<unsigned char> shared_secret);

// --- TLS 1.2 and below, client ------------------------------------------------------------------------

// RSA key transport: pre-master = client_version in the transport's wire form and 46 random bytes,
// encrypted to the server key (PKCS#1 v1.5). handshake_failure for a modulus of 58 bytes or less (or a
// version without a wire form), internal_error when the encryption fails.
alert client_key_exchange_rsa(transport_type transport, protocol_version client_version,
                              security_parameters& parameters,
                              const public_key_cryptography::rsa::public_key& server_key,
                              sensitive_pod_buffer<unsigned char>& encrypted_pre_master_secret,
                              extended_master_secret_input ems = {});

// DHE: p (tested for primality with that many rounds unless it is a known prime, none at 0), g and Ys
// from the server; Ys must lie in [2, p - 2] and g in [2, p - 2], else handshake_failure. dh_Yc is
// written without leading zeros; a g whose powers keep falling outside [2, p - 2] gives handshake_failure. A
// shared secret of 0, 1 or p - 1 (a peer value of small order) is refused with handshake_failure.
alert client_key_exchange_dhe(security_parameters& parameters, const handshake::server_dh_params& server,
                              std::uint64_t dh_prime_test_iterations,
                              sensitive_pod_buffer<unsigned char>& dh_Yc,
                              extended_master_secret_input ems = {});

// ECDHE on the curve of the server's key: a fresh key pair, its point written to client_point,
// ECDH with the server's point. illegal_parameter for an invalid server point, internal_error for
// any other failure (unknown curve included).
alert client_key_exchange_ecdhe(security_parameters& parameters,
                                const public_key_cryptography::ecc::public_key& server_key,
                                sensitive_pod_buffer<unsigned char>& client_point,
                                extended_master_secret_input ems = {});

// The server's EC key of a ServerKeyExchange: a named curve that this side knows, and the point.
// False, key unchanged, otherwise.
[[nodiscard]] bool ec_public_key_from_server_params(const handshake::server_ecdh_params& params,
                                                    public_key_cryptography::ecc::public_key& key);

// --- TLS 1.2 and below, server ------------------------------------------------------------------------

// RSA key transport with the countermeasure of RFC 5246 section 7.4.7.1: 48 random bytes are drawn
// first and replace the decrypted pre-master unless the block is well formed and carries the
// ClientHello's version; the choice is made without a branch on the decrypted bytes.
alert server_process_key_exchange_rsa(transport_type transport, protocol_version client_version,
                                      security_parameters& parameters,
                                      array_const_ref<unsigned char> encrypted_pre_master_secret,
                                      const public_key_cryptography::rsa::private_key& server_key,
                                      extended_master_secret_input ems = {});

// DHE (the key is unlocked for the one exponentiation, hence not const): a Yc outside [2, p - 2] is replaced
// by a random group element; a shared secret of 1 or p - 1 is replaced by random bytes. Never an alert for
// the peer's value.
alert server_process_key_exchange_dhe(security_parameters& parameters, array_const_ref<unsigned char> dh_Yc,
                                      public_key_cryptography::dh::key_pair& server_key,
                                      extended_master_secret_input ems = {});

// ECDHE: an invalid client point gives 48 random bytes as the pre-master secret. internal_error only
// for a server key this side cannot use.
alert server_process_key_exchange_ecdhe(security_parameters& parameters,
                                        array_const_ref<unsigned char> client_point,
                                        const public_key_cryptography::ecc::private_key& server_key,
                                        extended_master_secret_input ems = {});

// --- TLS 1.3 ----------------------------------------------------------------------------------------

// A fresh key share for an elliptic-curve group: the private key (named curve, scalar, point) and
// the entry {group, point}. internal_error for a group without a curve.
alert make_key_share_ec(named_group group, public_key_cryptography::ecc::private_key& private_key,
                        handshake::key_share_entry& entry);
// A fresh ML-KEM key share: the private key and the entry {group, encapsulation key}.
alert make_key_share_mlkem(named_group group, public_key_cryptography::ml_kem::private_key& private_key,
                           handshake::key_share_entry& entry);

// The server's share of an elliptic-curve group with the client's private key for that group.
alert client_key_share_ec_1_3(security_parameters& parameters, const handshake::key_share_entry& server_share,
                              const public_key_cryptography::ecc::private_key& client_key);
// The server's ML-KEM ciphertext with the client's private key: codes 1 to 3 of decapsulation give
// illegal_parameter, others internal_error.
alert client_key_share_mlkem_1_3(security_parameters& parameters,
                                 const handshake::key_share_entry& server_share,
                                 const public_key_cryptography::ml_kem::private_key& client_key);
// The server's answer to the client's share of the chosen group: an ML-KEM ciphertext or a fresh EC
// point in server_share, and the secrets.
alert server_key_share_1_3(security_parameters& parameters, const handshake::key_share_entry& client_share,
                           handshake::key_share_entry& server_share);

// --- Background work ----------------------------------------------------------------------------------

// What a key-agreement work item hands back: its alert, the security parameters with the new secrets
// and the bytes to send (a ClientKeyExchange body without its length prefix, or the key_exchange of a
// key_share entry).
struct key_agreement_result {
    alert outcome;
    security_parameters parameters;
    sensitive_pod_buffer<unsigned char> message;
    handshake::key_share_entry share;
};

// Runs work(result) off the dispatcher's thread (an empty dispatcher: the default loop's pool) and
// announces the completion on the dispatcher's thread through the handle's notice. The work owns
// everything it captures: capture copies (security parameters, keys, peer bytes), never references to
// the connection. The result starts with the given parameters; an exception raised by the work is kept
// in the context and no result is set. Brief work may run on the dispatcher's own thread instead
// (`placement`, krel_background_work.h), still never inside this call.
template <class Work>
auto_ptr<background_work_handle<key_agreement_result>>
launch_key_agreement(const location& where, const shared_ptr<message::dispatcher>& dispatcher,
                     security_parameters parameters, Work&& work,
                     background_work_placement placement = background_work_placement::pool) {
    return krel::hidden::background_work_launcher<key_agreement_result>::launch(
        where, dispatcher,
        [parameters = std::move(parameters),
         work = std::forward<Work>(work)](background_work_context<key_agreement_result>& context) mutable {
            key_agreement_result out;
            out.parameters = parameters;
            out.outcome = work(out);
            context.result.emplace(std::move(out));
        },
        placement);
}

} // namespace krel::protocol::tls
