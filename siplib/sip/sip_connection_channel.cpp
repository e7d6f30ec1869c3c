#include "sip/sip_connection_channel.h"

#include "krel_incident.h"
#include "krel_net_communicator2.h"
#include "krel_net_socket_error.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using krel::network::address;
using krel::network::connection2;
using krel::network::socket_error;
using conn_state = connection2::state;
using reason = connection2::close_reason;

bool has_socket_error(const krel::error_stack& errors, std::int32_t code) {
    return errors.contains(socket_error::make_error_code(code));
}

// What one readable notice takes per read; the loop reads until the connection has nothing left.
constexpr std::int32_t read_chunk = 4096;

} // namespace

connection_channel::connection_channel(transport2& owner, std::unique_ptr<destination> d,
                                       address desired_local, bool enforce_local_port)
    : transport_channel(owner, std::move(d)), _tls(_destination->info.transport.view() != text_ref("tcp")),
      _desired_local_port(desired_local.port), _enforce_local_port(enforce_local_port),
      _desired_local_address(std::move(desired_local)), _connection(*owner.network().connections, 0) {
    conn_bind();
}

connection_channel::~connection_channel() {
    _nat64_wait = {};
    // The connection's notices hold this channel; they go with its reset, before the members.
    _connection.reset();
}

void connection_channel::bind_state_notification() {
    _connection.state_notification() = krel::make_message([this] { conn_state_changed(); });
}

void connection_channel::conn_bind() {
    _local_address = {};
    _connection.reset();
    _connection.set_traffic_callback(
        krel::callback<void(int, int)>([this](int w, int r) { conn_traffic(w, r); }));
    bind_state_notification();
}

void connection_channel::conn_start() {
    krel::network::stream_socket_options options;
    options.traffic_class = 11;
    options.second_field = 0;
    options.bypass_proxy = false;
    options.capture = true;
    options.protocol = _tls ? krel::network::stream_protocol::tls : krel::network::stream_protocol::tcp;
    address dialled = _remote_address;
    if (_tls) {
        options.tls_options = _owner.settings().tls_options;
        options.client_identity = _owner.settings().tls_client_identity;
        // SIP frames its messages with Content-Length; a cut one never completes.
        options.tolerate_missing_close_notify = true;
        // The factory's TLS socket names (and checks) the second text when there is one, else the host.
        dialled.extra =
            _owner.settings().use_discovered_names_to_verify_certificates ? krel::string() : tls_identity();
    }
    options.send_chunk_size = 1200;
    options.buffered = true;
    const address local = adjust_desired_local_ip_address_if_necessary(_desired_local_address);
    _connection.connect(local, dialled, options);
}

void connection_channel::reconnect() {
    _parser.reset();
    _received.clear();
    conn_bind();
    conn_start();
}

bool connection_channel::do_send(tree& message) {
    if (_failed)
        return true;
    switch (_connection.get_state()) {
    case conn_state::not_connected:
        // After an error the failure has been reported already; the transport drops the channel.
        if (_connection.get_close_reason() == reason::error)
            return true;
        reconnect();
        return false;
    case conn_state::connecting:
    case conn_state::disconnecting:
        return false;
    case conn_state::connected:
        break;
    }
    tree copy(message);
    krel::string text;
    prepare_outgoing_message(text, copy, _local_address);
    log_outgoing_stream_text(text.view());
    write_out(text.view());
    return true;
}

void connection_channel::send_keep_alive() {
    if (_connection.get_state() == conn_state::connected)
        write_out(text_ref("\r\n\r\n"));
}

