#include "sip/sip_udp_channel.h"

#include "krel_incident.h"
#include "krel_net_dns.h"
#include "krel_net_socket_error.h"
#include "krel_net_stun.h"
#include "sip/sip_error.h"

namespace Sip {

namespace {

using krel::network::address;
namespace ll = krel::network::low_latency;
namespace sf = ll::socket_flags;

std::int64_t now_ms() noexcept {
    return krel::network::dns::now_ms();
}

bool has_ip(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6();
}

bool same_ip(const address& a, const address& b) noexcept {
    return (a.ipv4 != 0 && a.ipv4 == b.ipv4) || (a.has_ipv6() && a.ipv6 == b.ipv6);
}

krel::array_const_ref<std::uint8_t> as_bytes(krel::array_const_ref<char> t) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

} // namespace

udp_channel::udp_channel(transport2& owner, std::unique_ptr<destination> d, address desired_local,
                         bool enforce_local_port)
    : socket_channel(owner, std::move(d), std::move(desired_local), enforce_local_port) {}

udp_channel::~udp_channel() {
    _subscription.reset();
}

bool udp_channel::do_send(tree& message) {
    if (const std::optional<bool> refused = start_or_refuse())
        return *refused;
    address to = address::parse(attribute(message, "host"), 5060, false);
    if (!attribute(message, "port").empty()) {
        std::uint16_t port = 0;
        if (krel::network::parse_port(port, attribute(message, "port")))
            to.port = port;
    }
    if (!has_ip(to))
        to = _remote_address;
    tree copy(message);
    krel::string data;
    prepare_outgoing_message(data, copy, _local_address);
    log_datagram(true, to, data.view());
    (void)socket_write(to, data.view());
    return true;
}

void udp_channel::socket_start() {
    address desired = adjust_desired_local_ip_address_if_necessary(_desired_local_address);
    if (!has_ip(desired) && _owner.network().interfaces) {
        const address chosen = _owner.network().interfaces->get_local_address_for(_remote_address);
        desired.ipv4 = chosen.ipv4;
        desired.ipv6 = chosen.ipv6;
    }
    ll::datagram_socket socket;
    krel::network::datagram_socket_options options;
    options.traffic_class = 11;
    options.capture = true;
    const krel::optional<address> local = desired;
    if (_owner.network().sockets)
        _owner.network().sockets->listen_datagram(socket, &local, options, {});
    if (socket.is_null())
        return;
    _subscription = ll::simple_flags_changed::hidden::notify_flags_changed(
        socket, _source.get_dispatcher(), krel::callback<void()>([this] { socket_flags_changed(); }));
    if (!_subscription) {
        return;
    }
    _socket = std::move(socket);
    add_traffic_counters_to(_socket);
    _state = channel_state::starting;
    if (!has_ip(desired)) {
        krel::error_stack errors;
        errors.push(
            krel::network::socket_error::make_error_code(krel::network::socket_error::network_unreachable),
            krel::location::current());
        socket_failed(std::move(errors));
    }
}

void udp_channel::stop_socket() {
    _local_address = {};
    _mapped_address = {};
    _stun_mapped_address = {};
    _stun_pending = false;
    _subscription.reset();
    _socket = {};
    _state = channel_state::stopped;
}

void udp_channel::socket_flags_changed() {
    switch (_state) {
    case channel_state::stopped:
    case channel_state::error:
        return;
    case channel_state::starting:
        socket_flags_changed_in_starting();
        break;
    case channel_state::running:
        try_send();
        socket_read();
        break;
    }
    if (_socket.is_null())
        return;
    if (_socket.flags() & sf::error) {
        krel::error_stack errors;
        _socket.get_errors(errors);
        socket_failed(std::move(errors));
    } else {
        _socket.set_would_block(sf::read_would_block);
    }
}

void udp_channel::socket_flags_changed_in_starting() {
    const std::uint32_t flags = _socket.is_null() ? sf::error : _socket.flags();
    if (flags & (sf::error | sf::write_would_block))
        return;
    const ll::endpoints ends = _socket.endpoints();
    const address local = ends.local ? *ends.local : address{};
    if (has_ip(local) && local.port != 0) {
        _local_address = local;
        _state = channel_state::running;
        publish_channel_addresses();
        // Without a STUN server the start phase is over at once.
        try_send();
        return;
    }
    _state = channel_state::error;
    krel::error_stack errors;
    errors.push(krel::network::socket_error::make_error_code(krel::network::socket_error::general),
                krel::location::current(), "Failed to obtain valid local address.");
    post_error(errors);
}

void udp_channel::socket_failed(krel::error_stack errors) {
    using krel::network::socket_error;
    const auto has = [&](std::int32_t code) { return errors.contains(socket_error::make_error_code(code)); };
    if (_state == channel_state::starting && !_enforce_local_port && _desired_local_address.port != 0 &&
        (has(socket_error::address_in_use) || has(socket_error::address_not_available))) {
        stop_socket();
        _desired_local_address.port = 0;
        socket_start();
        return;
    }
    if (_state == channel_state::starting &&
        (has(socket_error::network_unreachable) || has(socket_error::host_unreachable)) &&
        fail_current_and_select_alternative_address()) {
        stop_socket();
        _desired_local_address.port = _desired_local_port;
        _remote_address = _destination->entries[0].address;
        socket_start();
        return;
    }
    _state = channel_state::error;
    post_error(errors);
}

void udp_channel::socket_read() {
    const std::int64_t start = now_ms();
    for (;;) {
        _datagram.resize(_receive_buffer_size);
        krel::optional<address> sender;
        ll::datagram_read_result r{0, ll::datagram_read_status::general};
        if (!_socket.is_null())
            r = _socket.read(
                krel::array_ref<std::uint8_t>(
                    reinterpret_cast<std::uint8_t*>(_datagram.mutable_view().data()), _datagram.size()),
                &sender);
        if ((static_cast<std::int32_t>(r.count) == _receive_buffer_size ||
             r.status == ll::datagram_read_status::message_too_long) &&
            _receive_buffer_size < max_receive_buffer)
            _receive_buffer_size =
                std::min(max_receive_buffer, _receive_buffer_size + std::max(1, _receive_buffer_size / 2));
        _datagram.resize(r.status == ll::datagram_read_status::no_error ? static_cast<std::int32_t>(r.count)
                                                                        : 0);
        if (r.status != ll::datagram_read_status::no_error || !sender) {
            if (r.status != ll::datagram_read_status::would_block)
                if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
                    s.message("krel::network::sip::layer::transport::udp_channel2::socket_read\nSocket read "
                              "failed.");
                    s.add_field("Error Code", ll::status_text(r.status));
                }
            break;
        }
        _datagram_source = *sender;
        note_data_received();
        log_datagram(false, _datagram_source, _datagram.view());
        // STUN (RFC 5389) shares the socket; SIP text never starts with a byte whose top bits are clear.
        if (krel::network::stun::is_stun_message(_datagram.data(),
                                                 static_cast<std::size_t>(_datagram.size())))
            receive_stun();
        else
            receive_sip();
        if (now_ms() - start >= 50)
            break;
    }
}

