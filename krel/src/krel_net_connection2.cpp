/*
 * Drives one factory socket through connect, an optional SASL handshake, transfers and close, and
 * tells the owner about it by posting messages prepared in advance. The factory's callbacks land
 * in the three step methods, which read the socket's state again and turn it into a state change,
 * a readiness message or a close. Failures go through fail() and on to close(); both do nothing in
 * not_connected, so later failures add no errors to the first. Closing leaves the socket id in
 * place, which keeps the factory's data on the socket within reach until close_socket() runs.
 */
#include "krel_net_connection2.h"

#include "krel_incident.h"
#include "krel_net_communicator2.h"

namespace krel::network {

namespace {

using socket_state = socket::state;

// A port alone counts as a local part: with a port and no IP address connect() still passes the
// address to the factory.
bool has_local_part(const address& a) noexcept {
    return a.ipv4 != 0 || a.has_ipv6() || a.port != 0;
}

// The message is built before the event it reports and waits in a holder; `tag` comes back as the
// argument of `fn`.
auto_ptr<message> prepared_notification(callback<void(int)> fn, std::int32_t tag) {
    auto_ptr<message> m(new socket::notify_msg(std::move(fn), tag));
    m->stamp_origin(KREL_LOCATION);
    return m;
}

} // namespace

array_const_ref<char> state_text(connection2::state value) noexcept {
    switch (value) {
    case connection2::state::not_connected: return array_const_ref<char>("Not Connected");
    case connection2::state::connecting: return array_const_ref<char>("Connecting");
    case connection2::state::connected: return array_const_ref<char>("Connected");
    case connection2::state::disconnecting: return array_const_ref<char>("Disconnecting");
    }
    return array_const_ref<char>("!!!");
}

array_const_ref<char> close_reason_text(connection2::close_reason value) noexcept {
    switch (value) {
    case connection2::close_reason::disconnected: return array_const_ref<char>("Disconnected");
    case connection2::close_reason::disconnected_by_peer: return array_const_ref<char>("Disconnected by Peer");
    case connection2::close_reason::error: return array_const_ref<char>("Error");
    }
    return array_const_ref<char>("!!!");
}

connection2::connection2(communicator2& comm, std::int32_t tag)
    : _comm(&comm), _tag(tag), _state_notification(comm.dispatcher()),
      _readable_notification(comm.dispatcher()), _writable_notification(comm.dispatcher()) {}

connection2::~connection2() {
    // The factory runs no notification of a closed socket, so no step can reach this object later.
    close_socket();
}

// Neither changes the state nor notifies; callers do that themselves. The id -1 marks "no socket",
// so a second call does nothing.
void connection2::close_socket() {
    if (_socket_id >= 0)
        _comm->close(_socket_id);
    _socket_id = -1;
}

// Posts on a real change only, and stores the state first, so that the owner's handler reads the
// new value.
void connection2::set_state(state s) {
    if (_state == s)
        return;
    _state = s;
    _state_notification.post();
}

// Has to run while the socket is still open, because the factory's errors are fetched by socket
// id. The connection's own entry is pushed first and the socket's entries follow it.
void connection2::fail(location where, array_const_ref<char> note) {
    if (_state == state::not_connected)
        return;
    _errors.push(generic_error::make(generic_error::subcomponent_failure), where, note);
    if (_socket_id >= 0)
        _comm->get_errors(_socket_id, _errors);
    close(close_reason::error);
}

void connection2::close(close_reason reason) {
    if (_state == state::not_connected)
        return;
    // The prepared readiness messages go together with their request flags. After a close the
    // owner has to call notify_readable() or notify_writable() anew.
    _readable_notification.reset();
    _writable_notification.reset();
    _read_requested = false;
    _write_requested = false;
    // The first cause counts: a reason other than disconnected is not overwritten until connect()
    // or reset() sets it back.
    if (_close_reason == close_reason::disconnected)
        _close_reason = reason;
    _state = state::not_connected;
    _state_notification.post();
}

void connection2::connect(const address& local, const address& remote, const stream_socket_options& options) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _close_reason = close_reason::disconnected;
    _errors = error_stack();
    _read_requested = false;
    _write_requested = false;
    close_socket();
    // Connecting has to come before create_socket(): fail() ignores everything in not_connected,
    // so a socket that cannot be made would otherwise go unreported.
    set_state(state::connecting);
    _socket_id = _comm->create_socket(options);
    if (_socket_id < 0) {
        fail(KREL_LOCATION, array_const_ref<char>("_comm.create_socket()"));
        return;
    }
    if (_traffic_callback)
        _comm->set_traffic_callback(_socket_id, _traffic_callback);
    if (has_local_part(local))
        _comm->set_local_address(_socket_id, local);
    if (!_comm->connect(_socket_id, remote, callback<void(int)>([this](int) { connect_step(); }))) {
        // fail() comes before close_socket(), since it reads the socket's errors through the id
        // that close_socket() gives up.
        fail(KREL_LOCATION, array_const_ref<char>("_comm.connect()"));
        close_socket();
        return;
    }
    switch (_comm->get_state(_socket_id)) {
    case socket_state::looking_up:
    case socket_state::connecting: return;
    case socket_state::connected: set_state(state::connected); return;
    default:
        fail(KREL_LOCATION, array_const_ref<char>("Unexpected socket state."));
        close_socket();
        return;
    }
}

