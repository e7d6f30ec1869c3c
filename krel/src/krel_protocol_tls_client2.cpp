#include "krel_protocol_tls_client2.h"

#include "detail/krel_protocol_tls_client2_p.h"
#include "detail/krel_protocol_tls_endpoint_p.h"
#include "krel_certificate_store.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_pem.h"
#include "krel_protocol_tls_client_handshake_1_2.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"

#include <mutex>
#include <utility>

namespace krel::protocol::tls {

using namespace client2_detail;

namespace {

namespace x509 = public_key_cryptography::x509;

constexpr std::int32_t handshake_timeout_ms = 15000;
constexpr char system_ca_bundle[] = "/etc/ssl/certs/ca-certificates.crt";

// The system's CA bundle, read once: every certificate is a trust anchor, and the store supplies
// intermediate CAs that servers leave out of their chain.
struct system_trust {
    x509::trust_anchor_set anchors;
    public_key_cryptography::certificate_store store;
    bool loaded = false;
};

const system_trust& system_trust_store() {
    static system_trust trust;
    static std::once_flag once;
    std::call_once(once, [] {
        string text;
        if (!file_contents::load(string_ref(system_ca_bundle), text)) {
            if (auto s = incident::log_warning(KREL_LOCATION)) {
                s.message("krel::protocol::tls::client2::system_trust_store\nCannot read the CA bundle");
                s.add_field("Path", string_ref(system_ca_bundle));
            }
            return;
        }
        public_key_cryptography::pem::binary_data pem;
        public_key_cryptography::pem::decode(pem, text.view());
        auto& list = trust.store.get_or_add_list(public_key_cryptography::certificate_store::kind_name(
            public_key_cryptography::certificate_store::trusted_certificates));
        for (const auto& e : pem.entries) {
            const der::cursor der(reinterpret_cast<const unsigned char*>(e.data.data()), e.data.size());
            if (trust.anchors.add_der(der))
                (void)list.add_der(der);
        }
        trust.loaded = true;
    });
    return trust;
}

bool uses_rc4(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row && row->bulk_cipher == bulk_cipher_algorithm::rc4_128;
}

bool uses_ecdhe(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row && (row->key_exchange == key_exchange_algorithm::ecdhe_rsa ||
                   row->key_exchange == key_exchange_algorithm::ecdhe_ecdsa);
}

} // namespace

// ---- names

string_ref client2::state_name(std::int32_t value) noexcept {
    switch (value) {
    case 0:
        return "Not Started";
    case 1:
        return "Inactive";
    case 2:
        return "Waiting for Server Hello Done";
    case 3:
        return "Received Server Hello Done";
    case 4:
        return "Connecting";
    case 5:
        return "Connected";
    case 6:
        return "Disconnected";
    case 7:
        return "Error";
    default:
        return "!!!";
    }
}

string_ref client2::state_name(state value) noexcept {
    return state_name(static_cast<std::int32_t>(value));
}

// ---- construction

client2::handshake_context::handshake_context(const shared_ptr<message::dispatcher>& dispatcher)
    : timeout_source(dispatcher) {}

client2::handshake_context::~handshake_context() {
    timeout_source.cancel_all();
    // Abandoned work still runs to its end on the pool; its result is dropped.
    key_share_work.reset();
    key_exchange_work.reset();
    signature_work.reset();
    outgoing_flight.clear();
}

client2::client2(transport_type transport_in, shared_ptr<message::dispatcher> dispatcher)
    : transport_kind(transport_in), state_message(dispatcher),
      transport(endpoint_role::client, transport_in, dispatcher),
      record_layer(endpoint_role::client, transport_in, state_message) {
    parameters.transport = transport_in;
    // The owner's two inputs are entry points too.
    upper_input.on_data = callback<void()>([this] {
        KREL_ASSERT_SEQUENCE(_sequence);
        application_outgoing();
    });
    lower_input.on_data = callback<void()>([this] {
        KREL_ASSERT_SEQUENCE(_sequence);
        network_incoming();
    });
    handshake_input.on_data = callback<void()>([this] { handshake_incoming(); });
    record_input.on_data = callback<void()>([this] { record_application_incoming(); });
    record_output.on_data = callback<void()>([this] { record_outgoing(); });
    transport.upper_output = &handshake_input;
    transport.lower_output = &record_layer.upper_input;
    transport.next_record_sequence = callback<std::uint64_t(std::int32_t)>(
        [this](std::int32_t epoch) { return record_layer.next_record_number(epoch); });
    record_layer.upper_output = &record_input;
    record_layer.lower_output = &record_output;
}

client2::~client2() {
    handshake.reset();
    record_layer.state_message.reset();
    state_message.reset();
}

// ---- start

void client2::start(options o) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::not_started && _state != state::inactive)
        return;
    if (transport_kind == transport_type::dtls) {
        if (o.min_version < tls_1_1)
            o.min_version = tls_1_1;
        if (!(o.max_version > tls_1_1))
            o.max_version = o.min_version;
    }
    if (o.key_usage_limit == 0)
        o.key_usage_limit = 1;
    if (o.key_usage_limit > 0x1000000)
        o.key_usage_limit = 0x1000000;

    const error_value precondition = generic_error::make(generic_error::precondition_violation);
    if (o.max_version < o.min_version) {
        set_state_error(precondition, KREL_LOCATION, "Bad version range");
        return;
    }
    if (transport_kind == transport_type::dtls) {
        bool forbidden = false;
        for (const cipher_suite s : o.cipher_suites)
            forbidden = forbidden || uses_rc4(s);
        if (forbidden) {
            set_state_error(precondition, KREL_LOCATION, "Forbidden cipher suite(s) specified");
            return;
        }
    } else {
        // RC4 is broken (RFC 7465): such suites are never offered, whatever the settings say.
        array<cipher_suite> kept;
        for (const cipher_suite s : o.cipher_suites)
            if (!uses_rc4(s))
                kept.push_back(s);
        o.cipher_suites.swap(kept);
    }
    if (o.cipher_suites.empty()) {
        set_state_error(precondition, KREL_LOCATION, "No cipher suites specified");
        return;
    }
    bool ecdhe = false;
    for (const cipher_suite s : o.cipher_suites)
        ecdhe = ecdhe || uses_ecdhe(s);
    bool curves = false;
    for (const named_group g : o.groups)
        curves = curves || is_elliptic_curve_group(g);
    if (ecdhe && !curves) {
        set_state_error(precondition, KREL_LOCATION, "No elliptic curves specified");
        return;
    }
    if (!has_cipher_suites_for_1_3(o.cipher_suites.view(), o.min_version, o.max_version)) {
        set_state_error(precondition, KREL_LOCATION,
                        "No suitable cipher suites specified for TLS version 1.3");
        return;
    }
    if (!has_groups_for_1_3(o.groups.view(), o.max_version)) {
        set_state_error(precondition, KREL_LOCATION, "No suitable groups specified for TLS version 1.3");
        return;
    }

    parameters.transport = transport_kind;
    unsigned char client_random[32];
    random::secure_bytes(client_random, sizeof client_random);
    parameters.client_random.clear();
    parameters.client_random.append(array_const_ref<unsigned char>(client_random, 32));
    key_usage_limit = o.key_usage_limit;
    tolerate_missing_close_notify = o.tolerate_missing_close_notify;
    transport.transport->max_fragment_size = o.max_fragment_size;

    handshake = std::make_unique<handshake_context>(state_message.get_dispatcher());
    handshake_context& h = *handshake;
    h.min_version = o.min_version;
    h.max_version = o.max_version;
    h.min_rsa_bits = o.min_rsa_bits;
    h.min_dh_bits = o.min_dh_bits;
    h.dh_prime_test_iterations = o.dh_prime_test_iterations;
    h.transcript.transport = transport_kind;
    h.server_certificate_check = o.server_certificate_check;
    h.trust_anchors = o.trust_anchors;
    h.certificate_store = o.certificate_store;
    h.peer_identity = o.peer_identity;
    h.validation_policy = o.validation_policy;
    if (o.server_certificate_check == certificate_check::none) {
        if (auto s = incident::log_warning(KREL_LOCATION)) {
            s.message("krel::protocol::tls::client2::start\nThe server's certificate will not be checked");
            s.add_field("State", state_name(_state));
        }
    }
    fill_client_hello(o);
    if (_client_hello_replacement)
        _client_hello_replacement(*this);
    set_state(state::waiting_for_server_hello_done);
}

