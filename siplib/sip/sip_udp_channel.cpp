/*
 * Carries SIP over one datagram socket to one destination and runs STUN on the same socket to
 * learn the public address and keep the NAT binding open. The first `do_send` opens the socket,
 * flag notices take it from starting to running, and messages stay queued until the STUN start
 * phase has ended. The same notices drive reading: each datagram goes to the STUN or the SIP side,
 * and SIP text passes a source check and a one-datagram cache before it is handed up. Failures
 * while starting lead to another local port, a NAT64 address or the next destination entry before
 * the channel is reported failed. Every restart goes through `stop_socket` and then
 * `socket_start`.
 */
#include "sip/sip_udp_channel.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "krel_incident.h"
#include "krel_integer_text.h"
#include "krel_net_dns.h"
#include "krel_net_socket_error.h"
#include "krel_net_stun.h"
#include "sip/sip_error.h"
#include "sip/sip_nat64.h"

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

// One shared family is enough. An unset family does not match, so two addresses without any IP are
// not the same.
bool same_ip(const address& a, const address& b) noexcept {
    return (a.ipv4 != 0 && a.ipv4 == b.ipv4) || (a.has_ipv6() && a.ipv6 == b.ipv6);
}

krel::array_const_ref<std::uint8_t> as_bytes(krel::array_const_ref<char> t) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// The port is ignored. An address that holds only a host name is not empty, which is how a STUN
// server still waiting for its look-up differs from no server at all.
bool is_empty(const address& a) noexcept {
    return a.host.empty() && !has_ip(a);
}

// The same port and IP address.
bool same_endpoint(const address& a, const address& b) noexcept {
    // False when neither side has an IP, even with equal ports, so an unset `_stun.responder` or
    // `_stun.changed_address` matches no sender.
    return a.port == b.port && same_ip(a, b);
}

// The IPv4 side of a 464XLAT client (RFC 6877: 192.0.0.0/29).
bool is_464xlat_client(std::uint32_t ipv4) noexcept {
    return (ipv4 & ~std::uint32_t{7}) == 0xC0000000u;
}

// RFC 5389 section 9: the default port of STUN over UDP.
constexpr std::uint16_t stun_default_port = 3478;

// An address attribute of an answer, un-XORed when it is one of the XOR kinds.
bool stun_address(address& out, const krel::network::stun::message& m, std::uint16_t type, bool xored) {
    namespace stun = krel::network::stun;
    // An offset at or past the end of the attributes means that the type is absent.
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, type);
    if (ref.offset >= m.attributes.size())
        return false;
    // Decoded into a local first, so `out` stays untouched on failure and the caller can try one
    // attribute kind after another on the same variable.
    address a;
    if (!stun::get_address(a, m.attributes, ref))
        return false;
    // The XOR mask comes from the message's own header, so the message is needed as well as the
    // attribute.
    if (xored)
        stun::xor_address(a, m);
    out = a;
    return true;
}

} // namespace

// Opens nothing: the socket is started by the first `do_send`, through `start_or_refuse`.
udp_channel::udp_channel(transport2& owner, std::unique_ptr<destination> d, address desired_local,
                         bool enforce_local_port)
    : socket_channel(owner, std::move(d), std::move(desired_local), enforce_local_port),
      _stun(owner.message_source().get_dispatcher()) {}

udp_channel::~udp_channel() {
    retire_socket();
}

// Hands the socket with its reservation and deadline to the mortuary, or just drops it when there
// is no mortuary, and leaves the members as if no socket had been opened. The subscription goes
// first, so that no notice is left tied to a socket that has moved away. Calling it without a
// socket is harmless, as happens when the destructor follows `stop_socket`.
void udp_channel::retire_socket() {
    _subscription.reset();
    socket_mortuary* mortuary = _owner.global().mortuary.get();
    if (!_socket.is_null() && mortuary) {
        mortuary->admit(_mortuary_reservation,
                        socket_mortuary::wrap(std::make_unique<ll::datagram_socket>(std::move(_socket))),
                        _socket_deadline);
    }
    _mortuary_reservation.release();
    _socket = {};
    _socket_deadline = 0;
}

// Clears both things `retire_socket` would pass on, so the socket is no longer held after the
// channel. The old deadline is returned so that the caller can carry it over to the next channel.
std::int64_t udp_channel::give_up_socket_retention() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _mortuary_reservation.release();
    return std::exchange(_socket_deadline, 0);
}

