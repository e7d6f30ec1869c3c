/*
 * Presents low-latency stream and datagram sockets, whose condition is read from flag bits, as one
 * callback-driven socket with explicit states. After open() and connect(), progress comes from
 * flags_changed(), which turns flag changes into state changes and posts armed read and write
 * waiters. Past open(), state moves only through change_state(), which releases what the old state
 * owned and posts the notification; fail() records an error before going there. Error is final,
 * and callbacks are posted to the dispatcher rather than run inside the call that causes them. The
 * TLS variant is a TCP adapter with a layer put over its stream.
 */
#include "krel_net_communicator2_legacy_socket.h"

#include <utility>

#include "krel_net_low_latency_sniffing_socket.h"
#include "krel_net_low_latency_tls_client_socket.h"

namespace krel::network::hidden {

namespace {

namespace sf = low_latency::socket_flags;

// A stream socket is writable when nothing blocks, ends or fails its sending side; readable likewise.
constexpr std::uint32_t stream_not_writable = sf::write_would_block | sf::write_finished | sf::finishing_write | sf::error;
constexpr std::uint32_t stream_not_readable = sf::read_would_block | sf::read_finished | sf::error;
// Datagram sockets are not tested for a finished direction: only blocking or an error holds them
// back.
constexpr std::uint32_t datagram_not_writable = sf::write_would_block | sf::error;
constexpr std::uint32_t datagram_not_readable = sf::read_would_block | sf::error;

error_value precondition_violation() noexcept {
    return generic_error::make(generic_error::precondition_violation);
}

// A low-latency read or write result as the callback-driven socket reports it: the count and the status code.
template <class Result> socket::transfer_result to_transfer_result(const Result& r) {
    // The status keeps its numeric value, which lets read() and write() test the code in the same
    // way for both kinds of socket.
    return {static_cast<std::int32_t>(r.count), static_cast<std::int32_t>(r.status)};
}

// Only a wholly blank address counts as none. With just port 5000 set the address is still passed
// on, so a caller can ask for a local port without naming an interface.
optional<address> endpoint_or_none(const address& a) {
    if (a.ipv4 == 0 && !a.has_ipv6() && a.port == 0 && a.host.empty())
        return {};
    return optional<address>(a);
}

} // namespace

// What is needed only until connecting ends. change_state() destroys it on leaving the connecting
// state, so code that uses it must run before that.
struct legacy_adapter::connect_info {
    connect_info(shared_ptr<low_latency::communicator> c, shared_ptr<message::dispatcher> d)
        : comm(std::move(c)), timeout(std::move(d)) {}

    shared_ptr<low_latency::communicator> comm;
    stream_socket_options stream_options;
    datagram_socket_options datagram_options;
    address local;
    // Carries the connect time-out; destroying it cancels the time-out.
    message::source timeout;
};

// Both option sets are copied, so the pointers need to be valid only during the call; null leaves
// the defaults for the kind not in use.
legacy_adapter::legacy_adapter(kind k, shared_ptr<low_latency::communicator> comm,
                               const stream_socket_options* stream, const datagram_socket_options* datagram,
                               shared_ptr<message::dispatcher> dispatcher, std::int32_t connect_timeout_ms)
    : _kind(k), _dispatcher(dispatcher), _notifications(dispatcher), _waiters(dispatcher),
      _connect_timeout_ms(connect_timeout_ms),
      _connect_info(std::make_unique<connect_info>(std::move(comm), std::move(dispatcher))) {
    if (stream)
        _connect_info->stream_options = *stream;
    if (datagram)
        _connect_info->datagram_options = *datagram;
}

// Defaulted here rather than in the header because destroying connect_info needs its complete
// type.
legacy_adapter::~legacy_adapter() = default;

// False before connect() has made a socket and again once the connected state is left, since
// change_state() then drops it.
bool legacy_adapter::has_underlying() const noexcept {
    return _kind == kind::tcp ? !_stream.is_null() : !_datagram.is_null();
}

std::uint32_t legacy_adapter::underlying_flags() {
    return _kind == kind::tcp ? _stream.flags() : _datagram.flags();
}

std::int32_t legacy_adapter::open(callback<void(int)> notify, std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // A refused call also puts the socket in error: a second open() ends a socket that was already
    // open, and the first callback hears of it.
    if (_state != state::invalid || id < 0) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return open_refused;
    }
    _notify = std::move(notify);
    _id = id;
    // Set directly and not through change_state(), so opening posts no notification.
    _state = state::not_connected;
    return open_ok;
}