// ---- states

void client2::set_state(state next) {
    if (next == _state)
        return;
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::set_state");
        s.add_field("State", state_name(_state));
        s.add_field("Next State", state_name(next));
    }
    if ((_state == state::waiting_for_server_hello_done || _state == state::connecting) && handshake)
        handshake->timeout_source.cancel_all();
    _state = next;
    state_message.post();

    switch (next) {
    case state::not_started: {
        errors = error_stack();
        upper_input.entries.clear();
        lower_input.entries.clear();
        security_parameters fresh;
        fresh.transport = transport_kind;
        parameters = std::move(fresh);
        write_epoch = 0;
        hello_requests_in_a_row = 0;
        transport.transport->clear();
        record_layer.reset();
        received_alert = alert::none();
        handshake.reset();
        break;
    }
    case state::waiting_for_server_hello_done:
        handshake->timeout_source.post_delayed(krel::make_message([this] { handshake_timed_out(); }),
                                               handshake_timeout_ms);
        transport.transport->restart();
        record_layer.start(handshake->min_version, handshake->max_version);
        record_state_changed();
        break;
    case state::connecting:
        if (handshake)
            handshake->timeout_source.post_delayed(krel::make_message([this] { handshake_timed_out(); }),
                                                   handshake_timeout_ms);
        break;
    case state::connected:
        handshake.reset();
        hello_requests_in_a_row = 0;
        if (upper_output &&
            ((!upper_output->empty() && !upper_output->entries.front().empty()) || upper_output->ended)) {
            check_disconnected();
            upper_output->notify();
        }
        break;
    case state::disconnected:
    case state::error:
        if (handshake) {
            handshake->key_share_work.reset();
            handshake->key_exchange_work.reset();
            handshake->signature_work.reset();
        }
        break;
    default:
        break;
    }
}

