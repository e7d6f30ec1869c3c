/*
 * Carries SIP messages over one TCP connection, with TLS on top unless the destination's transport
 * is "tcp". Outgoing text and keep-alives are appended to `_output`, and flush() hands the socket
 * as much as it takes. The socket's notices arrive in socket_flags_changed(), which first drives
 * the start (port retry, NAT64, next address, TLS handshake) and, once `_state` is running, writes
 * what is pending, reads, and passes on parsed messages. Each new attempt goes through
 * socket_stop() and then socket_start(), and a replaced socket needs a new subscribe(). Errors are
 * posted with `_state` already set to error.
 */
#include "sip/sip_stream_channel.h"

#include "krel_incident.h"
#include "krel_net_low_latency_tls_client_socket.h"
#include "krel_protocol_tls_public_key_cryptography.h"
#include "krel_net_tls_options.h"
#include "krel_net_socket_error.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using krel::network::address;
using krel::network::socket_error;
namespace ll = krel::network::low_latency;
namespace sf = ll::socket_flags;

// An address with a zero IPv4 part and no IPv6 part counts as having no IP, even when it carries a
// port.
bool has_ip(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

// One read takes at most this much; a peer that keeps sending yields the loop between reads.
constexpr std::int32_t read_chunk = 16384;

} // namespace

// The transport is read from `_destination`, not from `d`, which has already been moved into the
// base. Any text other than "tcp" turns TLS on, so "tls" and "tls+sip:" both do.
stream_channel::stream_channel(transport2& owner, std::unique_ptr<destination> d, address desired_local,
                               bool enforce_local_port)
    : socket_channel(owner, std::move(d), std::move(desired_local), enforce_local_port),
      _tls(_destination->info.transport.view() != text_ref("tcp")) {}

// The callbacks behind both handles capture `this`, so they are released before the members they
// would touch are destroyed.
stream_channel::~stream_channel() {
    _nat64_wait = {};
    _subscription.reset();
}

bool stream_channel::do_send(tree& message) {
    // A value means the message does not go out now, and it is returned to the caller as it
    // stands.
    if (const std::optional<bool> refused = start_or_refuse())
        return *refused;
    // The preparation fills in the local address on a copy, which leaves the caller's message as
    // it was.
    tree copy(message);
    krel::string text;
    prepare_outgoing_message(text, copy, _local_address);
    log_outgoing_stream_text(text.view());
    // New text goes behind whatever the socket has not taken yet, so two messages cannot
    // interleave. The true below means queued: a later write failure shows up through the socket's
    // flags.
    _output.append(text.view());
    flush();
    return true;
}

void stream_channel::send_keep_alive() {
    // RFC 5626 section 4.4.1: a double CRLF; the peer's parser passes over it.
    if (_state != channel_state::running)
        return;
    // This goes through `_output` as well, since writing it straight to the socket could put it in
    // the middle of a half-written message.
    _output.append(text_ref("\r\n\r\n"));
    flush();
}

// Opens the TCP connection for the first start and for each retry. A retry calls socket_stop()
// first and adjusts `_desired_local_address` or `_remote_address`, from which everything here is
// taken.
void stream_channel::socket_start() {
    address local = adjust_desired_local_ip_address_if_necessary(_desired_local_address);
    krel::network::stream_socket_options options;
    options.traffic_class = 11;
    const krel::optional<address> from = local;
    address dialled = _remote_address;
    // The TLS layer checks the certificate against the second text when there is one, else against
    // the host name, else against the address.
    if (_tls)
        dialled.extra =
            _owner.settings().use_discovered_names_to_verify_certificates ? krel::string() : tls_identity();
    const krel::optional<address> to = dialled;
    ll::stream_socket socket;
    // The local address is passed only when it names an IP or a port; otherwise a null pointer
    // leaves the choice open. Without a socket factory the socket stays null and ends in the error
    // branch below.
    if (_owner.network().sockets)
        _owner.network().sockets->connect_stream(socket, has_ip(local) || local.port ? &from : nullptr, &to,
                                                 options, {});
    if (socket.is_null()) {
        _state = channel_state::error;
        krel::error_stack errors;
        errors.push(socket_error::make_error_code(socket_error::general), krel::location::current(),
                    "No stream socket.");
        post_error(errors);
        return;
    }
    _socket = std::move(socket);
    add_traffic_counters_to(_socket);
    // A retry may follow an attempt that had reached TLS, and the new connection begins as plain
    // TCP again.
    _tls_started = false;
    _state = channel_state::starting;
    subscribe();
}