void legacy_adapter::set_local_address(const address& local) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::not_connected) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return;
    }
    _connect_info->local = local;
}

// Has to come before connect(), which reads both the layer and the stream options.
void legacy_adapter::set_stream_layer(stream_layer layer) {
    _layer = std::move(layer);
    // The layer does the protocol: the stream socket under it is plain TCP.
    _connect_info->stream_options.protocol = stream_protocol::tcp;
}

void legacy_adapter::connect(const address& remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::not_connected) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return;
    }
    // Entering the connecting state first means that a failure below also destroys _connect_info,
    // so each fail() here must be followed by a return.
    if (!change_state(state::connecting))
        return;
    // The system reads the unspecified address as this host: a name that never resolved must not
    // reach a local service in its place.
    if (remote.ipv4 == 0 && !remote.has_ipv6()) {
        fail(socket_error::make_error_code(socket_error::host_name_not_found), KREL_LOCATION,
             "No numeric address to connect to.");
        return;
    }
    const optional<address> local = endpoint_or_none(_connect_info->local);
    const optional<address> peer(remote);
    if (_kind == kind::tcp) {
        _connect_info->comm->connect_stream(_stream, &local, &peer, _connect_info->stream_options, {});
        // Capture is wrapped on before the layer, so with a layer present it sees what the layer
        // sends and receives, not the caller's plain data.
        _stream = low_latency::wrap_for_capture(*_connect_info->comm, _connect_info->stream_options.capture,
                                                std::move(_stream));
        if (_stream.is_null()) {
            fail(socket_error::make_error_code(socket_error::general), KREL_LOCATION,
                 "_connect_info->comm.connect_stream()");
            return;
        }
        if (_layer) {
            // The layer takes over the stream and returns the one to use from then on; null means
            // that it could not be set up.
            _stream = _layer(std::move(_stream), remote);
            if (_stream.is_null()) {
                fail(socket_error::make_error_code(socket_error::general), KREL_LOCATION,
                     "_connect_info->comm.low_latency()->connect_stream()");
                return;
            }
        }
        // Subscribing comes after all wrapping, so the flags are those of the outermost socket.
        // With a layer, connected therefore means that the layer itself accepts writes.
        _subscription = low_latency::simple_flags_changed::hidden::notify_flags_changed(
            _stream, _dispatcher, callback<void()>([this] { flags_changed(); }));
    } else {
        _connect_info->comm->connect_datagram(_datagram, &local, &peer, _connect_info->datagram_options, {});
        _datagram = low_latency::wrap_for_capture(*_connect_info->comm, _connect_info->datagram_options.capture,
                                                  std::move(_datagram));
        if (_datagram.is_null()) {
            fail(socket_error::make_error_code(socket_error::general), KREL_LOCATION,
                 "_connect_info->comm.connect_datagram()");
            return;
        }
        _subscription = low_latency::simple_flags_changed::hidden::notify_flags_changed(
            _datagram, _dispatcher, callback<void()>([this] { flags_changed(); }));
    }
    _connect_info->timeout.post_delayed(make_message([this] { timed_out(); }), _connect_timeout_ms);
}

void legacy_adapter::disconnect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return;
    }
    // The write side has to be finished before the state changes, because change_state() replaces
    // _stream with an empty socket.
    if (_kind == kind::tcp)
        _stream.finish_write();
    change_state(state::disconnected);
}

void legacy_adapter::notify_writable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    arm_waiter(_write_waiter, std::move(fn), _kind == kind::tcp ? stream_not_writable : datagram_not_writable);
}

void legacy_adapter::notify_readable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    arm_waiter(_read_waiter, std::move(fn), _kind == kind::tcp ? stream_not_readable : datagram_not_readable);
}

