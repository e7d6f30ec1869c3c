#include "krel_net_socket.h"

#include <utility>

#include "krel_exception.h"

namespace krel::network {

socket::~socket() = default;

array_const_ref<char> state_text(socket::state value) noexcept {
    switch (value) {
    case socket::state::invalid:
        return "Invalid";
    case socket::state::not_connected:
        return "Not Connected";
    case socket::state::looking_up:
        return "Looking Up";
    case socket::state::connecting:
        return "Connecting";
    case socket::state::connected:
        return "Connected";
    case socket::state::disconnecting:
        return "Disconnecting";
    case socket::state::disconnected:
        return "Disconnected";
    case socket::state::error:
        return "Error";
    }
    return "!!!";
}

// ---- buffered socket

buffered_socket::buffered_socket(auto_ptr<socket> inner)
    : _inner(std::move(inner)), _notification(_inner ? _inner->message_source().get_dispatcher()
                                                     : shared_ptr<message::dispatcher>()) {
    throw_general_exception_if(!_inner, "!inner", KREL_LOCATION);
}

// The holder goes first so that nothing it posted can reach the owner after the inner socket is gone.
buffered_socket::~buffered_socket() {
    _notification.reset();
}

std::int32_t buffered_socket::open(callback<void(int)> notify, std::int32_t id) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->open(std::move(notify), id);
}

void buffered_socket::set_local_address(const address& local) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inner->set_local_address(local);
}

void buffered_socket::connect(const address& remote) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inner->connect(remote);
}

void buffered_socket::disconnect() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _notification.reset();
    _inner->disconnect();
}

void buffered_socket::notify_writable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_inner->get_state() != state::connected)
        return;
    _notification = auto_ptr<message>(new notify_msg(std::move(fn), _inner->id()));
    _notification.post();
}

socket::transfer_result buffered_socket::write(array_const_ref<unsigned char> data) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_inner->get_state() != state::connected || data.size() == 0)
        return {0, 0};
    _buffer.append(data);
    if (_armed)
        flush();
    else
        flush_and_arm();
    return {data.size(), 0};
}

void buffered_socket::notify_readable(callback<void(int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inner->notify_readable(std::move(fn));
}

socket::transfer_result buffered_socket::read(array_ref<unsigned char> buffer) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->read(buffer);
}

message::source& buffered_socket::message_source() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->message_source();
}

socket::state buffered_socket::get_state() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->get_state();
}

void buffered_socket::get_errors(error_stack& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inner->get_errors(out);
}

std::int32_t buffered_socket::id() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->id();
}

bool buffered_socket::get_local_host(address& out) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->get_local_host(out);
}

bool buffered_socket::ended_without_close_notify() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _inner->ended_without_close_notify();
}

void buffered_socket::set_traffic_callback(callback<void(int, int)> fn) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _inner->set_traffic_callback(std::move(fn));
}

// The inner socket reports its own failures through its state, so its result code is not read here.
void buffered_socket::flush() {
    const transfer_result r = _inner->write(_buffer.view());
    if (r.count > 0)
        _buffer.erase(0, r.count < _buffer.size() ? r.count : _buffer.size());
    if (_buffer.empty() && _buffer.capacity() > kept_capacity) {
        array<unsigned char> released;
        released.swap(_buffer); // the array wipes its block when it frees it
    }
}

void buffered_socket::flush_and_arm() {
    _armed = false;
    if (_buffer.empty())
        return;
    flush();
    if (!_buffer.empty()) {
        _armed = true;
        _inner->notify_writable(callback<void(int)>([this](int) { flush_and_arm(); }));
    }
}

} // namespace krel::network