// Extends the time the socket is to stay bound after the channel has gone, as a registrar may
// still send to this port. Other methods, a missing mortuary and an Expires that is not purely a
// decimal number leave the deadline as it was.
void udp_channel::retain_socket_for_registration(const tree& message) {
    if (!_owner.settings().retain_registration_sockets || attribute(message, "method") != text_ref("REGISTER"))
        return;
    const text_ref expires = child(child(message, "Headers"), "Expires").data.view();
    std::int64_t seconds = 0;
    krel::array_const_ref<char> rest;
    // `rest` receives what follows the number: a value such as "3600;x" parses but leaves text
    // over, and is not used.
    if (!krel::parse_decimal_integer(seconds, INT64_MIN, INT64_MAX, expires, &rest) || !rest.empty())
        return;
    socket_mortuary* mortuary = _owner.global().mortuary.get();
    if (!mortuary)
        return;
    if (_mortuary_reservation.empty())
        _mortuary_reservation = mortuary->reserve();
    // An unregistration (Expires 0) does not shorten what an earlier registration asked for.
    const std::int64_t until = socket_mortuary::now_seconds() + 2 * std::clamp<std::int64_t>(seconds, 0, 1LL << 40);
    // Takes the latest of the three times. At second 1000 an Expires of 3600 gives 1000 + 7200 =
    // 8200; an Expires of 0 at second 1010 gives 1010, and 8200 stays. The clamp turns negative
    // values into 0 and its upper bound keeps the doubling from overflowing.
    _socket_deadline = std::max({_socket_deadline, until, _inherited_socket_deadline});
}

// Refuses with false only before the message is touched, because a refused message stays queued
// and must be unchanged. Past the STUN check the answer is true whatever the write returns.
bool udp_channel::do_send(tree& message) {
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::udp_channel2::do_send");
        add_state_fields(s);
        add_socket_fields(s);
    }
    // In the starting state this gives false and the message waits; `try_send` offers it again
    // once the start phase is over.
    if (const std::optional<bool> refused = start_or_refuse())
        return *refused;
    // The first messages should already go out knowing the public address.
    if (_stun.attempts < stun_attempts)
        return false;
    // Stands after the last refusal, so that a REGISTER held back in the queue sets the deadline
    // when it goes out and not on each earlier offer.
    retain_socket_for_registration(message);
    // The message's own host and port choose the receiver, with 5060 when no valid port is given.
    address to = address::parse(attribute(message, "host"), 5060, false);
    if (!attribute(message, "port").empty()) {
        std::uint16_t port = 0;
        if (krel::network::parse_port(port, attribute(message, "port")))
            to.port = port;
    }
    // A host that is a name and not an IP address gives way to the remote address as a whole: the
    // port parsed above is dropped with it.
    if (!has_ip(to))
        to = _remote_address;
    // From here on the message is sent and then dropped from the queue (a datagram is not sent
    // again by the channel), so it is completed in place rather than in a copy. The text is written
    // into the thread's last send buffer: a fresh block of a kilobyte or more for every datagram makes
    // the allocator sweep its small free blocks each time. Taking it out keeps a send from inside this
    // one (none today) on a buffer of its own.
    thread_local krel::string spare;
    krel::string data = std::move(spare);
    // The buffer still holds the text of the thread's previous datagram, and
    // `prepare_outgoing_message` appends.
    data.clear();
    prepare_outgoing_message(data, message, _local_address);
    log_datagram(true, to, data.view());
    (void)socket_write(to, data.view());
    // Gives the buffer with its grown capacity back for the next send on this thread.
    spare = std::move(data);
    return true;
}

// Binds a socket suited to `_remote_address` and sets the state to starting; the rest happens in
// `socket_flags_changed`. Callers that restart must run `stop_socket` first and set the remote
// address and desired port in between, because both are read here.
void udp_channel::socket_start() {
    address desired = adjust_desired_local_ip_address_if_necessary(_desired_local_address);
    // With no local IP asked for, the interface that leads to the remote address supplies one.
    // Only the IPs are copied, so the desired port survives.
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
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message(socket.is_null() ? text_ref("krel::network::sip::layer::transport::udp_channel2::socket_start\n"
                                              "Failed to start socket.")
                                   : text_ref("krel::network::sip::layer::transport::udp_channel2::socket_start\n"
                                              "Starting socket."));
        add_state_fields(s);
        s.add_field("Desired Local Address", desired);
    }
    if (socket.is_null())
        return;
    // The callback captures this channel, so the subscription must not outlive it:
    // `retire_socket`, which the destructor also runs, resets it.
    _subscription = ll::simple_flags_changed::hidden::notify_flags_changed(
        socket, _source.get_dispatcher(), krel::callback<void()>([this] { socket_flags_changed(); }));
    // The socket is still a local variable here and goes with it; `_state` has not been changed
    // yet.
    if (!_subscription) {
        return;
    }
    _socket = std::move(socket);
    add_traffic_counters_to(_socket);
    // Must be set before `socket_failed` can be called below, since that method tries its other
    // ways only in the starting state.
    _state = channel_state::starting;
    // No local IP toward the remote address means there is no route. It is reported as an
    // unreachable network so that `socket_failed` can turn to NAT64 or to the next entry. That
    // call may already have started another socket, hence the return right after it.
    if (!has_ip(desired)) {
        krel::error_stack errors;
        errors.push(
            krel::network::socket_error::make_error_code(krel::network::socket_error::network_unreachable),
            krel::location::current());
        socket_failed(std::move(errors));
        return;
    }
    // A new datagram socket is bound and writable at once; the socket thread's first report of its
    // flags would come only after a round trip through that thread, and the first datagram (an
    // account's first REGISTER) would wait for it. The flags are looked at in the next turn instead;
    // the report, when it comes, finds the channel running.
    _source.post(krel::make_message([this] { socket_flags_changed(); }));
}