// Each direction holds one waiter, used once. Arming a second while the first is pending, or
// arming outside the connected state, puts the socket in error. If no blocking bit is set already,
// the waiter is posted at once, since no later flag change may come to trigger it.
void legacy_adapter::arm_waiter(callback<void(int)>& waiter, callback<void(int)> fn, std::uint32_t blocked_mask) {
    if (_state != state::connected || !waiter.empty()) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return;
    }
    waiter = std::move(fn);
    if ((underlying_flags() & blocked_mask) == 0)
        post_waiter(waiter);
}

void legacy_adapter::post_underlying_flags_changed() {
    if (_kind == kind::tcp)
        _stream.post_flags_changed();
    else
        _datagram.post_flags_changed();
}

// The slot is emptied before posting, because an empty slot is what allows arming again; the
// callback can thus ask for the next notification itself.
void legacy_adapter::post_waiter(callback<void(int)>& waiter) {
    callback<void(int)> fn = std::move(waiter);
    waiter.reset();
    _waiters.post(auto_ptr<message>(new notify_msg(std::move(fn), _id)));
}

socket::transfer_result legacy_adapter::write(array_const_ref<unsigned char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return {0, 0};
    }
    if (!has_underlying())
        return {0, 1};
    const transfer_result r = _kind == kind::tcp ? to_transfer_result(_stream.write(data))
                                                 : to_transfer_result(_datagram.write(data));
    // Traffic is reported as the count written, then the count read, even when the count is 0. The
    // callback runs before the socket is tested again below.
    if (_traffic)
        _traffic(r.count, 0);
    // A failure shows in the flags; asking for a notification lets the flags handler report it.
    if (r.code != 0 && r.code != 2 && has_underlying())
        post_underlying_flags_changed();
    return r;
}

socket::transfer_result legacy_adapter::read(array_ref<unsigned char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected) {
        fail(precondition_violation(), KREL_LOCATION, {});
        return {0, 0};
    }
    if (!has_underlying())
        return {0, 1};
    const transfer_result r = _kind == kind::tcp ? to_transfer_result(_stream.read(buffer))
                                                 : to_transfer_result(_datagram.read(buffer, nullptr));
    if (_traffic)
        _traffic(0, r.count);
    // The code is compared for TCP only, as the value belongs to stream_read_status. The TLS query
    // must come before change_state(), which drops the stream; the result r is already a copy and
    // outlives it.
    if (_kind == kind::tcp && r.code == static_cast<std::int32_t>(low_latency::stream_read_status::finished)) {
        // Only our TLS layer tells whether close_notify came; a plain stream ends as it says.
        if (auto* tls = static_cast<low_latency::tls::client_stream_socket*>(
                _stream.query(low_latency::tls::client_stream_socket::type_id)))
            _ended_without_close_notify =
                !(tls->flags() & low_latency::tls::socket_flags::close_notify_received);
        change_state(state::disconnected);
    } else if (r.code != 0 && r.code != 2 && has_underlying()) {
        post_underlying_flags_changed();
    }
    return r;
}

// Appends to the caller's stack and leaves this socket's own errors in place.
void legacy_adapter::get_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    out.append(_errors.entries());
}

// On false, out is left untouched. After disconnect() the socket is gone and the answer is false,
// so a caller that needs the address must ask earlier.
bool legacy_adapter::get_local_host(address& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!has_underlying())
        return false;
    auto& self = const_cast<legacy_adapter&>(*this);
    const low_latency::endpoints e = _kind == kind::tcp ? self._stream.endpoints() : self._datagram.endpoints();
    if (e.status != low_latency::endpoints_status::no_error || !e.local)
        return false;
    out = *e.local;
    return true;
}