// A subscription belongs to one socket, so this runs for the TCP socket and once more when the TLS
// socket takes its place.
void stream_channel::subscribe() {
    _subscription = ll::simple_flags_changed::hidden::notify_flags_changed(
        _socket, _source.get_dispatcher(), krel::callback<void()>([this] { socket_flags_changed(); }));
}

void stream_channel::add_traffic_counter(const traffic_counter& counter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_socket.is_null())
        _socket.add_traffic_meter(counter);
}

void stream_channel::remove_traffic_counter(const traffic_counter& counter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_socket.is_null())
        _socket.remove_traffic_meter(counter);
}

// Ends the subscription before the socket and drops received messages, parser state and unsent
// text, so nothing of the old connection leaks into the next. The addresses to dial from and to
// are kept for socket_start().
void stream_channel::socket_stop() {
    _subscription.reset();
    _socket = {};
    _received.clear();
    _parser.reset();
    _output.clear();
    _local_address = {};
    _state = channel_state::stopped;
}

void stream_channel::socket_flags_changed() {
    if (_socket.is_null() || _state == channel_state::stopped || _state == channel_state::error)
        return;
    const std::uint32_t flags = _socket.flags();
    if (_state == channel_state::starting) {
        socket_flags_changed_in_starting(flags);
        return;
    }
    if (!(flags & sf::write_would_block))
        flush();
    // Reading comes before the check for an error or end of stream, so messages that arrived ahead
    // of a close are still delivered. The flags are fetched again afterwards because reading can
    // change them, the state and the socket.
    read_all();
    if (_state != channel_state::running || _socket.is_null())
        return;
    const std::uint32_t now = _socket.flags();
    if (!(now & (sf::error | sf::read_finished)))
        return;
    krel::error_stack errors;
    if (now & sf::error)
        _socket.get_errors(errors);
    // A peer that closed or reset the connection is tried last by the next channel.
    if (!(now & sf::error) || errors.contains(socket_error::make_error_code(socket_error::connection_reset)))
        ban_current_address();
    fail(std::move(errors));
}

void stream_channel::socket_flags_changed_in_starting(std::uint32_t flags) {
    if (flags & sf::error) {
        krel::error_stack errors;
        _socket.get_errors(errors);
        const auto has = [&](std::int32_t code) {
            return errors.contains(socket_error::make_error_code(code));
        };
        // A busy local port is given up for port 0 unless the port is enforced. The test for a
        // non-zero port keeps this from repeating; the retries further down put
        // `_desired_local_port` back, since a new remote address may work with it.
        if (!_enforce_local_port && _desired_local_address.port != 0 &&
            (has(socket_error::address_in_use) || has(socket_error::address_not_available))) {
            socket_stop();
            _desired_local_address.port = 0;
            socket_start();
            return;
        }
        // An IPv4-only destination on an IPv6-only network is reached through the NAT64 prefix. The
        // channel stays starting while the detector looks for it, so that the failure is not
        // reported before the synthesised address was tried.
        if (nat64_synthesis_may_help(errors)) {
            if (!nat64_detector_ready(_nat64_wait,
                                      krel::callback<void()>([this] { nat64_detector_state_changed(); })))
                return;
            socket_stop();
            _desired_local_address.port = _desired_local_port;
            synthesize_remote_address();
            socket_start();
            return;
        }
        if ((has(socket_error::cannot_connect) || has(socket_error::network_unreachable) ||
             has(socket_error::host_unreachable)) &&
            fail_current_and_select_alternative_address()) {
            socket_stop();
            _desired_local_address.port = _desired_local_port;
            _remote_address = _destination->entries[0].address;
            socket_start();
            return;
        }
        fail(std::move(errors));
        return;
    }
    if (flags & sf::write_would_block)
        return; // still connecting, or still in the TLS handshake
    if (!_tls_started) {
        // Connected through NAT64 while the destination has an IPv6 address: that one is taken before
        // anything, a TLS handshake included, goes through the translator.
        const ll::endpoints ends = _socket.endpoints();
        if (leave_nat64_for_ipv6_entry(ends.local ? *ends.local : address{})) {
            socket_stop();
            _desired_local_address.port = _desired_local_port;
            socket_start();
            return;
        }
    }
    if (_tls && !_tls_started) {
        // The old subscription ends before its socket is moved away; subscribe() below watches the
        // TLS socket instead.
        _subscription.reset();
        ll::stream_socket tcp = std::move(_socket);
        const transport_settings& settings = _owner.settings();
        if (_owner.network().tls_layer) {
            // The owner's layer: its judgement of the server and its client certificate per server.
            krel::network::stream_socket_options layered;
            layered.tls_options = settings.tls_options;
            layered.client_identity = settings.tls_client_identity;
            // SIP frames its messages with Content-Length; a cut one never completes.
            layered.tolerate_missing_close_notify = true;
            const krel::network::communicator2::tls_wrapper wrap = _owner.network().tls_layer(layered);
            // An empty wrapper yields a null socket, which the check after this block turns into a
            // failure.
            _socket = wrap ? wrap(std::move(tcp), tls_identity().view()) : ll::stream_socket();
        } else {
            ll::tls::client_stream_socket::options o;
            o.certificate_store = settings.tls_certificate_store;
            if (settings.tls_client_identity) {
                auto identity = krel::make_shared<krel::protocol::tls::private_certificate>();
                identity->load(settings.tls_client_identity);
                // An identity that cannot be used is left out, and the handshake then goes ahead
                // without a client certificate.
                if (identity->is_usable())
                    o.client_certificate = std::move(identity);
            }
            krel::protocol::tls::client2::options engine =
                settings.tls_options ? settings.tls_options->to_client_options()
                                     : krel::network::tls_options().to_client_options();
            engine.tolerate_missing_close_notify = true;
            _socket = ll::tls::make_client_stream_socket(std::move(tcp), engine, o);
        }
        _tls_started = true;
        if (_socket.is_null()) {
            krel::error_stack errors;
            errors.push(socket_error::make_error_code(socket_error::unacceptable_security_level),
                        krel::location::current(), "No TLS layer.");
            fail(std::move(errors));
            return;
        }
        // The state stays starting: the notices of the handshake come back through this method,
        // now with `_tls_started` set, and go on to the local address below.
        subscribe();
        return;
    }
    const ll::endpoints ends = _socket.endpoints();
    const address local = ends.local ? *ends.local : address{};
    // Outgoing messages are prepared with this address, so a channel that lacks the IP or the port
    // must not become running.
    if (!has_ip(local) || local.port == 0) {
        _state = channel_state::error;
        krel::error_stack errors;
        errors.push(socket_error::make_error_code(socket_error::general), krel::location::current(),
                    "Failed to obtain valid local address.");
        post_error(errors);
        return;
    }
    // Address and state are set first because try_send() leads to do_send(), which uses the
    // address, and read_all() returns at once unless the state is running. The read picks up data
    // that came along with the end of the start.
    _local_address = local;
    _state = channel_state::running;
    publish_channel_addresses();
    try_send();
    read_all();
}