// Returns the channel to the stopped state, ready for another `socket_start`. The remote address
// and the desired port are left for the caller to set. The retry timer is cancelled because its
// requests belong to the old socket.
void udp_channel::stop_socket() {
    _stun.retry_source.cancel_all();
    _local_address = {};
    _mapped_address = {};
    retire_socket();
    _state = channel_state::stopped;
}

// Reached from the socket's subscription, from the turn `socket_start` posts and from the NAT64
// detector's notice, so it may run more than once for the same flags and decides by the state
// alone.
void udp_channel::socket_flags_changed() {
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::udp_channel2::socket_flags_changed");
        add_state_fields(s);
        s.add_field("Desired Local Address", _desired_local_address);
        s.add_field("Desired Local Port", _desired_local_port);
        s.add_field("Enforce Local Port", _enforce_local_port ? text_ref("Yes") : text_ref("No"));
        add_socket_fields(s);
    }
    switch (_state) {
    // A notice posted before the channel stopped or failed may still arrive; it has nothing left
    // to do.
    case channel_state::stopped:
    case channel_state::error:
        return;
    case channel_state::starting:
        socket_flags_changed_in_starting();
        break;
    case channel_state::running:
        // Writing comes first, so queued messages do not wait behind a full turn of reading.
        try_send();
        socket_read();
        break;
    }
    // The calls above may have replaced or retired the socket, so it is looked at afresh, and the
    // error flag read below is that of the current one.
    if (_socket.is_null())
        return;
    if (_socket.flags() & sf::error) {
        krel::error_stack errors;
        _socket.get_errors(errors);
        socket_failed(std::move(errors));
    } else {
        // `socket_read` may leave datagrams behind when it reaches one of its limits. Marking
        // reads as blocked asks the socket for a new notice, which brings control back here for
        // them.
        _socket.set_would_block(sf::read_would_block);
    }
}

// Decides what to do with a freshly bound socket: wait, switch to an IPv6 entry, go on to running
// with its STUN phase, or fail for want of a local address.
void udp_channel::socket_flags_changed_in_starting() {
    // A missing socket counts as an error. Errors are not handled here: `socket_flags_changed`
    // checks the flag again after this returns and calls `socket_failed`.
    const std::uint32_t flags = _socket.is_null() ? sf::error : _socket.flags();
    if (flags & (sf::error | sf::write_would_block))
        return;
    const ll::endpoints ends = _socket.endpoints();
    const address local = ends.local ? *ends.local : address{};
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                  "Socket endpoints.");
        add_state_fields(s);
        s.add_field("Local Address", local);
        s.add_field("Remote Address", ends.remote ? *ends.remote : address{});
    }
    // Behind NAT64 (an IPv6 socket, or the IPv4 side of 464XLAT) a server that is reachable over IPv6
    // is better reached directly than through the translator.
    if ((is_464xlat_client(local.ipv4) || local.has_ipv6()) && _remote_address.ipv4 != 0 &&
        has_ipv6_alternative()) {
        // Each pass moves the failed entry 0 to the end. With entries A (IPv4), B (IPv4) and C
        // (IPv6), A and B are failed in turn and the loop ends with C as entry 0.
        while (!_destination->entries[0].address.has_ipv6() && fail_current_and_select_alternative_address()) {
        }
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                      "NAT64 detected while the remote host is reachable over IPv6; switching to IPv6.");
            add_state_fields(s);
            s.add_field("IPv6 Remote Address", _destination->entries[0].address);
        }
        stop_socket();
        _remote_address = _destination->entries[0].address;
        // An earlier retry may have set this port to 0 because the wanted one was busy; a new
        // remote address gets a new try at the original port.
        _desired_local_address.port = _desired_local_port;
        socket_start();
        return;
    }
    // A bound socket has both an IP and a port; without them the channel fails further down. While
    // the NAT64 rule is awaited the state stays starting, and the detector's notice leads back to
    // this point.
    if (has_ip(local) && local.port != 0) {
        // An IPv6 socket may have to reach IPv4 peers through the translator, whose prefix must be
        // known before the first datagram is written.
        if (local.has_ipv6() && !wait_for_nat64_detector())
            return;
        _local_address = local;
        // Set before anything is sent: `send_keep_alive` does nothing in another state, and
        // `try_send` needs a channel that is ready.
        _state = channel_state::running;
        publish_channel_addresses();
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                      "Socket ready.");
            add_state_fields(s);
            s.add_field("Local Address", _local_address);
        }
        // Sets the attempt count to 0, which makes `do_send` refuse messages until the start phase
        // ends.
        reset_stun();
        if (is_empty(_stun.server)) {
            // Without a STUN server there is no start phase.
            _stun.attempts = stun_attempts;
            // Must follow the assignment above, or `do_send` would refuse every message offered
            // here.
            try_send();
            return;
        }
        if (!has_ip(_stun.server))
            _stun.resolution = look_up_stun_server(false);
        // An empty handle means the server's IP was already known or no look-up could be started.
        // Otherwise the look-up's result handler calls `start_stun`.
        if (!_stun.resolution)
            start_stun();
        return;
    }
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::udp_channel2::socket_flags_changed_in_starting\n"
                  "Failed to obtain valid local address.");
        add_state_fields(s);
    }
    // The state changes before the report, so that messages sent from now on are dropped by
    // `start_or_refuse` and not queued.
    _state = channel_state::error;
    krel::error_stack errors;
    errors.push(krel::network::socket_error::make_error_code(krel::network::socket_error::general),
                krel::location::current(), "Failed to obtain valid local address.");
    post_error(errors);
}