bool udp_channel::socket_write(const address& to, krel::array_const_ref<char> data) {
    if (_socket.is_null())
        return false;
    const krel::optional<address> destination = to;
    const ll::datagram_write_result r = _socket.write(as_bytes(data), &destination);
    if (r.status == ll::datagram_write_status::no_error && static_cast<std::int32_t>(r.count) == data.size())
        return true;
    if (r.status != ll::datagram_write_status::would_block) {
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message(
                "krel::network::sip::layer::transport::udp_channel2::socket_write\nSocket write failed.");
            s.add_field("Error Code", ll::status_text(r.status));
        }
        _socket.post_flags_changed();
    }
    return false;
}

bool udp_channel::is_known_source(const address& a) const {
    if (_owner.settings().udp_from_unknown_addresses)
        return true;
    const peer_record* p = _owner.global().peers.find(a);
    return p && p->is_destination;
}

void udp_channel::receive_sip() {
    if (!same_ip(_datagram_source, _remote_address) && !is_known_source(_datagram_source)) {
        if (auto s = krel::incident::log_warning(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_sip\n"
                      "Ignoring message from an unknown address.");
            s.add_field("Destination", _remote_address);
            s.add_field("Reason", text_ref("Remote address not in the set of known addresses."));
            s.add_field("Remote Address", _datagram_source);
        }
        return;
    }
    // A retransmission from the same sender is not parsed again.
    if (!(same_address(_datagram_source, _previous_source) &&
          _datagram.view() == _previous_datagram.view())) {
        std::swap(_datagram_source, _previous_source);
        std::swap(_datagram, _previous_datagram);
        _parser.reset();
        _parsed_queue.clear();
        (void)_parser.consume(_parsed_queue, _previous_datagram.view());
        _parsed = _parsed_queue.empty() ? krel::auto_ptr<tree>() : std::move(_parsed_queue.front().message);
        _parsed_queue.clear();
    }
    if (!_parsed)
        return;
    receive(_stun_mapped_address.port != 0 ? &_stun_mapped_address : nullptr, _local_address,
            _previous_source, krel::auto_ptr<tree>(new tree(*_parsed)));
}

