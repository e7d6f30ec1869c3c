// The byte stream that protocol clients open to a server: given a remote address that may be a host
// name, the socket resolves it (IPv4 answers first; IPv6 only when there was no IPv4 answer or every
// IPv4 attempt failed in a way another address may cure), tries every address from every feasible
// local address, can tunnel through the factory's SOCKS4 proxy (SOCKS4a when only a name is known)
// and layer TLS over the connection, and then moves bytes between a low-latency stream socket and a
// pair of buffers the user attaches. Progress is a word of flags; a message the user installs is
// posted whenever the flags change (once; the user installs the next one).
//
// Made by the socket factory's connect_stream. Threads: everything, callbacks and messages included,
// runs on the factory's dispatcher thread; the low-latency socket's readiness arrives as messages.
#pragma once

#include <cstdint>
#include <memory>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_error.h"
#include "krel_message.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_socket_options.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_string.h"

namespace krel::network {
class communicator2;
}

namespace krel::network::high_level {

// One direction of a byte stream.
struct stream_buffer {
    // Bytes waiting for the consumer.
    string data;
    // Called by the producer after it changed data or finished.
    callback<void()> changed;
    // The producer will add nothing more.
    bool finished = false;
};

// What a user attaches to a socket.
struct stream_transport {
    // Filled by the socket: received bytes are appended, finished is set at the end of the peer's
    // stream, and changed is called once a read request is satisfied or the stream has ended.
    stream_buffer incoming;
    // The socket's own output buffer (set by set_transport): append bytes, optionally set finished to
    // ask for a half-close after them, then call changed. Must not be used once the socket is gone.
    stream_buffer* outgoing = nullptr;
};

namespace socket_flags {
inline constexpr std::uint32_t connecting = 0x001;
inline constexpr std::uint32_t connected = 0x002;
inline constexpr std::uint32_t reading_at_least = 0x004;
inline constexpr std::uint32_t reading_exact = 0x008;
inline constexpr std::uint32_t reading_all = 0x010;
inline constexpr std::uint32_t read_finished = 0x020;
inline constexpr std::uint32_t writing = 0x040;
inline constexpr std::uint32_t finishing_write = 0x080;
inline constexpr std::uint32_t write_finished = 0x100;
inline constexpr std::uint32_t error = 0x200;
} // namespace socket_flags

namespace hidden {
class stream_socket;
}

// Makes the TLS client layer over a connected (or connecting) low-latency TCP socket; a null result
// fails the attempt. `server_name` is the name the server's certificate must carry.
using tls_layer_maker = callback<low_latency::stream_socket(low_latency::stream_socket tcp, array_const_ref<char> server_name,
                                                            const stream_socket_options& options)>;

// A move-only owning handle; every operation accepts an empty handle.
class stream_socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    stream_socket() noexcept;
    explicit stream_socket(std::unique_ptr<hidden::stream_socket> impl) noexcept;
    stream_socket(stream_socket&&) noexcept;
    stream_socket& operator=(stream_socket&&) noexcept;
    ~stream_socket();

    bool is_null() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _impl == nullptr;
    }
    void reset() noexcept;

    void set_transport(stream_transport& transport);
    // Keeps the message (an earlier one is deleted); it is posted once, at the next change of flags.
    void set_flags_changed_message(auto_ptr<message> m);
    void post_flags_changed_message();
    void reset_flags_changed_message();
    // The flags above; error (0x200) for an empty handle.
    std::uint32_t flags() const noexcept;
    // "0x%{08X}" of the value, then ":" and the names of its set bits separated by ",".
    static void format_flags(std::uint32_t value, string& out);
    void get_errors(error_stack& out) const;
    // The connected socket's endpoints; both absent before the connection is up.
    low_latency::endpoints endpoints() const;
    // Appends at least n bytes (n > 0) to incoming.data, then calls incoming.changed once.
    void read_at_least(std::int32_t n);
    // Keeps reading; incoming.changed runs after every pass that brought data.
    void read_all();
    // Milliseconds spent reading since creation or the last reset.
    std::int64_t read_time() const noexcept;
    void reset_read_time() noexcept;
    // Once read_finished: the TLS peer ended its data without a close_notify alert, so the data may
    // have been cut short (false for TCP, and while the stream goes on).
    bool ended_without_close_notify() const noexcept;
    void add_traffic_meter(const weak_ptr<low_latency::traffic_meter>& meter);
    void remove_traffic_meter(const weak_ptr<low_latency::traffic_meter>& meter);

private:
    std::unique_ptr<hidden::stream_socket> _impl;
};

} // namespace krel::network::high_level