// True when sending need not wait: the detector is ready, or there is none. False leaves a
// subscription behind whose notice resumes the start, so the caller just returns and keeps its
// state.
bool udp_channel::wait_for_nat64_detector() {
    krel::network::nat64_detector* detector = _owner.network().nat64.get();
    if (!detector)
        return true;
    if (detector->get_state() == krel::network::nat64_detector::default_state)
        detector->detect();
    // The state is read again because `detect()` may have changed it.
    if (detector->get_state() == krel::network::nat64_detector::ready) {
        _nat64_subscription = {};
        return true;
    }
    // This may be asked several times during one wait; a subscription already held is kept, so
    // that one change does not bring several notices.
    if (!_nat64_subscription)
        _nat64_subscription = detector->subscribe(krel::make_message([this] { nat64_detector_state_changed(); }));
    return false;
}

// Resumes a start that was waiting for the translator's prefix. A detector that is gone counts as
// ready, as it does in `wait_for_nat64_detector`, so the channel does not wait for a notice that
// cannot come.
void udp_channel::nat64_detector_state_changed() {
    krel::network::nat64_detector* detector = _owner.network().nat64.get();
    if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message("krel::network::sip::layer::transport::udp_channel2::nat64_detector_state_changed");
        add_state_fields(s);
        s.add_field("NAT64 Detector State",
                    krel::network::nat64_detector::state_name(detector ? detector->get_state()
                                                                       : krel::network::nat64_detector::ready));
    }
    if (detector && detector->get_state() == krel::network::nat64_detector::default_state)
        detector->detect();
    if (!detector || detector->get_state() == krel::network::nat64_detector::ready) {
        _nat64_subscription = {};
        socket_flags_changed();
        return;
    }
    // A subscription covers only the next state change, so it is renewed for as long as the
    // detector is not ready.
    _nat64_subscription = detector->subscribe(krel::make_message([this] { nat64_detector_state_changed(); }));
}

