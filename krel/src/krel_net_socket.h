// The callback-driven socket that the socket factory hands out for every TCP, TLS and UDP socket and
// that its users drive by socket id, and the buffered socket that adds write buffering to any other.
//
// Contract of every implementation:
//  - A new socket is `invalid`; `open` (id >= 0) moves it to `not_connected` without a notification.
//  - Every later change of state posts one notification through the socket's message source; the
//    notification calls the notify callback with the id and the owner asks `state` what happened. A
//    notification still undelivered is cancelled before the next is posted, so at most one waits.
//    `error` is final.
//  - An operation in a state that does not accept it records the generic "Precondition Violation" and
//    moves the socket to `error`; read and write then return {0, 0}.
//  - Destroying a socket cancels every notification it posted and that was not yet delivered.
//
// Threads: everything, the notifications included, runs on the owner's message-loop thread.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

namespace krel::network {

class socket {
public:
    enum class state : std::int32_t {
        invalid = 0,
        not_connected = 1,
        looking_up = 2,
        connecting = 3,
        connected = 4,
        disconnecting = 5,
        disconnected = 6,
        error = 7,
    };

    // What `open` answers.
    static constexpr std::int32_t open_ok = 0;
    static constexpr std::int32_t open_refused = 2;

    // Bytes moved and the status code of the underlying low-latency socket (0 no error, 1 general,
    // 2 would block, 3 end of stream on a stream read / message too long on a datagram socket).
    struct transfer_result {
        std::int32_t count = 0;
        std::int32_t code = 0;
        friend bool operator==(const transfer_result&, const transfer_result&) = default;
    };

    // The notification: calls the callback with the id.
    class notify_msg final : public message {
    public:
        notify_msg(callback<void(int)> fn, std::int32_t id) : _fn(std::move(fn)), _id(id) {}
        void run() override { _fn(_id); }

    private:
        callback<void(int)> _fn;
        std::int32_t _id;
    };

    socket() = default;
    virtual ~socket();
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;

    virtual std::int32_t open(callback<void(int)> notify, std::int32_t id) = 0;
    virtual void set_local_address(const address& local) = 0;
    virtual void connect(const address& remote) = 0;
    virtual void disconnect() = 0;
    virtual void notify_writable(callback<void(int)> callback) = 0;
    virtual transfer_result write(array_const_ref<unsigned char> data) = 0;
    virtual void notify_readable(callback<void(int)> callback) = 0;
    virtual transfer_result read(array_ref<unsigned char> buffer) = 0;
    virtual message::source& message_source() = 0;
    virtual state get_state() const = 0;
    virtual void get_errors(error_stack& out) const = 0;
    virtual std::int32_t id() const = 0;
    virtual bool get_local_host(address& out) const = 0;
    virtual void set_traffic_callback(callback<void(int, int)> callback) = 0;
    // Once Disconnected by the peer's end of data: that end came over TLS without a close_notify alert,
    // so data whose end only the close marks may have been cut short (RFC 8446 section 6.1). False for
    // sockets without TLS, and while the data goes on.
    virtual bool ended_without_close_notify() const { return false; }
};

// "Invalid", "Not Connected", "Looking Up", "Connecting", "Connected", "Disconnecting", "Disconnected",
// "Error"; "!!!" for any other value. Static texts.
array_const_ref<char> state_text(socket::state value) noexcept;

// Write buffering in front of another socket: writes are always taken whole and handed on as the
// inner socket accepts them; the buffered socket counts as writable whenever the inner one is
// connected. Everything else is the inner socket's, its state included. Bytes still buffered when the
// inner socket fails or disconnects are dropped with the buffered socket.
class buffered_socket final : public socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // `inner` must not be null.
    explicit buffered_socket(auto_ptr<socket> inner);
    ~buffered_socket() override;

    std::int32_t open(callback<void(int)> notify, std::int32_t id) override;
    void set_local_address(const address& local) override;
    void connect(const address& remote) override;
    void disconnect() override;
    void notify_writable(callback<void(int)> callback) override;
    transfer_result write(array_const_ref<unsigned char> data) override;
    void notify_readable(callback<void(int)> callback) override;
    transfer_result read(array_ref<unsigned char> buffer) override;
    message::source& message_source() override;
    state get_state() const override;
    void get_errors(error_stack& out) const override;
    std::int32_t id() const override;
    bool get_local_host(address& out) const override;
    void set_traffic_callback(callback<void(int, int)> callback) override;
    bool ended_without_close_notify() const override;

    // Bytes taken but not yet accepted by the inner socket, and the buffer's capacity.
    std::int32_t buffered_size() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _buffer.size();
    }
    std::int32_t buffer_capacity() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _buffer.capacity();
    }

    // A buffer emptied with more room than this is released; a smaller one is kept for reuse.
    static constexpr std::int32_t kept_capacity = 2048;

private:
    void flush();
    void flush_and_arm();

    auto_ptr<socket> _inner;
    array<unsigned char> _buffer;
    message::holder _notification;
    bool _armed = false;
};

} // namespace krel::network
