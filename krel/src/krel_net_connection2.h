// A connection over one stream socket of the socket factory, embedded by value in a protocol layer
// (stream channels, message-session connections): it turns the factory's per-id operations and
// callbacks into a small state machine with three messages that the owner prepares, one for state
// changes, one for "readable" and one for "writable". Any failure closes the connection with the
// reason Error and keeps its errors (the factory's errors of the socket after them).
//
// Threads: everything runs on the factory's dispatcher thread; notifications are posted messages.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_socket_options.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"

namespace krel::network {

class communicator2;

class connection2 {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class state : std::int32_t { not_connected = 0, connecting = 1, connected = 2, disconnecting = 3 };
    enum class close_reason : std::int32_t { disconnected = 0, disconnected_by_peer = 1, error = 2 };

    // `comm` must outlive the connection. `tag` is the argument of the readable and writable callbacks.
    connection2(communicator2& comm, std::int32_t tag);
    ~connection2();
    connection2(const connection2&) = delete;
    connection2& operator=(const connection2&) = delete;

    // Closes an earlier socket and starts connecting a new one. A local address without IPv4, IPv6
    // and port is not applied.
    void connect(const address& local, const address& remote, const stream_socket_options& options);
    void start_sasl_handshake();
    // Keeps a message that calls `fn(tag)` once the socket is readable (writable); asked of the factory
    // at once when connected, else when the connection comes up. One outstanding request at a time.
    void notify_readable(callback<void(int)> fn);
    void notify_writable(callback<void(int)> fn);
    // Byte counts; 0 outside Connected or after a failure (which is recorded).
    std::int32_t read(array_ref<unsigned char> buffer);
    std::int32_t write(array_const_ref<unsigned char> data);
    void disconnect();
    // Back to the state after construction, without notification; the socket is closed.
    void reset();

    void get_errors(error_stack& out) const {
        KREL_ASSERT_SEQUENCE(_sequence);
        out.append(_errors.entries());
    }
    bool get_local_address(address& out) const;
    void set_traffic_callback(callback<void(int, int)> fn);

    state get_state() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state;
    }
    close_reason get_close_reason() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _close_reason;
    }
    std::int32_t socket_id() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _socket_id;
    }
    // The owner installs its state-change message here (posted once per change).
    message::holder& state_notification() noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _state_notification;
    }

private:
    void fail(location where, array_const_ref<char> note);
    void close(close_reason reason);
    void set_state(state s);
    void close_socket();
    void connect_step();
    void readable_step();
    void writable_step();
    std::int32_t transfer_done(std::int32_t count, array_const_ref<char> note, location where);

    communicator2* _comm;
    std::int32_t _tag;
    state _state = state::not_connected;
    close_reason _close_reason = close_reason::disconnected;
    error_stack _errors;
    std::int32_t _socket_id = -1;
    message::holder _state_notification;
    message::holder _readable_notification;
    bool _read_requested = false;
    message::holder _writable_notification;
    bool _write_requested = false;
    callback<void(int, int)> _traffic_callback;
};

// "Not Connected", "Connecting", "Connected", "Disconnecting"; "!!!" otherwise. Static texts.
array_const_ref<char> state_text(connection2::state value) noexcept;
// "Disconnected", "Disconnected by Peer", "Error"; "!!!" otherwise. Static texts.
array_const_ref<char> close_reason_text(connection2::close_reason value) noexcept;

} // namespace krel::network
