#pragma once

// The TLS and DTLS server: the records it keeps for one handshake and those it hands to its background
// work items. Each record states its members in order, their values when made, and what copying, moving
// and destroying it does; how the server fills and reads them belongs to the server's handshake.
//
// Secrets: every buffer of these records is wiped when freed. A ClientHello the server owns has its
// random and session id zeroed before it is freed (see client_hello_deleter).
//
// Threads: a handshake_context lives on the server's thread and is destroyed there. The work inputs
// (signing_input, key_share_work_input) are copied or moved into a work item and then belong to it;
// an ephemeral_private_key is made, filled and delivered by its work item and read by the server only
// once the work is done.

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_byte_buffer.h"
#include "krel_ecc_key_encoding.h"
#include "krel_message.h"
#include "krel_protected_buffer.h"
#include "krel_protocol_tls_cipher_suite_choice.h"
#include "krel_protocol_tls_extensions.h"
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
#include <memory>

namespace krel::protocol::tls {

class server2 {
public:
    // What start() is given. The handshake context keeps a member-by-member copy, so later changes to
    // the caller's record do not reach a running handshake; the certificates are shared, not copied.
    struct options {
        protocol_version min_version;
        protocol_version max_version;
        // Preference order; filter_cipher_suites narrows it once the version is known.
        array<cipher_suite> cipher_suites;
        array<named_group> groups;
        array<signature_scheme> signature_schemes;
        array<host_entry> hosts;
    };

    // Deletes a ClientHello the server owns: the random and the session id are zeroed first, then the
    // record is destroyed, its lists and extension block wiping their own storage as they go.
    struct client_hello_deleter {
        void operator()(handshake::client_hello* hello) const noexcept;
        // The zeroing that precedes the delete, on its own for records kept in other storage.
        static void wipe(handshake::client_hello& hello) noexcept;
    };
    using owned_client_hello = std::unique_ptr<handshake::client_hello, client_hello_deleter>;

    // The result of the TLS 1.2 key exchange and of the TLS 1.3 key share: the alert (none on success),
    // the security parameters with the new secrets and the bytes the server sends.
    using final_security_parameters = key_agreement_result;

    // The ServerKeyExchange of a DHE or ECDHE handshake as its work item makes it. The work makes an
    // empty one when it starts, fills it and delivers it; it destroys it when it fails. Move only: the
    // private value's protected buffer cannot be copied.
    struct ephemeral_private_key {
        // DHE: p, g and Ys unsigned big-endian; the dh_p, dh_g and dh_Ys of the ServerDHParams.
        sensitive_pod_buffer<unsigned char> dh_p;
        sensitive_pod_buffer<unsigned char> dh_g;
        sensitive_pod_buffer<unsigned char> dh_Ys;
        // DHE: the private exponent, enciphered under the buffer's own key while locked.
        protected_buffer private_value;
        // ECDHE: the key pair on the curve of the selected group (curve 0 until made); its public point
        // is the public of the ServerECDHParams.
        public_key_cryptography::ecc::private_key ec_key;
        // The whole ServerKeyExchange message: type 12, 3-byte length, the parameters, their signature.
        array<std::uint8_t> message;
    };

    // What both ServerKeyExchange work items carry for the signature. The signed content begins with
    // the two randoms; the encoded parameters follow. A copy copies the randoms and the peer's schemes
    // and shares the certificate (its use count rises atomically, so the copy may be made on any thread).
    struct signing_input {
        std::uint8_t client_random[32] = {};
        std::uint8_t server_random[32] = {};
        shared_ptr<private_certificate> certificate;
        // The client's signature_algorithms.
        array<signature_scheme> peer_schemes;
    };

    // What the TLS 1.3 key-share work carries: the work runs server_key_share_1_3 on it. Moving it into
    // the work copies the security parameters (the source keeps its own) and takes the client's
    // key_exchange bytes over; the source keeps its group and is left with an empty key_exchange.
    struct key_share_work_input {
        security_parameters parameters;
        // The client's key share entry for the selected group.
        handshake::key_share_entry client_share;

        key_share_work_input() = default;
        key_share_work_input(key_share_work_input&& other);
        key_share_work_input& operator=(key_share_work_input&& other);
        key_share_work_input(const key_share_work_input&) = delete;
        key_share_work_input& operator=(const key_share_work_input&) = delete;
    };

    // The EncryptedExtensions the server prepares for TLS 1.3. A fresh one replaces the one prepared so
    // far when a HelloRetryRequest is sent.
    struct encrypted_extensions {
        transport_type transport = transport_type::tls;
        handshake::extensions block{handshake::extensions_kind::other};

        encrypted_extensions() = default;
        explicit encrypted_extensions(transport_type transport_kind) noexcept : transport(transport_kind) {}

        // Appends the body of handshake message type 8: the extension block, which is written even when
        // empty (00 00).
        void write_body(string& out) const;
    };

    // What only one handshake needs. start() makes it and the server owns it; a new one replaces (and
    // destroys) any earlier one. Members in dependency order for destruction: the message source is
    // destroyed first, so every message posted through it is cancelled before anything it could reach
    // goes away; the work handles then detach from their work before the records the work was for.
    struct handshake_context {
        handshake_context(transport_type transport, const server2::options& start_options,
                          shared_ptr<message::dispatcher> dispatcher);
        handshake_context(const handshake_context&) = delete;
        handshake_context& operator=(const handshake_context&) = delete;

        server2::options options;
        // Chosen from options.groups; 0 means none.
        named_group selected_group = named_group{};
        cipher_suite chosen_suite;
        // The sequence number the next handshake message sent takes (post-increment).
        std::uint32_t message_sequence = 0;
        // Bytes of application data received and held before the handshake completed.
        std::uint32_t early_application_data = 0;
        tls::transcript transcript;
        // The certificate that answers this handshake.
        shared_ptr<tls::private_certificate> private_certificate;
        // The client's leaf, made empty when the client's Certificate arrives and decoded into.
        auto_ptr<public_key_cryptography::x509::certificate> client_certificate;
        // Taken from the client's leaf.
        auto_ptr<peer_public_key> client_key;
        auto_ptr<background_work_handle<ephemeral_private_key>> ephemeral_key_work;
        auto_ptr<background_work_handle<bool>> certificate_verify_work;
        // The TLS 1.2 key exchange or the TLS 1.3 key share.
        auto_ptr<background_work_handle<final_security_parameters>> key_exchange_work;
        // The ClientHello that a HelloRetryRequest answered.
        owned_client_hello first_client_hello;
        handshake::server_hello hello_retry_request;
        // The ClientHello being answered.
        owned_client_hello client_hello;
        handshake::server_hello server_hello;
        server2::encrypted_extensions encrypted_extensions;
        // The DER bytes of each certificate the client sent, in order; none before its Certificate.
        auto_ptr<array<string>> client_chain;
        // Shares the server's dispatcher.
        message::source message_source;
    };

    // The single key share of a HelloRetryRequest: the selected group with an empty key_exchange, which
    // the HelloRetryRequest's extension block writes as the group's two bytes alone.
    static handshake::key_share_entry hello_retry_key_share(named_group selected_group);
};

} // namespace krel::protocol::tls