void udp_channel::send_keep_alive() {
    if (_state != channel_state::running)
        return;
    namespace stun = krel::network::stun;
    stun::message m;
    stun::new_transaction_id(m);
    std::copy(std::begin(m.transaction_id), std::end(m.transaction_id), std::begin(_stun_transaction));
    _stun_pending = true;
    krel::array<char> bytes;
    stun::encode(m, bytes, true);
    const address& server = _owner.settings().stun_server;
    (void)socket_write(has_ip(server) && server.port != 0 ? server : _remote_address, bytes.view());
}

void udp_channel::receive_stun() {
    namespace stun = krel::network::stun;
    const address& server = _owner.settings().stun_server;
    if (!same_ip(_datagram_source, _remote_address) && !same_ip(_datagram_source, server))
        return;
    stun::message m;
    krel::array<char> covered;
    if (!stun::decode(m, covered, _datagram.data(), static_cast<std::size_t>(_datagram.size())) ||
        !_stun_pending || m.message_class != stun::message_class::success_response ||
        m.method != stun::method::binding ||
        !std::equal(std::begin(m.transaction_id), std::end(m.transaction_id), std::begin(_stun_transaction)))
        return;
    _stun_pending = false;
    address mapped;
    stun::attribute_ref ref = stun::find_attribute(m.attributes, stun::attribute::xor_mapped_address);
    if (ref.offset < m.attributes.size() && stun::get_address(mapped, m.attributes, ref)) {
        stun::xor_address(mapped, m);
    } else {
        ref = stun::find_attribute(m.attributes, stun::attribute::mapped_address);
        if (ref.offset >= m.attributes.size() || !stun::get_address(mapped, m.attributes, ref))
            return;
    }
    _stun_mapped_address = mapped;
    if (!same_address(mapped, _mapped_address)) {
        _mapped_address = mapped;
        publish_channel_addresses();
    }
}

void udp_channel::log_datagram(bool outgoing, const address& peer, krel::array_const_ref<char> data) {
    if (outgoing && data.size() > safe_size) {
        if (auto s = krel::incident::log_warning(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2\nSent message.");
            s.add_field("Remote Address", peer);
            s.add_field("Message Size", data.size());
            s.add_formatted_field("Warning",
                                  "Message size is %{} \"safe size\" limit (~1500 bytes) for UDP transport.\n"
                                  "If there is no response, this might be the reason.",
                                  data.size() > 1500 ? text_ref("exceeding") : text_ref("approaching"));
        }
    }
    // The traffic capture: credentials never reach the log in the clear.
    if (auto s = krel::incident::log_request_only(krel::location::current(), {}, transport_scope)) {
        s.add_field("Direction", outgoing ? text_ref("Outgoing") : text_ref("Incoming"));
        s.add_field("Local Address", _local_address);
        s.add_field("Remote Address", peer);
        krel::string masked;
        mask_credentials(masked, data);
        s.details(masked.view());
    }
}

} // namespace Sip
