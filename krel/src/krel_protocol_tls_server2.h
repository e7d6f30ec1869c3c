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
#include "krel_error.h"
#include "krel_message.h"
#include "krel_protected_buffer.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_cipher_suite_choice.h"
#include "krel_protocol_tls_endpoint_steps.h"
#include "krel_protocol_tls_extensions.h"
#include "krel_protocol_tls_handshake_flight.h"
#include "krel_protocol_tls_handshake_messages.h"
#include "krel_protocol_tls_handshake_transport2.h"
#include "krel_protocol_tls_identifiers.h"
#include "krel_protocol_tls_key_agreement.h"
#include "krel_protocol_tls_key_exporter.h"
#include "krel_protocol_tls_pipe.h"
#include "krel_protocol_tls_prf.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_protocol_tls_record3.h"
#include "krel_protocol_tls_security_parameters.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_x509_certificate.h"

#include <cstdint>
#include <memory>

namespace krel::protocol::tls {

class server2_test_peer;

class server2 {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // What start() is given. The handshake context keeps a member-by-member copy, so later changes to
    // the caller's record do not reach a running handshake; the certificates are shared, not copied.
    struct options {
        protocol_version min_version;
        protocol_version max_version;
        // Preference order; filter_cipher_suites narrows it once the version is known.
        array<cipher_suite> cipher_suites;
        array<named_group> groups;
        // Empty: default_signature_schemes().
        array<signature_scheme> signature_schemes;
        // The certificates by the host name they answer for, compared without regard to case; "*" is
        // the entry for any name.
        array<host_entry> hosts;
        bool request_client_certificate = false;
        // DER distinguished names for the CertificateRequest.
        array<string> certificate_authorities;
        // DTLS-SRTP profiles in preference order and the MKI; no profiles: no use_srtp.
        handshake::srtp_parameters use_srtp;
        std::uint32_t min_rsa_modulus_bits = 2048;
        // The DHE group: the smallest built-in group of at least this size.
        std::uint32_t min_dh_modulus_bits = 2048;
        // Per waiting state.
        std::uint32_t max_wait_for_client_ms = 15000;
        std::uint64_t key_usage_limit = 0x1000000;
        std::uint32_t max_datagram_size = 1200;
        // A network end without close_notify is taken as the end of the client's data rather than as
        // an error; only for an owner whose protocol shows the end of its messages itself.
        bool tolerate_missing_close_notify = false;
    };

    enum class state : std::int32_t {
        not_started = 0,
        inactive = 1,
        waiting_for_client_hello = 2,
        waiting_for_client_finished = 3,
        received_client_finished = 4,
        connected = 5,
        disconnected = 6,
        error = 7,
    };

    // "Not Started" ... "Error"; "!!!" for any other value.
    static string_ref state_name(std::int32_t value) noexcept;
    static string_ref state_name(state value) noexcept { return state_name(static_cast<std::int32_t>(value)); }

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

    // The DHE key pair of a ServerKeyExchange, taken out of the ephemeral-key result for the key
    // exchange (the protected private value moves).
    struct dhe_key_holder;

    // Null dispatcher: the process's default message loop. The owner then points upper_output (the
    // application's incoming plaintext) and lower_output (protected bytes for the network) at its pipes.
    server2(transport_type transport, shared_ptr<message::dispatcher> dispatcher = {});
    server2(const server2&) = delete;
    server2& operator=(const server2&) = delete;
    ~server2();

    // Checks the options and waits for a ClientHello; failures end in `error`. Ignored unless the
    // state is not_started or inactive.
    void start(options o);

    state current_state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    string_ref state_text() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return state_name(_state);
    }

    // Appends the server's errors, then the record layer's.
    void append_errors(error_stack& out) const;

    // The client's chain as received (DER, its own first): null without a handshake or a Certificate
    // message, empty when it sent an empty one.
    const array<string>* peer_certificates() const noexcept;
    // The use_srtp answer sent to the client; empty without a handshake.
    handshake::srtp_parameters negotiated_use_srtp() const;
    // The exporter of the negotiated keys (empty before they exist).
    key_exporter::holder exporter() const;
    protocol_version negotiated_version() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return record_layer.record_version;
    }

    // Owner operations: in received_client_finished, after judging the client's certificate.
    void complete_handshake();
    // In received_client_finished or connected while the record layer runs: fails with the alert.
    void abort_with_alert(alert value, const location& where, string_ref note = {});
    // Connected: the owner saw the peer's traffic, the last flight need not be retransmitted.
    void notify_transport();

    // The owner's pipes: incoming plaintext for the application, the application's data to protect,
    // protected bytes from the network, protected bytes for the network.
    chunk_pipe* upper_output = nullptr;
    chunk_pipe upper_input;
    chunk_pipe lower_input;
    chunk_pipe* lower_output = nullptr;

    const transport_type transport_kind;
    // Posted on every state change; the owner replaces it with its own message.
    message::holder state_message;

    // The server's own errors, without the record layer's (append_errors gives both).
    const error_stack& own_errors() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return errors;
    }

    // The single key share of a HelloRetryRequest: the selected group with an empty key_exchange, which
    // the HelloRetryRequest's extension block writes as the group's two bytes alone.
    static handshake::key_share_entry hello_retry_key_share(named_group selected_group);