void stream_channel::nat64_detector_state_changed() {
    // The failure is decided again: with the detector ready the synthesised address is dialled, else
    // the channel waits for the next notice.
    _nat64_wait = {};
    if (_state == channel_state::starting)
        socket_flags_changed();
}

void stream_channel::fail(krel::error_stack errors) {
    // A refused connection keeps cannot_connect without the disconnect code added, so those above
    // can tell a connection that never came up from one that was lost.
    if (!errors.contains(socket_error::make_error_code(socket_error::cannot_connect)))
        errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current());
    _state = channel_state::error;
    post_error(errors);
}

// Writes until the socket takes no more and keeps the rest. With 1000 bytes pending and a first
// write of 600 followed by a blocked one, `done` is 600 and 400 bytes stay for the next notice. A
// write error only ends the loop; it is reported from the socket's flags.
void stream_channel::flush() {
    std::int32_t done = 0;
    while (done < _output.size() && !_socket.is_null()) {
        const krel::array_const_ref<char> rest = _output.view().sub(done);
        const ll::stream_write_result r = _socket.write(krel::array_const_ref<std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
        if (r.status != ll::stream_write_status::no_error || r.count == 0)
            break;
        done += static_cast<std::int32_t>(r.count);
    }
    _output.erase(0, done);
}

void stream_channel::read_all() {
    std::uint8_t buffer[read_chunk];
    for (;;) {
        if (_socket.is_null() || _state != channel_state::running)
            return;
        const ll::stream_read_result r = _socket.read(krel::array_ref<std::uint8_t>(buffer, read_chunk));
        if (r.status != ll::stream_read_status::no_error || r.count == 0)
            return;
        note_data_received();
        // The result is looked at only after the queue is emptied, so whole messages ahead of an
        // ill-formed one are still passed on.
        const bool ok = _parser.consume(
            _received, text_ref(reinterpret_cast<const char*>(buffer), static_cast<std::int32_t>(r.count)));
        while (!_received.empty()) {
            parsed_message m = _received.pop();
            if (!admit(m))
                continue;
            log_incoming_stream_message(m);
            receive(nullptr, _local_address, _remote_address, std::move(m.message));
        }
        if (!ok) {
            // An ill-formed message leaves the stream out of step: nothing after it can be framed.
            krel::error_stack errors = _parser.errors();
            _state = channel_state::error;
            post_error(errors);
            return;
        }
    }
}

} // namespace Sip