// Runs at the end of a connect and also of a SASL handshake. Readiness the owner asked for in the
// meantime is requested from the factory here, before Connected is announced; if a request is
// refused, the connection fails instead of becoming connected.
void connection2::connect_step() {
    if (_comm->get_state(_socket_id) != socket_state::connected) {
        fail(KREL_LOCATION, array_const_ref<char>());
        return;
    }
    bool ok = true;
    if (_readable_notification.holds() && !_read_requested) {
        _read_requested = _comm->want_read(_socket_id, callback<void(int)>([this](int) { readable_step(); }));
        ok = _read_requested;
    }
    if (ok && _writable_notification.holds() && !_write_requested) {
        _write_requested = _comm->want_write(_socket_id, callback<void(int)>([this](int) { writable_step(); }));
        ok = _write_requested;
    }
    if (!ok) {
        fail(KREL_LOCATION, array_const_ref<char>("_comm.want_read() or _comm.want_write()"));
        return;
    }
    set_state(state::connected);
}

void connection2::readable_step() {
    // This callback has used up the factory's request, so the flag is cleared first and a new
    // request can be made.
    _read_requested = false;
    switch (_comm->get_state(_socket_id)) {
    case socket_state::connected: _readable_notification.post(); return;
    case socket_state::disconnected: close(close_reason::disconnected_by_peer); return;
    default: fail(KREL_LOCATION, array_const_ref<char>()); return;
    }
}

void connection2::writable_step() {
    _write_requested = false;
    switch (_comm->get_state(_socket_id)) {
    case socket_state::connected: _writable_notification.post(); return;
    case socket_state::disconnected: close(close_reason::disconnected_by_peer); return;
    default: fail(KREL_LOCATION, array_const_ref<char>()); return;
    }
}

void connection2::start_sasl_handshake() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Back in Connecting, read() and write() return 0 during the handshake, until connect_step()
    // sets Connected again.
    if (_comm->start_sasl_handshake(_socket_id, callback<void(int)>([this](int) { connect_step(); })))
        set_state(state::connecting);
    else
        fail(KREL_LOCATION, array_const_ref<char>("_comm.start_sasl_handshake()"));
}

void connection2::notify_readable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _readable_notification = prepared_notification(std::move(fn), _tag);
    // With a request already outstanding only the message is exchanged. readable_step() posts what
    // the holder has at that time, so the newest callback runs and the factory is not asked twice.
    if (_socket_id < 0 || _read_requested || _comm->get_state(_socket_id) != socket_state::connected)
        return;
    _read_requested = _comm->want_read(_socket_id, callback<void(int)>([this](int) { readable_step(); }));
    if (!_read_requested)
        fail(KREL_LOCATION, array_const_ref<char>("_comm.notify_can_read()"));
}

void connection2::notify_writable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _writable_notification = prepared_notification(std::move(fn), _tag);
    if (_socket_id < 0 || _write_requested || _comm->get_state(_socket_id) != socket_state::connected)
        return;
    _write_requested = _comm->want_write(_socket_id, callback<void(int)>([this](int) { writable_step(); }));
    if (!_write_requested)
        fail(KREL_LOCATION, array_const_ref<char>("_comm.notify_can_write()"));
}

// One call can both move bytes and end the connection: if a read yields 20 bytes and the socket is
// then disconnected, the connection closes as disconnected_by_peer and 20 is still returned.
// Callers must therefore use the count first and look at the state separately.
std::int32_t connection2::transfer_done(std::int32_t count, array_const_ref<char> note, location where) {
    if (count < 0) {
        fail(where, note);
        return 0;
    }
    switch (_comm->get_state(_socket_id)) {
    case socket_state::connected: break;
    case socket_state::disconnected: close(close_reason::disconnected_by_peer); break;
    default: fail(KREL_LOCATION, array_const_ref<char>("Unexpected socket state.")); break;
    }
    return count;
}

std::int32_t connection2::read(array_ref<unsigned char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected)
        return 0;
    return transfer_done(_comm->read(_socket_id, buffer), array_const_ref<char>("_comm.read()"), KREL_LOCATION);
}

std::int32_t connection2::write(array_const_ref<unsigned char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state != state::connected)
        return 0;
    return transfer_done(_comm->write(_socket_id, data), array_const_ref<char>("_comm.write()"), KREL_LOCATION);
}

void connection2::disconnect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_state == state::connecting || _state == state::connected)
        close(close_reason::disconnected);
}

void connection2::reset() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // The traffic callback is dropped as well, so the owner has to set it again before the next
    // connect(). The holders are reset, not posted, which is why the owner hears nothing.
    _traffic_callback = {};
    _state_notification.reset();
    _readable_notification.reset();
    _writable_notification.reset();
    _read_requested = false;
    _write_requested = false;
    close_socket();
    _errors = error_stack();
    _state = state::not_connected;
    _close_reason = close_reason::disconnected;
}

bool connection2::get_local_address(address& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _socket_id >= 0 && _comm->get_local_host(_socket_id, out);
}

void connection2::set_traffic_callback(callback<void(int, int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Kept for later sockets too; connect() hands it to each new socket before connecting.
    _traffic_callback = std::move(fn);
    if (_socket_id >= 0)
        _comm->set_traffic_callback(_socket_id, _traffic_callback);
}

} // namespace krel::network
