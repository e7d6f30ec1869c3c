#pragma once

// The client side of the library's own TLS and DTLS stack: one object per connection that runs the
// handshake, protects application data afterwards and reports failures as alerts and error entries.
//
// It knows nothing of sockets. The owner joins it to the world through four one-way pipes: it points
// upper_output and lower_output at pipes of its own, writes plaintext into upper_input and received
// network bytes (TLS) or datagrams (DTLS) into lower_input, and calls their on_data. Inside, three layers
// talk through the same kind of pipe: this object (state machine, handshake messages, application data),
// the handshake transport (framing, and for DTLS fragmentation and retransmission) and the record layer.
//
// The owner learns of every state change through the message it leaves in `state_message`. In
// received_server_hello_done it may read peer_certificates, verify the chain itself and call
// mark_peer_verified (or fail_with_alert with bad_certificate); continue_handshake verifies the chain with
// the configured trust anchors, or the system's CA bundle, unless the owner marked it verified or the
// options turn checking off explicitly. In connected it exchanges data; in error it reads the errors.
//
// Threads: the object lives on the thread of the default message loop. Key shares, the key exchange and
// signatures run as background work with copies of their inputs; their completions come back as
// messages on that thread. Timers are delayed messages of the object's own sources.

#include "krel_array.h"
#include "krel_background_work.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_ml_kem.h"
#include "krel_network_address.h"
#include "krel_protocol_tls_alert.h"
#include "krel_protocol_tls_endpoint_steps.h"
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
#include "krel_x509_verification.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace krel::public_key_cryptography {
class certificate_store;
}

namespace krel::protocol::tls::client {
struct handshake_state;
}

namespace krel::protocol::tls {

class client2 {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class state : std::int32_t {
        not_started = 0,
        inactive = 1,
        waiting_for_server_hello_done = 2,
        received_server_hello_done = 3,
        connecting = 4,
        connected = 5,
        disconnected = 6,
        error = 7,
    };

    // "Not Started" ... "Error"; "!!!" for any other value.
    static string_ref state_name(state value) noexcept;
    static string_ref state_name(std::int32_t value) noexcept;

    // How continue_handshake treats the server's certificate chain.
    enum class certificate_check : std::int32_t {
        // Verified against `trust_anchors` (the system CA bundle when none are given), with the name,
        // validity and key usage, unless the owner called mark_peer_verified.
        verify = 0,
        // Not checked at all: for a peer that the owner authenticates by other means it cannot express
        // through mark_peer_verified. Logged as a warning at every start.
        none = 1,
    };

    struct options {
        protocol_version min_version = tls_1_2;
        protocol_version max_version = tls_1_3;
        // Preference order.
        array<cipher_suite> cipher_suites;
        array<named_group> groups;
        // Empty: default_signature_schemes().
        array<signature_scheme> signature_schemes;
        array<handshake::server_name> server_names;
        array<std::uint16_t> srtp_profiles;
        array<std::uint8_t> srtp_mki;
        array<string> application_protocols;
        std::uint32_t min_rsa_bits = 2048;
        std::uint32_t min_dh_bits = 2048;
        std::uint64_t dh_prime_test_iterations = 0;
        std::uint64_t key_usage_limit = 0x1000000;
        std::uint32_t max_fragment_size = 1200;
        // A network end without close_notify is taken as the end of the server's data rather than as
        // an error. Only for an owner whose protocol shows the end of its messages itself: for any
        // other the end may be a cut.
        bool tolerate_missing_close_notify = false;

        certificate_check server_certificate_check = certificate_check::verify;
        // The anchors that end a trusted chain; none: the system CA bundle.
        shared_ptr<const public_key_cryptography::x509::trust_anchor_set> trust_anchors;
        // Supplies issuers the server left out; the system CA bundle's certificates when no anchors are
        // given.
        shared_ptr<const public_key_cryptography::certificate_store> certificate_store;
        // The name the chain must carry; none: the first host_name of server_names.
        std::optional<network::address> peer_identity;
        public_key_cryptography::x509::validation_policy validation_policy;
    };

    // The key-share work's result: the private key of one group and the public share sent for it. The
    // ML-KEM key exists only for an ML-KEM group: each of its protected buffers costs a random cipher
    // key and a registry entry when made.
    struct ephemeral_private_key {
        named_group group = named_group{};
        public_key_cryptography::ecc::private_key ec_key;
        std::unique_ptr<public_key_cryptography::ml_kem::private_key> mlkem_key;
        string public_share;
    };

    // The key-exchange work's result.
    using final_security_parameters = key_agreement_result;

    // What the server's CertificateRequest asked for, in the form of every version.
    struct certificate_request_summary {
        protocol_version version;
        array<std::uint8_t> certificate_types;
        array<signature_scheme> signature_schemes;
        array<string> certificate_authorities;
    };