private:
    // Tests reach single steps and the handshake's records through this one seam.
    friend class server2_test_peer;
    // The data paths, alerts and key update shared with the client work on these members directly.
    template <class Endpoint> friend void endpoint_detail::queue_alert(Endpoint&, alert);
    template <class Endpoint> friend void endpoint_detail::flush_outgoing(Endpoint&);
    template <class Endpoint> friend void endpoint_detail::check_disconnected(Endpoint&);
    template <class Endpoint> friend void endpoint_detail::pass_through(Endpoint&, chunk_pipe&, chunk_pipe*);
    template <class Endpoint> friend void endpoint_detail::network_incoming(Endpoint&, bool);
    template <class Endpoint, class EarlyDataFits, class LogMissingCloseNotify>
    friend void endpoint_detail::record_application_incoming(Endpoint&, EarlyDataFits&&,
                                                             LogMissingCloseNotify&&);
    template <class Endpoint> friend void endpoint_detail::application_outgoing(Endpoint&);
    template <class Endpoint> friend void endpoint_detail::record_outgoing(Endpoint&);
    template <class Endpoint> friend void endpoint_detail::install_handshake_traffic_keys_1_3(Endpoint&);
    template <class Endpoint> friend void endpoint_detail::install_application_traffic_keys_1_3(Endpoint&);
    template <class Endpoint>
    friend void endpoint_detail::read_key_update_1_3(Endpoint&, handshake::flight&, secret_selector);
    template <class Endpoint> friend void endpoint_detail::send_key_update_1_3(Endpoint&, secret_selector);

    // Where each flight the client sends goes (see the table in the source).
    struct flight_route;
    static const flight_route flight_routes[];

    error_stack errors;
    std::int32_t write_epoch = 0;
    security_parameters parameters;
    handshake::flight_pipe handshake_input;
    handshake::layer transport;
    record_pipe record_input;
    chunk_pipe record_output;
    record3::layer record_layer;
    std::uint64_t key_usage_limit = 0x1000000;
    alert received_alert;
    std::unique_ptr<handshake_context> handshake;
    bool tolerate_missing_close_notify = false;
    // Warning alerts (other than close_notify) received since the last record of another kind.
    std::int32_t warning_alerts_in_a_row = 0;

    // ---- steps
    void set_state(state next);
    void set_state_error(alert value, const location& where, string_ref note = {});
    void set_state_error(const error_value& code, const location& where, string_ref note = {});
    void send_alert(alert value);
    void check_disconnected();
    void flush_outgoing();
    void record_state_changed();
    void post_handshake_timeout();

    // Pipes.
    void application_outgoing();
    void network_incoming();
    void record_application_incoming();
    // The alert that refuses the opened records waiting in record_input (none when all may pass): a
    // plaintext over 2^14 bytes, a record type other than the four of TLS, application data outside the
    // traffic keys, or more than a few warning alerts in a row.
    alert screen_incoming_records();
    void record_outgoing();
    void handshake_incoming();
    void handshake_incoming_flight(handshake::flight& f);
    void handshake_timed_out();

    // ClientHello.
    void handshake_client_hello(handshake::flight& f);
    void send_hello_retry_request();
    // Adds a handshake message to the flight and the transcript under the next sequence number.
    void add_message(handshake::flight& f, handshake_type type, const string& body);

    // TLS 1.2 and below.
    void generate_ephemeral_keys();
    void generate_ephemeral_keys_complete();
    void send_server_flight_1_2();
    void handshake_client_key_exchange_flight(handshake::flight& f);
    void handshake_client_key_exchange(const handshake::flight_entry& e);
    void certificate_verify_complete_1_2();
    void key_exchange_complete_1_2();
    void handshake_client_finished_1_2(handshake::flight& f);
    // Reads the client's Certificate (either form); none on success.
    alert read_client_certificate(const handshake::flight_entry& e);

    // TLS 1.3.
    void start_key_share_1_3(const handshake::key_share_entry& client_share);
    void key_share_complete_1_3();
    void send_server_flight_1_3();
    void handshake_client_final_flight_1_3(handshake::flight& f);
    void certificate_verify_complete_1_3();
    void handshake_client_key_update_1_3(handshake::flight& f);
    void initiate_key_update_1_3();

    // The client's signature_algorithms kept to the accepted schemes, in the client's order.
    array<signature_scheme> offered_schemes() const;
    // The accepted schemes: the options' list, or the default one.
    array_const_ref<signature_scheme> accepted_schemes() const;
    secret transcript_hash() const;
    expand_label_context label_context() const noexcept;

    state _state = state::not_started;
};

} // namespace krel::protocol::tls