// Tries three ways out in order, only while starting: any local port instead of a busy one, the
// NAT64 form of the remote IPv4 address, then the next destination entry. Each removes its own
// condition (the port becomes 0, the IPv4 address becomes 0, an entry is used up), so the restarts
// come to an end. A failure in another state, or with nothing left to try, is reported.
void udp_channel::socket_failed(krel::error_stack errors) {
    using krel::network::socket_error;
    const auto has = [&](std::int32_t code) { return errors.contains(socket_error::make_error_code(code)); };
    if (_state == channel_state::starting && !_enforce_local_port && _desired_local_address.port != 0 &&
        (has(socket_error::address_in_use) || has(socket_error::address_not_available))) {
        stop_socket();
        // Port 0 lets the system choose. The wanted port remains in `_desired_local_port` for
        // later attempts with another remote address.
        _desired_local_address.port = 0;
        socket_start();
        return;
    }
    // An IPv6-only network: the IPv4 destination is reached through the translator (RFC 6146).
    if (_state == channel_state::starting && _destination->ipv6_usable && has(socket_error::network_unreachable) &&
        _remote_address.ipv4 != 0 && !has_ipv6_alternative()) {
        // The failure is neither reported nor forgotten: the state stays starting until the
        // detector has its rule.
        if (!wait_for_nat64_detector())
            return;
        stop_socket();
        _desired_local_address.port = _desired_local_port;
        // The synthesis needs the IPv4 address, so that is cleared only afterwards. Clearing it
        // makes the next start ask for an IPv6 local address and keeps this branch from being
        // taken twice for one address.
        _remote_address.ipv6 = nat64_synthesize(_owner.network().nat64.get(), _remote_address.ipv4);
        _remote_address.ipv4 = 0;
        _owner.register_peer(_remote_address, _remote_address.host.view(), _remote_address.extra.view(), now_ms());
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

// Reads and handles datagrams until the socket has none, a read fails, or a limit on count,
// waiting messages or time is reached. Each datagram is dealt with completely before the next read
// overwrites `_datagram`.
void udp_channel::socket_read() {
    const std::int64_t start = now_ms();
    // Datagrams are read into the thread's one buffer of the largest size asked for, and only their
    // bytes are kept: a channel then holds two datagrams' worth (this one and the previous) instead of
    // two whole receive buffers, which with thousands of accounts is most of what their channels hold.
    thread_local krel::string scratch;
    // A turn reads a bounded number of datagrams, and none while the transport's queue of received
    // messages is full: the socket's notice comes back behind the work this turn posted.
    for (std::int32_t taken = 0;; ++taken) {
        if (taken >= transport2::received_per_turn ||
            _owner.waiting_received() >= transport2::max_waiting_received)
            break;
        // The buffer is shared by the thread's channels and only grows. The read below is still
        // limited to this channel's own `_receive_buffer_size`.
        if (scratch.size() < _receive_buffer_size)
            scratch.resize(_receive_buffer_size);
        krel::optional<address> sender;
        ll::datagram_read_result r{0, ll::datagram_read_status::general};
        // The socket is checked on every pass. Without one, `r` keeps its initial `general` status
        // and the loop ends below.
        if (!_socket.is_null())
            r = _socket.read(krel::array_ref<std::uint8_t>(
                                 reinterpret_cast<std::uint8_t*>(scratch.mutable_view().data()), _receive_buffer_size),
                             &sender);
        // A datagram that fills the buffer exactly may have been cut short, so this counts like a
        // reported overflow. The size grows by half, from 2000 to 3000 to 4500 for instance, up to
        // the maximum; the `max(1, ...)` makes even a tiny size grow.
        if ((static_cast<std::int32_t>(r.count) == _receive_buffer_size ||
             r.status == ll::datagram_read_status::message_too_long) &&
            _receive_buffer_size < max_receive_buffer)
            _receive_buffer_size =
                std::min(max_receive_buffer, _receive_buffer_size + std::max(1, _receive_buffer_size / 2));
        _datagram.assign(scratch.view().sub(
            0, r.status == ll::datagram_read_status::no_error ? static_cast<std::int32_t>(r.count) : 0));
        // `would_block` is the normal end of reading and is not logged; other failures are.
        if (r.status != ll::datagram_read_status::no_error || !sender) {
            if (r.status != ll::datagram_read_status::would_block)
                if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
                    s.message("krel::network::sip::layer::transport::udp_channel2::socket_read\nSocket read "
                              "failed.");
                    add_state_fields(s);
                    s.add_field("Error Code", ll::status_text(r.status));
                    s.add_field("Read Size", static_cast<std::int64_t>(r.count));
                    if (sender)
                        s.add_field("Remote Address", *sender);
                }
            break;
        }
        _datagram_source = *sender;
        // Comes before the datagram is sorted, so that STUN answers to keep-alives also count as a
        // sign of life for `dead_channel_check`.
        note_data_received();
        log_datagram(false, _datagram_source, _datagram.view());
        // STUN (RFC 5389) shares the socket; SIP text never starts with a byte whose top bits are clear.
        if (krel::network::stun::is_stun_message(_datagram.data(),
                                                 static_cast<std::size_t>(_datagram.size())))
            receive_stun();
        else
            receive_sip();
        // Checked after the handling, so a turn deals with at least one datagram however slow that
        // is.
        if (now_ms() - start >= 50)
            break;
    }
}

// Writes one datagram and returns true only when it was taken whole. An IPv4 receiver is out of
// reach for an IPv6 socket, so its address is first turned into the translator's IPv6 form; this
// is done on a copy, and the caller's address stays as given.
bool udp_channel::socket_write(const address& given, krel::array_const_ref<char> data) {
    address to = given;
    if (to.ipv4 != 0 && _local_address.has_ipv6()) {
        const krel::network::nat64_detector* detector = _owner.network().nat64.get();
        to.ipv6 = nat64_synthesize(detector, to.ipv4);
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::socket_write\n"
                      "Synthesizing IPv6 embedded-IPv4 address.");
            s.add_field("NAT64 Detector State",
                        krel::network::nat64_detector::state_name(
                            detector ? detector->get_state() : krel::network::nat64_detector::default_state));
            krel::string rule;
            (detector ? detector->rule() : krel::network::nat64_detector::translation_rule{}).append_to(rule);
            s.add_field("NAT64 Translation Rule", rule.view());
            s.add_field("IPv4 Address", address::ipv4_to_string(to.ipv4).view());
            s.add_field("IPv6 Embedded-IPv4 Address", address::ipv6_to_string(to.ipv6).view());
        }
        // Cleared only now because the log fields above still show it. The socket then sees an
        // address of one family, the one it can send to.
        to.ipv4 = 0;
        // Its answers come from the synthesised address.
        _owner.register_peer(to, to.host.view(), to.extra.view(), now_ms());
    }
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
            s.add_field("Message Size", data.size());
            s.add_field("Written Size", static_cast<std::int64_t>(r.count));
        }
        // The failure is not handled in the middle of a send. The notice makes
        // `socket_flags_changed` look at the error flag in a turn of its own and call
        // `socket_failed` from there.
        _socket.post_flags_changed();
    }
    return false;
}

// The first rule that applies decides: the setting that admits everyone, then a non-empty
// configured set, which alone has the say, and last the peers on record as destinations.
bool udp_channel::is_known_source(const address& a) const {
    if (_owner.settings().udp_from_unknown_addresses)
        return true;
    if (const ip_set* known = _owner.settings().known_addresses.get(); known && !known->empty())
        return known->contains(a);
    const peer_record* p = _owner.global().peers.find(a);
    return p && p->is_destination;
}

