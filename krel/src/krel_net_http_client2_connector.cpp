#include "krel_net_http_client2_connector.h"

#include <utility>

namespace krel::network::http {

namespace {

namespace hl = high_level;

class socket_connection final : public client2_connection {
public:
    socket_connection(hl::stream_socket socket, body_buffer& io, callback<void()> data_received)
        : _socket(std::move(socket)), _io(io), _data_received(std::move(data_received)) {
        _transport.incoming.changed = callback<void()>([this] { incoming_changed(); });
        _socket.set_transport(_transport);
        arm();
    }
    ~socket_connection() override {
        _socket.reset_flags_changed_message();
        _socket.reset();
    }

    std::uint32_t flags() const override { return _socket.flags(); }
    void send(array_const_ref<char> bytes) override {
        if (!_transport.outgoing)
            return;
        _transport.outgoing->data.append(bytes);
        _transport.outgoing->changed();
    }
    bool sending() const override {
        return (_transport.outgoing && !_transport.outgoing->data.empty()) || (_socket.flags() & hl::socket_flags::writing);
    }
    void read_at_least(std::int32_t n) override { _socket.read_at_least(n); }
    void set_flags_notification(callback<void()> changed) override { _notify = std::move(changed); }
    void append_errors(error_stack& out) const override { _socket.get_errors(out); }
    std::int64_t read_time_ms() const override { return _socket.read_time(); }
    void reset_read_time() override { _socket.reset_read_time(); }
    bool ended_without_close_notify() const override { return _socket.ended_without_close_notify(); }

private:
    // The socket keeps one message and posts it once, at the next change; it is installed again first
    // so that a change made from inside the notification is not missed.
    void arm() {
        _socket.set_flags_changed_message(make_message([this] {
            arm();
            callback<void()> notify = std::move(_notify);
            _notify = {};
            // The engine may drop this connection from inside: nothing here touches it afterwards.
            if (notify)
                notify();
        }));
    }

    void incoming_changed() {
        _io.data.append(_transport.incoming.data.view());
        _transport.incoming.data.clear();
        if (_transport.incoming.finished)
            _io.end_of_stream = true;
        callback<void()> data = _data_received; // the engine may drop this connection from inside
        data();
    }

    hl::stream_socket _socket;
    hl::stream_transport _transport;
    body_buffer& _io;
    callback<void()> _data_received;
    callback<void()> _notify;
};

} // namespace

socket_factory_connector::socket_factory_connector(communicator2& factory, stream_socket_options base, address local)
    : _factory(factory), _base(std::move(base)), _local(std::move(local)) {}

std::unique_ptr<client2_connection> socket_factory_connector::connect(const address& to, bool tls, body_buffer& io,
                                                                      callback<void()> data_received) {
    KREL_ASSERT_SEQUENCE(_sequence);
    stream_socket_options options = _base;
    options.protocol = tls ? stream_protocol::tls : stream_protocol::tcp;
    // A length or chunks show a body's end themselves; a body that only the close ends is refused
    // when that close came without close_notify (ended_without_close_notify).
    options.tolerate_missing_close_notify = true;
    const bool bind = _local.ipv4 != 0 || _local.has_ipv6() || _local.port != 0;
    hl::stream_socket socket =
        _factory.connect_stream(bind ? optional<address>(_local) : optional<address>(), to, options, {}, "http ");
    if (socket.is_null())
        return nullptr;
    ++_connections;
    return std::make_unique<socket_connection>(std::move(socket), io, std::move(data_received));
}

} // namespace krel::network::http