    // What only the handshake needs; destroyed when connected is reached.
    struct handshake_context {
        explicit handshake_context(const shared_ptr<message::dispatcher>& dispatcher);
        ~handshake_context();
        handshake_context(const handshake_context&) = delete;
        handshake_context& operator=(const handshake_context&) = delete;

        protocol_version min_version;
        protocol_version max_version;
        std::uint32_t min_rsa_bits = 2048;
        std::uint32_t min_dh_bits = 2048;
        std::uint64_t dh_prime_test_iterations = 0;
        std::uint32_t message_sequence = 0;
        tls::transcript transcript;

        // The server's leaf, its key and the DER bytes of every certificate it sent, in order.
        std::unique_ptr<public_key_cryptography::x509::certificate> server_certificate;
        peer_public_key server_key;
        array<string> server_chain;

        std::unique_ptr<handshake::server_hello> server_hello;
        std::unique_ptr<handshake::server_hello> hello_retry_request;
        std::unique_ptr<handshake::client_hello> first_client_hello;
        std::unique_ptr<handshake::extensions> encrypted_extensions;
        std::unique_ptr<handshake::certificate_request_1_3> certificate_request_1_3;
        std::unique_ptr<certificate_request_summary> certificate_request;
        shared_ptr<const private_certificate> client_certificate;

        handshake::flight outgoing_flight;
        auto_ptr<background_work_handle<ephemeral_private_key>> key_share_work;
        auto_ptr<background_work_handle<final_security_parameters>> key_exchange_work;
        auto_ptr<background_work_handle<signature>> signature_work;
        // The private keys of the key shares sent, taken out of the finished key-share work.
        std::unique_ptr<ephemeral_private_key> key_share;

        handshake::client_hello client_hello;
        message::source timeout_source;

        // Application data received before connected.
        std::int64_t early_application_bytes = 0;

        // Copies of the options that judge the server's chain.
        certificate_check server_certificate_check = certificate_check::verify;
        shared_ptr<const public_key_cryptography::x509::trust_anchor_set> trust_anchors;
        shared_ptr<const public_key_cryptography::certificate_store> certificate_store;
        std::optional<network::address> peer_identity;
        public_key_cryptography::x509::validation_policy validation_policy;
        // The owner has judged the chain itself.
        bool peer_verified = false;
        // Below TLS 1.3: the state of the TLS 1.2 handshake steps, which take the ClientHello and the
        // transcript over when the server chooses such a version.
        std::unique_ptr<client::handshake_state> tls12;
    };

    // Null dispatcher: the process's default message loop.
    client2(transport_type transport, shared_ptr<message::dispatcher> dispatcher = {});
    client2(const client2&) = delete;
    client2& operator=(const client2&) = delete;
    ~client2();

    // Checks the options and sends the first ClientHello; failures end in `error`. Ignored unless the
    // state is not_started or inactive.
    void start(options o);

    state current_state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }

    // Appends the client's errors, then the record layer's.
    void append_errors(error_stack& out) const;

    // While the handshake runs: what the server's CertificateRequest asked for; null when none.
    const certificate_request_summary* certificate_request() const noexcept;

    // The exporter of the negotiated keys (empty before the handshake secrets exist).
    key_exporter::holder exporter() const;
    // The ALPN protocol the server chose; empty when none or after the handshake.
    array<string> application_protocols() const;
    // The use_srtp answer of the server; empty when none or after the handshake.
    handshake::srtp_parameters srtp_parameters() const;
    // The server's chain, DER, leaf first; empty outside the handshake.
    array<string> peer_certificates() const;

    // Owner operations while the state is received_server_hello_done.
    void set_client_certificate(shared_ptr<const private_certificate> certificate);
    // The owner verified the server itself (its own chain check, a DTLS-SRTP fingerprint).
    void mark_peer_verified();
    void continue_handshake();
    void fail_with_alert(alert value, const location& where, string_ref note = {});

    chunk_pipe* upper_output = nullptr;
    chunk_pipe upper_input;
    chunk_pipe lower_input;
    chunk_pipe* lower_output = nullptr;

    const transport_type transport_kind;
    message::holder state_message;

    // How this handshake treats the server's chain: the option given to start(), verify when no
    // handshake runs.
    certificate_check server_certificate_check() const noexcept;
    // The server's chain against the trust anchors (the system CA bundle when none are given), with
    // the name, validity and key usage; false when it is not trusted or no chain was received, the
    // cause of a refusal kept for continue_handshake's alert and text.
    bool verify_server_chain();
    // Why the last verify_server_chain refused the chain (none before any refusal).
    public_key_cryptography::x509::certificate_failure server_chain_refusal() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return server_chain_failure;
    }
    protocol_version negotiated_version() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return record_layer.record_version;
    }
    // The last alert the server sent (a close_notify among the last bytes read tells a proper end of
    // the stream from a cut one).
    alert last_alert_received() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return received_alert;
    }