void client2::set_state_error(alert value, const location& where, string_ref note) {
    endpoint_detail::log_state_error(KREL_LOCATION, "krel::protocol::tls::client2::set_state_error",
                                     state_name(_state), where, value, note);
    if (_state == state::error)
        return;
    errors.push(value.to_error(), where, note);
    if (is_state_for_alerts(_state)) {
        send_alert(value);
        if (!record_layer.upper_input.empty())
            record_layer.upper_input.notify();
    }
    set_state(state::error);
}

void client2::set_state_error(const error_value& code, const location& where, string_ref note) {
    endpoint_detail::log_state_error(KREL_LOCATION, "krel::protocol::tls::client2::set_state_error",
                                     state_name(_state), where, code, note);
    if (_state == state::error)
        return;
    errors.push(code, where, note);
    set_state(state::error);
}

void client2::send_alert(alert value) {
    if (record_layer.upper_input.ended)
        return;
    endpoint_detail::queue_alert(*this, value);
}

void client2::flush_outgoing() {
    endpoint_detail::flush_outgoing(*this);
}

void client2::check_disconnected() {
    endpoint_detail::check_disconnected(*this);
}

void client2::handshake_timed_out() {
    set_state_error(generic_error::make(generic_error::protocol_error), KREL_LOCATION,
                    "TLS handshake timed out.");
}

void client2::record_state_changed() {
    record_layer.state_message = krel::make_message([this] { record_state_changed(); });
    const bool was_empty = record_layer.upper_input.empty();
    switch (record_layer.state) {
    case record3::state::open:
        if (_state == state::waiting_for_server_hello_done) {
            send_client_hello();
            if (!transport.upper_input.empty())
                transport.upper_input.notify();
        } else {
            set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
        }
        break;
    case record3::state::idle:
    case record3::state::failed:
        set_state_error(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION);
        break;
    default:
        break;
    }
    if (was_empty && !record_layer.upper_input.empty())
        record_layer.upper_input.notify();
}

// ---- flights

void client2::handshake_incoming() {
    if (_state != state::waiting_for_server_hello_done && _state != state::received_server_hello_done &&
        _state != state::connecting && _state != state::connected)
        return;
    if (!transport.failure.is_none()) {
        set_state_error(transport.failure, KREL_LOCATION, "Handshake message refused by the transport");
        return;
    }
    bool declined = false;
    while (!handshake_input.empty() && _state != state::disconnected && _state != state::error) {
        handshake::flight f = handshake_input.pop();
        if (!f.empty() && message_type(f[0]) == static_cast<std::uint8_t>(handshake_type::hello_request) &&
            negotiated_version() < tls_1_3) {
            hello_request_received(declined);
            continue;
        }
        handshake_incoming_flight(f);
    }
    flush_outgoing();
}

