// The TLS and DTLS server: construction, start with its checks, the state machine shared by every
// handshake step, failures and the owner's operations.

#include "krel_protocol_tls_server2.h"

#include "detail/krel_protocol_tls_endpoint_p.h"
#include "detail/krel_protocol_tls_server2_p.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"

#include <utility>

namespace krel::protocol::tls {

using namespace server2_detail;

namespace {

bool uses_rc4(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row && row->bulk_cipher == bulk_cipher_algorithm::rc4_128;
}

bool uses_ecdhe(cipher_suite suite) noexcept {
    const cipher_suite_info* row = cipher_suite_row(suite);
    return row && (row->key_exchange == key_exchange_algorithm::ecdhe_rsa ||
                   row->key_exchange == key_exchange_algorithm::ecdhe_ecdsa);
}

bool is_group_for_1_3(named_group g) noexcept {
    const auto code = static_cast<std::uint16_t>(g);
    return (code >= 23 && code <= 28) || is_mlkem_group(g);
}

} // namespace

string_ref server2::state_name(std::int32_t value) noexcept {
    switch (value) {
    case 0:
        return "Not Started";
    case 1:
        return "Inactive";
    case 2:
        return "Waiting for Client Hello";
    case 3:
        return "Waiting for Client Finished";
    case 4:
        return "Received Client Finished";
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

// ---- construction

server2::server2(transport_type transport_in, shared_ptr<message::dispatcher> dispatcher)
    : transport_kind(transport_in), state_message(dispatcher),
      transport(endpoint_role::server, transport_in, dispatcher),
      record_layer(endpoint_role::server, transport_in, state_message) {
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
    received_alert = alert::none();
}

server2::~server2() {
    handshake.reset();
    record_layer.state_message.reset();
    state_message.reset();
}

// ---- start

void server2::start(options o) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::not_started && _state != state::inactive)
        return;
    if (transport_kind == transport_type::dtls) {
        if (o.min_version < tls_1_1)
            o.min_version = tls_1_1;
        if (o.max_version < tls_1_1)
            o.max_version = tls_1_1;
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
    if (o.cipher_suites.empty()) {
        set_state_error(precondition, KREL_LOCATION, "No cipher suites specified");
        return;
    }
    bool rc4 = false, ecdhe = false;
    for (const cipher_suite s : o.cipher_suites) {
        rc4 = rc4 || uses_rc4(s);
        ecdhe = ecdhe || uses_ecdhe(s);
    }
    if (transport_kind == transport_type::dtls && rc4) {
        set_state_error(precondition, KREL_LOCATION, "Forbidden cipher suite(s) specified");
        return;
    }
    if (rc4) {
        // RC4 is broken (RFC 7465): a client offering such a suite is never answered with it, whatever
        // the settings say. Left in the list, the suite would match the offer while the suite table
        // knows no algorithms for it.
        array<cipher_suite> kept;
        for (const cipher_suite s : o.cipher_suites)
            if (!uses_rc4(s))
                kept.push_back(s);
        o.cipher_suites.swap(kept);
        if (o.cipher_suites.empty()) {
            set_state_error(precondition, KREL_LOCATION, "No cipher suites specified");
            return;
        }
    }
    bool curves = false, groups_1_3 = false;
    for (const named_group g : o.groups) {
        curves = curves || is_elliptic_curve_group(g);
        groups_1_3 = groups_1_3 || is_group_for_1_3(g);
    }
    if (ecdhe && !curves) {
        set_state_error(precondition, KREL_LOCATION, "No elliptic curves specified");
        return;
    }
    const bool reaches_1_3 = o.max_version >= tls_1_3;
    if (reaches_1_3 && !has_cipher_suites_for_1_3(o.cipher_suites.view(), o.min_version, o.max_version)) {
        set_state_error(precondition, KREL_LOCATION, "No suitable cipher suites specified for TLS version 1.3");
        return;
    }
    if (reaches_1_3 && !groups_1_3) {
        set_state_error(precondition, KREL_LOCATION,
                        "No suitable elliptic curves specified for TLS version 1.3");
        return;
    }
    string unusable;
    const std::int32_t unusable_count = list_unusable_hosts(o.hosts.view(), unusable);
    if (unusable_count == o.hosts.size()) {
        set_state_error(precondition, KREL_LOCATION, "Bad certificate");
        return;
    }
    if (unusable_count > 0) {
        if (auto s = incident::log_warning(KREL_LOCATION)) {
            s.message("krel::protocol::tls::server2::start\nThe supplied certificate for the following "
                      "host(s) is unusable.");
            s.add_field("Hosts", unusable.view());
        }
    }

    parameters.transport = transport_kind;
    unsigned char server_random[32];
    random::secure_bytes(server_random, sizeof server_random);
    parameters.server_random.clear();
    parameters.server_random.append(array_const_ref<unsigned char>(server_random, 32));
    hidden::secure_zero(server_random, sizeof server_random);
    key_usage_limit = o.key_usage_limit;
    tolerate_missing_close_notify = o.tolerate_missing_close_notify;
    warning_alerts_in_a_row = 0;
    transport.transport->max_fragment_size = o.max_datagram_size;

    handshake = std::make_unique<handshake_context>(transport_kind, o, state_message.get_dispatcher());
    add_cipher_suites_1_3(handshake->options.cipher_suites, o.min_version, o.max_version);
    set_state(state::waiting_for_client_hello);
}

// ---- states

void server2::post_handshake_timeout() {
    if (!handshake)
        return;
    handshake->message_source.post_delayed(krel::make_message([this] { handshake_timed_out(); }),
                                           static_cast<std::int32_t>(handshake->options.max_wait_for_client_ms));
}

void server2::set_state(state next) {
    if (next == _state)
        return;
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        s.message("krel::protocol::tls::server2::set_state");
        s.add_field("State", state_name(_state));
        s.add_field("Next State", state_name(next));
    }
    if ((_state == state::waiting_for_client_hello || _state == state::waiting_for_client_finished) &&
        handshake)
        handshake->message_source.cancel_all();
    _state = next;
    state_message.post();

    switch (next) {
    case state::waiting_for_client_hello:
        post_handshake_timeout();
        transport.transport->restart();
        record_layer.start(handshake->options.min_version, handshake->options.max_version);
        record_state_changed();
        break;
    case state::waiting_for_client_finished:
        post_handshake_timeout();
        break;
    case state::connected:
        handshake.reset();
        // What the application wrote while the handshake ran goes out now rather than waiting for its
        // next write, which may never come.
        if (!upper_input.empty() || upper_input.ended)
            application_outgoing();
        if (upper_output &&
            ((!upper_output->empty() && !upper_output->entries.front().empty()) || upper_output->ended)) {
            check_disconnected();
            upper_output->notify();
        }
        break;
    case state::disconnected:
    case state::error:
        if (handshake) {
            handshake->ephemeral_key_work.reset();
            handshake->certificate_verify_work.reset();
            handshake->key_exchange_work.reset();
        }
        break;
    default:
        break;
    }
}

void server2::set_state_error(alert value, const location& where, string_ref note) {
    endpoint_detail::log_state_error(KREL_LOCATION, "krel::protocol::tls::server2::set_state_error",
                                     state_name(_state), where, value, note);
    if (_state == state::error)
        return;
    errors.push(value.to_error(), where, note);
    if (_state == state::waiting_for_client_hello || _state == state::waiting_for_client_finished ||
        _state == state::received_client_finished || _state == state::connected)
        send_alert(value);
    set_state(state::error);
}

void server2::set_state_error(const error_value& code, const location& where, string_ref note) {
    endpoint_detail::log_state_error(KREL_LOCATION, "krel::protocol::tls::server2::set_state_error",
                                     state_name(_state), where, code, note);
    if (_state == state::error)
        return;
    errors.push(code, where, note);
    set_state(state::error);
}

void server2::send_alert(alert value) {
    if (record_layer.upper_input.ended || record_layer.state != record3::state::open)
        return;
    endpoint_detail::queue_alert(*this, value);
}

void server2::flush_outgoing() {
    endpoint_detail::flush_outgoing(*this);
}

void server2::check_disconnected() {
    endpoint_detail::check_disconnected(*this);
}

void server2::record_state_changed() {
    record_layer.state_message = krel::make_message([this] { record_state_changed(); });
    const bool was_empty = record_layer.upper_input.empty();
    switch (record_layer.state) {
    case record3::state::open:
        if (_state != state::waiting_for_client_hello)
            set_state_error(alert::fatal(alert_description::internal_error), KREL_LOCATION);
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

void server2::handshake_incoming() {
    if (_state != state::waiting_for_client_hello && _state != state::waiting_for_client_finished &&
        _state != state::received_client_finished && _state != state::connected)
        return;
    if (!transport.failure.is_none()) {
        set_state_error(transport.failure, KREL_LOCATION, "Handshake message refused by the transport");
        flush_outgoing();
        return;
    }
    while (!handshake_input.empty() && _state != state::disconnected && _state != state::error) {
        handshake::flight f = handshake_input.pop();
        handshake_incoming_flight(f);
    }
    flush_outgoing();
}

namespace {

// The versions a route serves: below TLS 1.3, or from TLS 1.3 on.
enum class version_era : std::uint8_t { any, legacy, modern };

using sstate = server2::state;

} // namespace

// Where a flight the client sends goes: the state the server waits in, the versions, the flight's first
// message and, for the TLS 1.2 flight that carries the client's key exchange, whether it must end with
// the change_cipher_spec. Any other flight is unexpected.
struct server2::flight_route {
    server2::state state;
    version_era era;
    handshake_type first;
    bool ends_with_change_cipher_spec;
    void (server2::*handle)(handshake::flight&);
};

const server2::flight_route server2::flight_routes[] = {
    {sstate::waiting_for_client_hello, version_era::any, handshake_type::client_hello, false,
     &server2::handshake_client_hello},
    {sstate::waiting_for_client_finished, version_era::legacy, handshake_type::certificate, true,
     &server2::handshake_client_key_exchange_flight},
    {sstate::waiting_for_client_finished, version_era::legacy, handshake_type::client_key_exchange, true,
     &server2::handshake_client_key_exchange_flight},
    {sstate::waiting_for_client_finished, version_era::legacy, handshake_type::finished, false,
     &server2::handshake_client_finished_1_2},
    {sstate::waiting_for_client_finished, version_era::modern, handshake_type::certificate, false,
     &server2::handshake_client_final_flight_1_3},
    {sstate::waiting_for_client_finished, version_era::modern, handshake_type::certificate_verify, false,
     &server2::handshake_client_final_flight_1_3},
    {sstate::waiting_for_client_finished, version_era::modern, handshake_type::finished, false,
     &server2::handshake_client_final_flight_1_3},
    {sstate::received_client_finished, version_era::modern, handshake_type::key_update, false,
     &server2::handshake_client_key_update_1_3},
    {sstate::connected, version_era::modern, handshake_type::key_update, false,
     &server2::handshake_client_key_update_1_3},
};

void server2::handshake_incoming_flight(handshake::flight& f) {
    if (f.empty())
        return;
    const std::uint8_t first = message_type(f[0]);
    const bool ends_with_change_cipher_spec =
        f[f.size() - 1].content_type == content_type::change_cipher_spec;
    const version_era era = negotiated_version() >= tls_1_3 ? version_era::modern : version_era::legacy;
    for (const flight_route& route : flight_routes) {
        if (route.state != _state || (route.era != version_era::any && route.era != era) ||
            first != static_cast<std::uint8_t>(route.first) ||
            (route.ends_with_change_cipher_spec && !ends_with_change_cipher_spec))
            continue;
        (this->*route.handle)(f);
        return;
    }
    set_state_error(alert::fatal(alert_description::unexpected_message), KREL_LOCATION);
}

// ---- owner operations and queries

void server2::append_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.append(errors.entries());
    out.append(record_layer.errors.entries());
}

const array<string>* server2::peer_certificates() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    return handshake ? handshake->client_chain.get() : nullptr;
}

handshake::srtp_parameters server2::negotiated_use_srtp() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!handshake)
        return {};
    if (negotiated_version() >= tls_1_3)
        return handshake->encrypted_extensions.block.srtp;
    return handshake->server_hello.extensions.srtp;
}