private:
    // Tests reach further only through client2_test_peer (tests/tls_client2_test_peer.h); the data
    // paths shared with the server read the members directly.
    friend struct client2_test_peer;
    template <class Endpoint> friend void endpoint_detail::queue_alert(Endpoint& e, alert value);
    template <class Endpoint> friend void endpoint_detail::flush_outgoing(Endpoint& e);
    template <class Endpoint> friend void endpoint_detail::check_disconnected(Endpoint& e);
    template <class Endpoint>
    friend void endpoint_detail::pass_through(Endpoint& e, chunk_pipe& from, chunk_pipe* to);
    template <class Endpoint>
    friend void endpoint_detail::network_incoming(Endpoint& e, bool records_running);
    template <class Endpoint, class EarlyDataFits, class LogMissingCloseNotify>
    friend void
    endpoint_detail::record_application_incoming(Endpoint& e, EarlyDataFits&& early_data_fits,
                                                 LogMissingCloseNotify&& log_missing_close_notify);
    template <class Endpoint> friend void endpoint_detail::application_outgoing(Endpoint& e);
    template <class Endpoint> friend void endpoint_detail::record_outgoing(Endpoint& e);
    template <class Endpoint> friend void endpoint_detail::install_handshake_traffic_keys_1_3(Endpoint& e);
    template <class Endpoint> friend void endpoint_detail::install_application_traffic_keys_1_3(Endpoint& e);
    template <class Endpoint>
    friend void endpoint_detail::read_key_update_1_3(Endpoint& e, handshake::flight& f,
                                                     secret_selector peer_traffic);
    template <class Endpoint>
    friend void endpoint_detail::send_key_update_1_3(Endpoint& e, secret_selector own_traffic);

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
    // HelloRequests received since the last application data; more than max_hello_requests_in_a_row
    // end the connection.
    std::int32_t hello_requests_in_a_row = 0;
    static constexpr std::int32_t max_hello_requests_in_a_row = 8;

    // ---- internals

    void set_state(state next);
    void set_state_error(alert value, const location& where, string_ref note = {});
    void set_state_error(const error_value& code, const location& where, string_ref note = {});
    void send_alert(alert value);
    void check_disconnected();
    // Lets the handshake transport and the record layer send what they hold.
    void flush_outgoing();

    // Pipes.
    void application_outgoing();
    void network_incoming();
    void record_application_incoming();
    void record_outgoing();
    void handshake_incoming();
    void handshake_incoming_flight(handshake::flight& f);
    // Below TLS 1.3. `declined` is whether this read of the peer's flights has already answered one.
    void hello_request_received(bool& declined);

    void handshake_timed_out();
    void record_state_changed();

    // ClientHello and key shares.
    void fill_client_hello(const options& o);
    void send_client_hello();
    void handshake_server_hello_verify_request(handshake::flight& f);
    void launch_key_share(named_group group);
    void key_share_complete();

    // TLS 1.3.
    void handshake_server_hello_1_3(handshake::flight& f);
    void generate_final_security_parameters_complete_1_3();
    void handshake_server_hello_retry_request_1_3(handshake::flight& f);
    void handshake_server_encrypted_extensions_1_3(handshake::flight& f);
    alert read_encrypted_extensions(const handshake::flight& f, std::int32_t& index);
    alert read_certificate_request_1_3(const handshake::flight& f, std::int32_t& index);
    alert read_certificate_1_3(const handshake::flight& f, std::int32_t& index);
    alert read_certificate_verify_1_3(const handshake::flight& f, std::int32_t& index);
    alert read_finished_1_3(const handshake::flight& f, std::int32_t& index);
    void handshake_client_finished_1_3();
    void send_client_flight_1_3();
    void write_certificate();

    // TLS 1.2 and below.
    void handshake_server_flight_1_2(handshake::flight& f);
    void handshake_server_finished_1_2(handshake::flight& f);
    void continue_handshake_1_2();
    void key_exchange_complete_1_2();
    void send_client_flight_1_2();

    // Key update.
    void handshake_server_key_update_1_3(handshake::flight& f);
    void initiate_key_update_1_3();

    alert check_server_extensions() const;

    // The cause of the last refusal of the server's chain (verify_server_chain keeps it); continue_handshake
    // fails with its certificate_refusal_alert.
    public_key_cryptography::x509::certificate_failure server_chain_failure =
        public_key_cryptography::x509::certificate_failure::none;

    // The transcript hash with the suite's hash.
    secret transcript_hash() const;
    expand_label_context label_context() const noexcept;

    // Seams of one client, set only through client2_test_peer: tests that replay recorded handshakes
    // put the recorded shared secret in place of the key agreement (groups this stack cannot compute,
    // such as x25519), and the recorded ClientHello in place of the one filled at start, before it is
    // first sent. Null otherwise.
    using key_agreement_hook = alert (*)(security_parameters& parameters,
                                         const handshake::key_share_entry& server_share);
    using client_hello_hook = void (*)(client2& client);
    key_agreement_hook _key_agreement_replacement = nullptr;
    client_hello_hook _client_hello_replacement = nullptr;

    state _state = state::not_started;
};

} // namespace krel::protocol::tls
