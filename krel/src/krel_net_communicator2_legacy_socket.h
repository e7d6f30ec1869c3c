// The factory's socket objects over low-latency sockets: a TCP socket over a low-latency stream
// socket, a TLS socket (the TLS client socket over such a stream socket) and a UDP socket over a
// low-latency datagram socket, all presented through the callback-driven socket interface
// (krel_net_socket.h).
//
// The underlying socket is made by `connect` and reports readiness from its socket-group thread; the
// adapter takes those reports as messages on its dispatcher. A connect that neither completes nor
// fails within the time-out fails with Cannot Connect, "Timed out."; an error the underlying socket
// reports while connecting is Cannot Connect, later ones Subcomponent Failure, each followed by the
// underlying socket's own entries. A remote address without a numeric part is not connected at all
// (Host Name Not Found).
//
// Threads: the owner's message-loop thread (the dispatcher given at construction) only.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_net_communicator2.h"
#include "krel_sequence_checker.h"

namespace krel::network {

namespace hidden {

// The layout the TCP and UDP adapters share; they differ only in the kind of the underlying socket.
class legacy_adapter : public socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    ~legacy_adapter() override;

    std::int32_t open(callback<void(int)> notify, std::int32_t id) override;
    void set_local_address(const address& local) override;
    void connect(const address& remote) override;
    void disconnect() override;
    void notify_writable(callback<void(int)> fn) override;
    transfer_result write(array_const_ref<unsigned char> data) override;
    void notify_readable(callback<void(int)> fn) override;
    transfer_result read(array_ref<unsigned char> buffer) override;
    message::source& message_source() override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _notifications;
    }
    state get_state() const override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    void get_errors(error_stack& out) const override;
    std::int32_t id() const override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _id;
    }
    bool get_local_host(address& out) const override;
    void set_traffic_callback(callback<void(int, int)> fn) override {
        KREL_ASSERT_SEQUENCE(_sequence);
        _traffic = std::move(fn);
    }
    bool ended_without_close_notify() const override {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _ended_without_close_notify;
    }

protected:
    enum class kind { tcp, udp };
    // Wraps the new stream socket of connect (TLS); a null result fails the connect.
    using stream_layer = callback<low_latency::stream_socket(low_latency::stream_socket lower, const address& remote)>;
    void set_stream_layer(stream_layer layer);

    legacy_adapter(kind k, shared_ptr<low_latency::communicator> comm, const stream_socket_options* stream,
                   const datagram_socket_options* datagram, shared_ptr<message::dispatcher> dispatcher,
                   std::int32_t connect_timeout_ms);

private:
    struct connect_info;

    bool has_underlying() const noexcept;
    std::uint32_t underlying_flags();
    void flags_changed();
    void timed_out();
    bool change_state(state s);
    void fail(const error_value& code, const location& where, array_const_ref<char> note);
    void post_waiter(callback<void(int)>& waiter);
    // Keeps `fn` in `waiter` and posts it at once when no bit of `blocked_mask` is set.
    void arm_waiter(callback<void(int)>& waiter, callback<void(int)> fn, std::uint32_t blocked_mask);
    // Asks the underlying socket for a flags notification, which reports a failed transfer.
    void post_underlying_flags_changed();

    const kind _kind;
    state _state = state::invalid;
    low_latency::stream_socket _stream;
    low_latency::datagram_socket _datagram;
    low_latency::simple_flags_changed::hidden::handle _subscription;
    std::int32_t _id = -1;
    callback<void(int, int)> _traffic;
    error_stack _errors;
    // The owner's notify callback; emptied once the final (error) notification is posted.
    callback<void(int)> _notify;
    shared_ptr<message::dispatcher> _dispatcher;
    message::source _notifications;
    message::source _waiters;
    callback<void(int)> _write_waiter;
    callback<void(int)> _read_waiter;
    std::int32_t _connect_timeout_ms;
    stream_layer _layer;
    // Taken from the TLS layer when the read that ended the stream returned, since the stream itself
    // is released with that end.
    bool _ended_without_close_notify = false;
    // From construction until the socket leaves Connecting.
    std::unique_ptr<connect_info> _connect_info;
};

} // namespace hidden

class communicator2::tcp_socket final : public hidden::legacy_adapter {
public:
    tcp_socket(shared_ptr<low_latency::communicator> comm, const stream_socket_options& options,
               shared_ptr<message::dispatcher> dispatcher,
               std::int32_t connect_timeout_ms = communicator2::default_connect_timeout_ms)
        : legacy_adapter(kind::tcp, std::move(comm), &options, nullptr, std::move(dispatcher),
                         connect_timeout_ms) {}
};

// TLS over the factory's low-latency communicator, with the factory's TLS options (or the socket's
// own), certificate check and client identity as they were when the socket was made.
class communicator2::tls_socket2 final : public hidden::legacy_adapter {
public:
    tls_socket2(communicator2& factory, const stream_socket_options& options,
                shared_ptr<message::dispatcher> dispatcher,
                std::int32_t connect_timeout_ms = communicator2::default_connect_timeout_ms);
};

class communicator2::udp_socket final : public hidden::legacy_adapter {
public:
    udp_socket(shared_ptr<low_latency::communicator> comm, const datagram_socket_options& options,
               shared_ptr<message::dispatcher> dispatcher,
               std::int32_t connect_timeout_ms = communicator2::default_connect_timeout_ms)
        : legacy_adapter(kind::udp, std::move(comm), nullptr, &options, std::move(dispatcher),
                         connect_timeout_ms) {}
};

} // namespace krel::network