void client2::hello_request_received(bool& declined) {
    // Each HelloRequest is a handful of bytes; answering each would let the peer have us write far more
    // than it sends, and a peer that keeps asking after the refusal is not going to stop.
    if (++hello_requests_in_a_row > max_hello_requests_in_a_row) {
        set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION,
                        "Too many HelloRequests");
        return;
    }
    // RFC 5246 section 7.4.1.1: ignored while a handshake is under way. Once connected, renegotiation
    // is declined with a warning (RFC 5746 section 4.5), once per read of the peer's records.
    if (_state != state::connected || declined)
        return;
    send_alert(alert::warning(alert_description::no_renegotiation));
    declined = true;
}

void client2::handshake_incoming_flight(handshake::flight& f) {
    if (f.empty())
        return;
    using type = handshake_type;
    // Where each flight of the server goes: by its first handshake message (the one after a leading
    // change_cipher_spec), the state it may arrive in and whether TLS 1.3 is in use. A flight no row
    // takes is unexpected_message. A null handler drops the flight: TLS 1.3 tickets, as no session is
    // ever resumed.
    struct route {
        type first;
        bool after_change_cipher_spec;
        state when;
        bool tls_1_3;
        bool dtls_only;
        void (client2::*handle)(handshake::flight&);
    };
    static constexpr route routes[] = {
        {type::server_hello, false, state::waiting_for_server_hello_done, false, false,
         &client2::handshake_server_flight_1_2},
        {type::server_hello, false, state::waiting_for_server_hello_done, true, false,
         &client2::handshake_server_hello_1_3},
        {type::hello_verify_request, false, state::waiting_for_server_hello_done, false, true,
         &client2::handshake_server_hello_verify_request},
        {type::hello_retry_request, false, state::waiting_for_server_hello_done, true, false,
         &client2::handshake_server_hello_retry_request_1_3},
        {type::encrypted_extensions, false, state::waiting_for_server_hello_done, true, false,
         &client2::handshake_server_encrypted_extensions_1_3},
        {type::finished, true, state::connecting, false, false, &client2::handshake_server_finished_1_2},
        {type::new_session_ticket, false, state::connected, true, false, nullptr},
        {type::key_update, false, state::connected, true, false, &client2::handshake_server_key_update_1_3},
    };
    const bool after_change_cipher_spec =
        f.size() >= 2 && f[0].content_type == content_type::change_cipher_spec;
    const std::uint8_t first = message_type(f[after_change_cipher_spec ? 1 : 0]);
    const bool modern = negotiated_version() >= tls_1_3;
    for (const route& r : routes) {
        if (static_cast<std::uint8_t>(r.first) != first ||
            r.after_change_cipher_spec != after_change_cipher_spec || r.when != _state ||
            r.tls_1_3 != modern || (r.dtls_only && transport_kind != transport_type::dtls))
            continue;
        if (r.handle)
            (this->*r.handle)(f);
        return;
    }
    set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
}

// ---- owner operations and queries

void client2::append_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.append(errors.entries());
    out.append(record_layer.errors.entries());
}

const client2::certificate_request_summary* client2::certificate_request() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return handshake ? handshake->certificate_request.get() : nullptr;
}

key_exporter::holder client2::exporter() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (negotiated_version() >= tls_1_3) {
        const secret& s = parameters[secret_selector::exporter_master];
        if (s.empty())
            return {};
        return key_exporter::holder::make_1_3(s.view(), parameters.hkdf, transport_kind);
    }
    if (parameters.master_secret.empty())
        return {};
    array<unsigned char, 64> randoms;
    randoms.append(parameters.client_random.view());
    randoms.append(parameters.server_random.view());
    return key_exporter::holder::make_1_2(randoms.view(), parameters.master_secret.view(), parameters.prf);
}

array<string> client2::application_protocols() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!handshake)
        return {};
    if (negotiated_version() >= tls_1_3)
        return handshake->encrypted_extensions ? handshake->encrypted_extensions->application_protocols
                                               : array<string>();
    return handshake->server_hello ? handshake->server_hello->extensions.application_protocols
                                   : array<string>();
}