void connection_channel::write_out(krel::array_const_ref<char> text) {
    // The connection's socket is a buffered one: it takes the whole text and sends it as the network
    // allows. A failure closes the connection, whose notice then reports it.
    (void)_connection.write(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

void connection_channel::conn_traffic(int written, int read) {
    for (const traffic_counter& c : _owner.traffic_counters())
        if (const krel::shared_ptr<krel::network::low_latency::traffic_meter> meter = c.lock())
            meter->update([&](krel::network::low_latency::traffic_meter::counts& counts) {
                counts.stream_bytes_written += static_cast<std::uint64_t>(written > 0 ? written : 0);
                counts.stream_bytes_read += static_cast<std::uint64_t>(read > 0 ? read : 0);
            });
}

void connection_channel::conn_state_changed() {
    bind_state_notification();
    if (_failed)
        return;
    switch (_connection.get_state()) {
    case conn_state::connecting:
    case conn_state::disconnecting:
        return;
    case conn_state::connected:
        conn_connected();
        return;
    case conn_state::not_connected:
        conn_not_connected();
        return;
    }
}

void connection_channel::conn_connected() {
    address local;
    (void)_connection.get_local_address(local);
    if (leave_nat64_for_ipv6_entry(local)) {
        set_desired_port_back();
        reconnect();
        return;
    }
    _local_address = local;
    publish_channel_addresses();
    _connection.notify_readable(krel::callback<void(int)>([this](int) { conn_can_read(); }));
    try_send();
}

void connection_channel::conn_not_connected() {
    const reason why = _connection.get_close_reason();
    krel::error_stack errors;
    if (why == reason::error)
        _connection.get_errors(errors);
    const auto has = [&](std::int32_t code) {
        return why == reason::error && has_socket_error(errors, code);
    };
    // 1: a busy or unusable local port gives way to any port.
    if (!_enforce_local_port && _desired_local_address.port != 0 &&
        (has(socket_error::address_in_use) || has(socket_error::address_not_available) ||
         has(socket_error::cannot_connect))) {
        _desired_local_address.port = 0;
        reconnect();
        return;
    }
    // 2: an IPv4-only destination on an IPv6-only network is reached through the NAT64 prefix.
    if (why == reason::error && nat64_synthesis_may_help(errors)) {
        if (!nat64_detector_ready(_nat64_wait, krel::callback<void()>([this] { nat64_detector_state_changed(); })))
            return; // the detector's notice decides again
        set_desired_port_back();
        synthesize_remote_address();
        reconnect();
        return;
    }
    // 3: a refused or unreachable address gives way to the destination's next one.
    if ((has(socket_error::cannot_connect) || has(socket_error::network_unreachable) ||
         has(socket_error::host_unreachable)) &&
        fail_current_and_select_alternative_address()) {
        set_desired_port_back();
        _remote_address = _destination->entries[0].address;
        reconnect();
        return;
    }
    set_desired_port_back();
    _failed = true;
    if (why == reason::disconnected_by_peer || why == reason::disconnected) {
        // A peer that closed the connection is tried last by the next channel.
        if (why == reason::disconnected_by_peer)
            ban_current_address();
        errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current());
    } else if (has(socket_error::connection_reset)) {
        ban_current_address();
        errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current());
    }
    post_error(errors);
}

void connection_channel::nat64_detector_state_changed() {
    // The failure is decided again: with the detector ready the synthesised address is dialled, else
    // the channel waits for the next notice.
    _nat64_wait = {};
    if (!_failed && _connection.get_state() == conn_state::not_connected)
        conn_not_connected();
}

void connection_channel::conn_can_read() {
    unsigned char buffer[read_chunk];
    for (;;) {
        if (_failed || _connection.get_state() != conn_state::connected)
            return;
        const std::int32_t n = _connection.read(krel::array_ref<unsigned char>(buffer, read_chunk));
        if (n <= 0)
            break;
        note_data_received();
        bool ill_formed = !_parser.consume(_received, text_ref(reinterpret_cast<const char*>(buffer), n));
        // The messages the parser could frame are delivered, also those of the same read that follow an
        // ill-formed one; then the channel ends.
        while (!_received.empty()) {
            parsed_message m = _received.pop();
            if (!m.message)
                ill_formed = true;
            else if (admit(m)) {
                log_incoming_stream_message(m);
                receive(nullptr, _local_address, _remote_address, std::move(m.message));
            }
        }
        if (ill_formed) {
            // A peer that sends what is no SIP message cannot be trusted to frame what follows.
            krel::error_stack errors = _parser.errors();
            if (errors.empty())
                errors.push(sip_error::make(sip_error::protocol_violation), krel::location::current(),
                            "Ill-formed message.");
            _failed = true;
            post_error(errors);
            return;
        }
    }
    if (_connection.get_state() == conn_state::connected)
        _connection.notify_readable(krel::callback<void(int)>([this](int) { conn_can_read(); }));
}

} // namespace Sip