key_exporter::holder server2::exporter() const {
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

void server2::complete_handshake() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::received_client_finished)
        return;
    if (negotiated_version() < tls_1_3 && handshake) {
        handshake_context& h = *handshake;
        handshake::flight f;
        handshake::flight_entry ccs;
        ccs.message_sequence = 0;
        ccs.epoch = write_epoch;
        ccs.content_type = content_type::change_cipher_spec;
        ccs.bytes.push_back(1);
        f.push(std::move(ccs));
        ++write_epoch;
        unsigned char verify_data[12];
        compute_finished(h.transcript, parameters, finished_label::server, byte_span(verify_data, 12));
        const string body(array_const_ref<char>(reinterpret_cast<const char*>(verify_data), 12));
        hidden::secure_zero(verify_data, sizeof verify_data);
        add_message(f, handshake_type::finished, body);
        transport.upper_input.push(std::move(f));
        flush_outgoing();
    }
    set_state(state::connected);
}

void server2::abort_with_alert(alert value, const location& where, string_ref note) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (record_layer.state != record3::state::open ||
        (_state != state::received_client_finished && _state != state::connected))
        return;
    set_state_error(value, where, note);
    flush_outgoing();
}

void server2::notify_transport() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == state::connected)
        transport.transport->application_data_received();
}