// Filters by source, parses unless the datagram repeats the previous one, and passes a copy up.
// The cache holds one datagram with its sender and its parse result.
void udp_channel::receive_sip() {
    // Only the IP is compared, so the server may answer from a port other than the one written to.
    if (!same_ip(_datagram_source, _remote_address) && !is_known_source(_datagram_source)) {
        if (auto s = krel::incident::log_warning(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_sip\n"
                      "Ignoring message from an unknown address.");
            s.add_field("Destination", _remote_address);
            s.add_field("State", channel_state_name(_state));
            s.add_field("Reason", text_ref("Remote address not in the set of known addresses."));
            s.add_field("Remote Address", _datagram_source);
            krel::string masked;
            mask_credentials(masked, _datagram.view());
            s.details(masked.view());
        }
        return;
    }
    // A retransmission from the same sender is not parsed again.
    if (!(same_address(_datagram_source, _previous_source) &&
          _datagram.view() == _previous_datagram.view())) {
        // After the swap the new datagram is in the `_previous_` members, which is why the parsing
        // and the hand-over below read those. The older text's buffer moves to `_datagram` and is
        // used again by the next read.
        std::swap(_datagram_source, _previous_source);
        std::swap(_datagram, _previous_datagram);
        // A datagram stands alone: an unfinished message left in the parser must not run into this
        // one.
        _parser.reset();
        _parsed_queue.clear();
        (void)_parser.consume(_parsed_queue, _previous_datagram.view());
        // The verdict is kept with the parsed copy, so that a retransmission is refused alike.
        _parsed = !_parsed_queue.empty() && admit(_parsed_queue.front()) ? std::move(_parsed_queue.front().message)
                                                                         : krel::auto_ptr<tree>();
        _parsed_queue.clear();
    }
    // Also reached by a repeat of a datagram that was refused, since the empty result is cached
    // too.
    if (!_parsed) {
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_sip\nIgnoring ill-formed message.");
            add_state_fields(s);
        }
        return;
    }
    // `receive` takes ownership and stamps the message, so it gets a copy and `_parsed` stays as
    // parsed for the next retransmission. `_previous_source` is right in both cases, as it equals
    // the sender of a repeat.
    receive(!is_empty(_stun.mapped) ? &_stun.mapped : nullptr, _local_address,
            _previous_source, krel::auto_ptr<tree>(new tree(*_parsed)));
}

// Prepares a new start phase from the current settings. It must run before `start_stun`, which
// relies on the count being back at 0.
void udp_channel::reset_stun() {
    _stun.server = _owner.settings().stun_server;
    if (!is_empty(_stun.server) && _stun.server.port == 0)
        _stun.server.port = stun_default_port;
    _stun.ignore_symmetric_nat = _owner.settings().ignore_symmetric_nat;
    _stun.changed_address = {};
    _stun.responder = {};
    _stun.resolution = {};
    _stun.attempts = 0;
    // All Binding requests share this one id until the next reset, so an answer to any retry is
    // accepted, while answers to requests sent before the reset no longer match.
    krel::network::stun::new_transaction_id(_stun.request);
}

// Sends the first request at once and then lets the timer repeat it until `send_keep_alive` ends
// the phase. A look-up handle must be cleared before this call, since `send_keep_alive` does
// nothing while one is held.
void udp_channel::start_stun() {
    send_keep_alive();
    _stun.retry_source.cancel_all();
    if (_stun.attempts < stun_attempts)
        _stun.retry_source.post_repeating(krel::make_message([this] { send_keep_alive(); }), stun_retry_ms);
}

// The caller keeps the returned handle in `_stun.resolution`, where it marks a look-up as pending.
// An empty handle means that no DNS client is there and no result will come.
krel::handle2 udp_channel::look_up_stun_server(bool ipv6) {
    namespace dns = krel::network::dns;
    dns::client* client = _owner.network().dns.get();
    if (!client)
        return {};
    auto r = krel::make_auto<dns::request>();
    r->name = _stun.server.host;
    if (ipv6)
        return client->query_aaaa(std::move(r), dns::client::result_callback<dns::aaaa::record>([this](auto q, auto found) {
                                      stun_server_aaaa_done(std::move(q), std::move(found));
                                  }));
    return client->query_a(std::move(r), dns::client::result_callback<dns::a::record>([this](auto q, auto found) {
                               stun_server_a_done(std::move(q), std::move(found));
                           }));
}

void udp_channel::stun_server_a_done(krel::auto_ptr<krel::network::dns::request>,
                                     krel::auto_ptr<krel::array<krel::network::dns::a::record>> records) {
    // Cleared first, as the look-up is over; it is filled again only if the IPv6 query below
    // starts. IPv6 addresses are asked for only when there is no IPv4 one.
    _stun.resolution = {};
    if (records && !records->empty())
        _stun.server.ipv4 = (*records)[0].address;
    else
        _stun.resolution = look_up_stun_server(true);
    if (!_stun.resolution)
        start_stun();
}

void udp_channel::stun_server_aaaa_done(krel::auto_ptr<krel::network::dns::request>,
                                        krel::auto_ptr<krel::array<krel::network::dns::aaaa::record>> records) {
    // Cleared first, or the `send_keep_alive` inside `start_stun` would return without sending.
    _stun.resolution = {};
    if (records && !records->empty())
        _stun.server.ipv6 = (*records)[0].address;
    // Without an address only the keep-alives to the SIP server go out.
    start_stun();
}