void legacy_adapter::flags_changed() {
    // A connect that failed can leave its socket and subscription in place, so flag changes may
    // still arrive in the error state and must be ignored.
    if (_state == state::error || !has_underlying())
        return;
    const std::uint32_t flags = underlying_flags();
    if ((flags & sf::error) != 0) {
        if (_kind == kind::tcp && _state == state::connecting)
            fail(socket_error::make_error_code(socket_error::cannot_connect), KREL_LOCATION, {});
        else
            fail(generic_error::make(generic_error::subcomponent_failure), KREL_LOCATION, {});
        return;
    }
    // Being able to write is what marks the connection as made. With only read_would_block set,
    // connecting becomes connected, and on a later call an armed write waiter is posted while a
    // read waiter stays armed.
    if (_state == state::connecting && (flags & sf::write_would_block) == 0)
        change_state(state::connected);
    if (_state == state::connected) {
        const bool tcp = _kind == kind::tcp;
        if ((flags & (tcp ? stream_not_writable : datagram_not_writable)) == 0 && !_write_waiter.empty())
            post_waiter(_write_waiter);
        if ((flags & (tcp ? stream_not_readable : datagram_not_readable)) == 0 && !_read_waiter.empty())
            post_waiter(_read_waiter);
    }
}

// Needs no state check: the time-out's source is destroyed on leaving the connecting state.
void legacy_adapter::timed_out() {
    fail(socket_error::make_error_code(socket_error::cannot_connect), KREL_LOCATION, "Timed out.");
}

// Returns true when the socket is in state s afterwards, also if it was there already, in which
// case nothing is posted. False means that it is in error and stays there.
bool legacy_adapter::change_state(state s) {
    if (_state == s)
        return true;
    if (_state == state::error)
        return false;
    // Undelivered notifications are dropped, so the listener hears only of the latest state. If
    // connecting gives way to connected before its message is delivered, one callback arrives, not
    // two; it carries the id and not the state.
    _notifications.cancel_all();
    const state old = _state;
    if (old == state::connecting)
        _connect_info.reset();
    if (old == state::connected) {
        // Waiters already posted are cancelled along with those still armed, so neither runs for a
        // connection that has ended.
        _waiters.cancel_all();
        _write_waiter.reset();
        _read_waiter.reset();
        _subscription.reset();
        _stream = low_latency::stream_socket();
        _datagram = low_latency::datagram_socket();
    }
    _state = s;
    if (_notify.empty())
        return true;
    if (old != state::invalid && s != state::error) {
        _notifications.post(auto_ptr<message>(new notify_msg(_notify, _id)));
    } else {
        // Error is final: the last notification takes the callback with it.
        callback<void(int)> last = std::move(_notify);
        _notify.reset();
        _notifications.post(auto_ptr<message>(new notify_msg(std::move(last), _id)));
    }
    return true;
}

void legacy_adapter::fail(const error_value& code, const location& where, array_const_ref<char> note) {
    // Only the first failure is recorded; later ones would be consequences on a socket that is
    // already finished.
    if (_state == state::error)
        return;
    _errors.push(code, where, note);
    // The inner socket's errors are collected before the state changes, since leaving the
    // connected state destroys that socket.
    if (has_underlying()) {
        error_stack inner;
        if (_kind == kind::tcp)
            _stream.get_errors(inner);
        else
            _datagram.get_errors(inner);
        _errors.append(inner.entries());
    }
    change_state(state::error);
}

} // namespace krel::network::hidden

namespace krel::network {

// A TCP adapter whose layer is built from the caller's options as given; only the adapter's own
// copy has its protocol switched to plain TCP.
communicator2::tls_socket2::tls_socket2(communicator2& factory, const stream_socket_options& options,
                                        shared_ptr<message::dispatcher> dispatcher, std::int32_t connect_timeout_ms)
    : legacy_adapter(kind::tcp, factory.low_latency(), &options, nullptr, std::move(dispatcher), connect_timeout_ms) {
    // The options are the factory's at creation: a later settings change does not reach this socket.
    set_stream_layer(stream_layer(
        [layer = factory.make_tls_layer(options)](low_latency::stream_socket lower, const address& remote) {
            // A non-empty extra takes the place of the host as the name given to the layer: with
            // host "a" and extra "b" it receives "b", while the connection still goes to the
            // numeric address.
            return layer(std::move(lower), remote.extra.empty() ? remote.host.view() : remote.extra.view());
        }));
}

} // namespace krel::network