// ---- helpers

void server2::add_message(handshake::flight& f, handshake_type type, const string& body) {
    handshake_context& h = *handshake;
    handshake::flight_entry e;
    e.message_sequence = static_cast<std::uint16_t>(h.message_sequence++);
    e.epoch = write_epoch;
    e.content_type = content_type::handshake;
    e.bytes = handshake_message(static_cast<std::uint8_t>(type), body);
    record_in_transcript(h.transcript, e);
    f.push(std::move(e));
}

array_const_ref<signature_scheme> server2::accepted_schemes() const {
    if (handshake && !handshake->options.signature_schemes.empty())
        return handshake->options.signature_schemes.view();
    return default_signature_schemes();
}

array<signature_scheme> server2::offered_schemes() const {
    array<signature_scheme> out;
    if (!handshake || !handshake->client_hello)
        return out;
    const array_const_ref<signature_scheme> accepted = accepted_schemes();
    for (const signature_scheme s : handshake->client_hello->extensions.signature_algorithms)
        if (contains(accepted, s))
            out.push_back(s);
    return out;
}

expand_label_context server2::label_context() const noexcept {
    expand_label_context c;
    c.hash = hash_of(parameters.hkdf);
    c.transport = transport_kind;
    return c;
}

secret server2::transcript_hash() const {
    hash::computer h(hash_of(parameters.hkdf));
    if (handshake)
        feed_transcript_1_3(handshake->transcript, h);
    secret out;
    out.append(h.finish());
    return out;
}

} // namespace krel::protocol::tls