// Encodes the shared `_stun.request`, so each receiver's answer carries the id that `receive_stun`
// checks. A failed write is left to the next retry or keep-alive.
void udp_channel::send_binding_request(const address& to) {
    krel::array<char> bytes;
    krel::network::stun::encode(_stun.request, bytes, true);
    (void)socket_write(to, bytes.view());
}

// Serves both the retry timer of the start phase and the later keep-alive ticks; the attempt count
// tells them apart.
void udp_channel::send_keep_alive() {
    if (_state != channel_state::running || _stun.resolution)
        return;
    if (_stun.attempts < stun_attempts) {
        // The last attempt sends no request, it only ends the phase: with a limit of 3, the first
        // two calls send and the third opens the queue.
        ++_stun.attempts;
        const bool usable = !_socket.is_null() && !(_socket.flags() & sf::error);
        // An answer from the SIP server itself tells all the start phase could learn.
        if (!usable || _stun.attempts == stun_attempts || same_endpoint(_stun.responder, _remote_address)) {
            // Must precede `try_send`, because `do_send` refuses messages while the count is below
            // the limit. With an unusable socket the queue is left alone.
            _stun.attempts = stun_attempts;
            _stun.retry_source.cancel_all();
            if (usable)
                try_send();
            return;
        }
    }
    // A name the look-up found no address for has none to send to (a datagram to the unspecified
    // address would reach this host).
    const bool to_server = has_ip(_stun.server) &&
                           (is_empty(_stun.mapped) || !same_endpoint(_stun.responder, _remote_address));
    // The SIP server always gets one: it keeps the NAT binding toward it open (RFC 5626 section 4.4.2).
    send_binding_request(_remote_address);
    if (_owner.settings().udp_pings_to_all_known_addresses)
        for (const destination_entry& e : _destination->entries)
            if (!same_address(e.address, _remote_address))
                send_binding_request(e.address);
    // Once a mapping is known and its NAT check is open, the request goes to the server's other
    // address, to see whether the NAT shows the same mapping there.
    if (to_server)
        send_binding_request(!is_empty(_stun.mapped) && !is_empty(_stun.changed_address) ? _stun.changed_address
                                                                                          : _stun.server);
}

// Publishes only a real change, so repeated answers with the same mapping stay silent.
void udp_channel::publish_stun_mapped_address() {
    if (!same_address(_stun.mapped, _mapped_address)) {
        _mapped_address = _stun.mapped;
        publish_channel_addresses();
    }
}

// Accepts only a Binding success that carries this channel's own transaction id, then treats it as
// the first mapping or one that takes over, as the answer to the NAT check, or as a possible
// change of the known mapping.
void udp_channel::receive_stun() {
    namespace stun = krel::network::stun;
    stun::message m;
    krel::array<char> covered;
    // The transaction id (96 random bits) is what tells a real answer from a planted one.
    if (!stun::decode(m, covered, _datagram.data(), static_cast<std::size_t>(_datagram.size())) ||
        m.message_class != stun::message_class::success_response || m.method != stun::method::binding ||
        !std::equal(std::begin(m.magic_cookie), std::end(m.magic_cookie), std::begin(_stun.request.magic_cookie)) ||
        !std::equal(std::begin(m.transaction_id), std::end(m.transaction_id),
                    std::begin(_stun.request.transaction_id)))
        return;
    address mapped;
    // The XOR forms come first because some NATs rewrite addresses they find in plain form inside
    // a datagram; the plain attribute serves servers that send nothing else.
    const bool found = stun_address(mapped, m, stun::attribute::xor_mapped_address, true) ||
                       stun_address(mapped, m, stun::attribute::xor_mapped_address_obsolete, true) ||
                       stun_address(mapped, m, stun::attribute::mapped_address, false);
    if (!found)
        return;
    ++_stun.answers;
    const address& sender = _datagram_source;
    // The SIP server's view of us is the one that matters for SIP, so it replaces any other.
    const bool first = is_empty(_stun.mapped) ||
                       (!same_endpoint(sender, _stun.responder) && same_endpoint(sender, _remote_address));
    if (first) {
        _stun.mapped = mapped;
        _stun.responder = sender;
        address changed;
        // The NAT check needs a second endpoint, so it is set up only when the STUN server itself
        // answered and named a usable IPv4 address and port different from its own. Publication
        // then waits for the check; in all other cases the mapping is published at once.
        if (same_endpoint(sender, _stun.server) && !_stun.ignore_symmetric_nat &&
            stun_address(changed, m, stun::attribute::changed_address, false) && changed.ipv4 != 0 &&
            changed.port != 0 && !(changed.ipv4 == _stun.server.ipv4 && changed.port == _stun.server.port))
            _stun.changed_address = changed; // the NAT check follows with the next sends
        else
            publish_stun_mapped_address();
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_stun\nGot mapped address.");
            add_state_fields(s);
            s.add_field("Mapped Address", _stun.mapped);
            s.add_field("STUN Server Address", _stun.responder);
        }
        return;
    }
    if (same_endpoint(_stun.responder, _stun.server) && same_endpoint(sender, _stun.changed_address)) {
        // If the server saw port 40000 and its other address also sees port 40000 on the same IP,
        // the mapping holds for both. If the other address sees 40001, the NAT is symmetric and
        // the code below applies.
        if (same_endpoint(mapped, _stun.mapped)) {
            // The NAT maps independently of the destination: the address is good for every peer.
            _stun.changed_address = {};
            if (is_empty(_mapped_address)) {
                _mapped_address = _stun.mapped;
                publish_channel_addresses();
            }
            return;
        }
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_stun\nSymmetric NAT detected.");
            add_state_fields(s);
            s.add_field("STUN Server Address", _stun.server);
            s.add_field("Mapped Address", mapped);
            s.add_field("STUN Server Changed Address", _stun.changed_address);
        }
        // A mapping that depends on the destination is of no use to other peers.
        _stun.server = {};
        // With the server cleared too, no more requests go to it. The SIP server's own answer can
        // still supply a mapping, since it replaces the one from any other responder.
        _stun.changed_address = {};
        _stun.mapped = mapped;
        _mapped_address = {};
        return;
    }
    // Compared only with what the same responder said before, as two servers may rightly see
    // different mappings.
    if (same_endpoint(sender, _stun.responder) && !same_endpoint(mapped, _stun.mapped)) {
        if (auto s = krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
            s.message("krel::network::sip::layer::transport::udp_channel2::receive_stun\n"
                      "Detected change in mapped address.");
            add_state_fields(s);
            s.add_field("Old Mapped Address", _stun.mapped);
            s.add_field("New Mapped Address", mapped);
            s.add_field("STUN Server Address", _stun.responder);
        }
        // The registrar still knows the old address: the user agent registers again on a new channel.
        krel::error_stack errors;
        errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current(),
                    "Detected change in mapped address.");
        // The report is only posted, so the channel is still there when control returns to
        // `socket_read`.
        post_error(errors);
    }
}