handshake::srtp_parameters client2::srtp_parameters() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!handshake)
        return {};
    if (negotiated_version() >= tls_1_3)
        return handshake->encrypted_extensions ? handshake->encrypted_extensions->srtp
                                               : handshake::srtp_parameters();
    if (handshake->tls12 && handshake->tls12->server_hello)
        return handshake->tls12->server_hello->extensions.srtp;
    return handshake::srtp_parameters();
}

array<string> client2::peer_certificates() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return handshake ? handshake->server_chain : array<string>();
}

void client2::set_client_certificate(shared_ptr<const private_certificate> certificate) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::received_server_hello_done || !handshake || !handshake->certificate_request ||
        !certificate || !certificate->is_usable())
        return;
    handshake->client_certificate = std::move(certificate);
}

client2::certificate_check client2::server_certificate_check() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return handshake ? handshake->server_certificate_check : certificate_check::verify;
}

void client2::mark_peer_verified() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::received_server_hello_done || !handshake)
        return;
    handshake->peer_verified = true;
    // The chain check is skipped from here on, so this is said as loudly as turning the check off.
    if (auto s = incident::log_warning(KREL_LOCATION)) {
        s.message("krel::protocol::tls::client2::mark_peer_verified\nThe server's certificate will not be "
                  "checked: the owner verified the server");
        s.add_field("State", state_name(_state));
    }
}

void client2::continue_handshake() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::received_server_hello_done || !handshake)
        return;
    if (handshake->server_certificate_check == certificate_check::verify && !handshake->peer_verified &&
        !verify_server_chain()) {
        set_state_error(alert::fatal(certificate_refusal_alert(server_chain_failure)), KREL_LOCATION,
                        x509::failure_text(server_chain_failure));
        flush_outgoing();
        return;
    }
    set_state(state::connecting);
    if (negotiated_version() >= tls_1_3)
        handshake_client_finished_1_3();
    else
        continue_handshake_1_2();
}

void client2::fail_with_alert(alert value, const location& where, string_ref note) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (record_layer.state != record3::state::open ||
        (_state != state::received_server_hello_done && _state != state::connected))
        return;
    set_state_error(value, where, note);
    flush_outgoing();
}

bool client2::verify_server_chain() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!handshake || handshake->server_chain.empty())
        return false;
    const handshake_context& h = *handshake;
    const x509::trust_anchor_set* anchors = h.trust_anchors.get();
    const public_key_cryptography::certificate_store* store = h.certificate_store.get();
    if (!anchors) {
        const system_trust& trust = system_trust_store();
        anchors = &trust.anchors;
        if (!store)
            store = &trust.store;
    }
    std::optional<network::address> identity = h.peer_identity;
    if (!identity) {
        for (const handshake::server_name& n : h.client_hello.extensions.server_names) {
            if (n.name_type == 0 && !n.host_name.empty()) {
                network::address a;
                a.host = n.host_name;
                identity = std::move(a);
                break;
            }
        }
    }
    array<der::cursor> chain;
    for (const string& c : h.server_chain)
        chain.push_back(der::cursor(reinterpret_cast<const unsigned char*>(c.data()), c.size()));
    const x509::trust_anchor_set* anchor_list[] = {anchors};
    const x509::peer_chain_verdict verdict = x509::check_peer_chain(
        identity, chain.view(), store, array_const_ref<const x509::trust_anchor_set*>(anchor_list, 1),
        time::utc_now_calendar(), h.validation_policy);
    server_chain_failure = verdict.failure;
    if (!verdict.trusted()) {
        if (auto s = incident::log_warning(KREL_LOCATION)) {
            s.message("krel::protocol::tls::client2::verify_server_chain\nThe server's certificate chain is "
                      "refused");
            s.add_field("State", state_name(_state));
            if (identity)
                s.add_field("Host", identity->host.view());
            s.add_field("Reason", x509::failure_text(verdict.failure));
        }
    }
    return verdict.trusted();
}

// ---- TLS 1.3 key schedule helpers

expand_label_context client2::label_context() const noexcept {
    expand_label_context c;
    c.hash = hash_of(parameters.hkdf);
    c.transport = transport_kind;
    return c;
}

secret client2::transcript_hash() const {
    hash::computer h(hash_of(parameters.hkdf));
    if (handshake)
        feed_transcript_1_3(handshake->transcript, h);
    secret out;
    out.append(h.finish());
    return out;
}

} // namespace krel::protocol::tls