// Shows "-" without a socket, because `do_send` logs these fields before the first socket is
// opened.
void udp_channel::add_socket_fields(krel::incident::hidden::log& s) {
    if (_socket.is_null()) {
        s.add_field("Socket Flags", text_ref("-"));
        return;
    }
    const std::uint32_t flags = _socket.flags();
    s.add_field("Socket Flags", ll::datagram_flags_to_string(flags).view());
    if (flags & sf::error) {
        krel::error_stack errors;
        _socket.get_errors(errors);
        s.add_field("Socket Error", errors);
    }
}

// Reads `_destination`, so it must not be called after `take_destination` has moved that out.
void udp_channel::add_state_fields(krel::incident::hidden::log& s) const {
    s.add_formatted_field("Destination", "%{} [%{}]", _remote_address, [&] {
        krel::string names;
        append_name_list(names, _destination->info.destinations.view());
        return names;
    }());
    s.add_field("State", channel_state_name(_state));
}

// Writes the trace entry and the traffic capture separately, as each scope is switched on by
// itself, and masks credentials in both. It sees each SIP message sent and each datagram received,
// STUN included; outgoing Binding requests do not pass through it.
void udp_channel::log_datagram(bool outgoing, const address& peer, krel::array_const_ref<char> data) {
    // Only outgoing size is a concern here. Above `safe_size`, a message of 1500 bytes is still
    // called "approaching" and one of 1501 "exceeding".
    const bool oversized = outgoing && data.size() > safe_size;
    if (auto s = oversized ? krel::incident::log_warning(krel::location::current(), {}, transport_scope)
                           : krel::incident::log_debug(krel::location::current(), {}, transport_scope)) {
        s.message(outgoing ? text_ref("krel::network::sip::layer::transport::udp_channel2\nSent message.")
                           : text_ref("krel::network::sip::layer::transport::udp_channel2\nReceived message."));
        add_state_fields(s);
        s.add_field("Local Address", _local_address);
        krel::string names;
        append_name_list(names, _destination->info.destinations.view());
        s.add_formatted_field("Remote Address", "%{} [%{}]", peer, names.view());
        s.add_field("Message Size", data.size());
        if (oversized)
            s.add_formatted_field("Warning",
                                  "Message size is %{} \"safe size\" limit (~1500 bytes) for UDP transport.\n"
                                  "If there is no response, this might be the reason.",
                                  data.size() > 1500 ? text_ref("exceeding") : text_ref("approaching"));
        krel::string masked;
        mask_credentials(masked, data);
        s.details(masked.view());
    }
    // The traffic capture: credentials never reach the log in the clear.
    if (auto s = krel::incident::log_request_only(krel::location::current(), {}, transport_message_scope)) {
        s.add_field("Direction", outgoing ? text_ref("Outgoing") : text_ref("Incoming"));
        s.add_field("Local Address", _local_address);
        s.add_field("Remote Address", peer);
        krel::string masked;
        mask_credentials(masked, data);
        s.details(masked.view());
    }
}

} // namespace Sip
