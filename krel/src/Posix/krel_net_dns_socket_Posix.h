// The DNS transport's sockets: a non-blocking UDP socket of one address family, bound to an
// ephemeral port the kernel picks at random, so that each query leaves from a port an off-path
// sender has to guess along with the query identifier; and a non-blocking TCP connection for the
// answers that do not fit a datagram (RFC 7766).
//
// Thread: one owner thread; nothing blocks.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_network_address.h"
#include "krel_sequence_checker.h"

namespace krel::posix {

class dns_socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    // Write outcomes, as the transport tells them apart.
    enum class write_status : std::int32_t {
        success = 0,
        other_error = 1,
        would_block = 2,
        message_too_large = 3,
        network_unreachable = 4,
        host_unreachable = 5,
    };

    dns_socket() noexcept = default;
    ~dns_socket();
    dns_socket(dns_socket&& other) noexcept;
    dns_socket& operator=(dns_socket&& other) noexcept;
    dns_socket(const dns_socket&) = delete;
    dns_socket& operator=(const dns_socket&) = delete;

    // A socket of the family (IPv6 when `ipv6`) bound to the wildcard address and port 0; false
    // (and no socket) when the system refuses.
    bool open(bool ipv6) noexcept;
    bool is_open() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _fd >= 0;
    }
    void close() noexcept;

    // Sends one datagram to the address's IPv4 (IPv4 socket) or IPv6 (IPv6 socket) form and port.
    write_status write(array_const_ref<std::uint8_t> data, const network::address& to) noexcept;

    // One waiting datagram into the buffer: its length, 0 when none waits, -1 on a failure. A
    // datagram longer than the buffer fills the buffer and reports its whole length, so a result
    // above buffer.size() means the datagram was cut. The sender's numeric address and port go to
    // `sender`.
    std::int32_t read(array_ref<std::uint8_t> buffer, network::address& sender) noexcept;

    // The local port, 0 when unknown.
    std::uint16_t local_port() const noexcept;

private:
    int _fd = -1;
    bool _ipv6 = false;
};

class dns_stream_socket {
    // Debug builds: the thread that first calls an entry point owns the object. Declared first,
    // so it is there for every other member's construction and destruction.
    [[no_unique_address]] krel::sequence_checker _sequence;

public:
    enum class state : std::int32_t { connecting = 0, connected = 1, failed = 2 };
    // read's result when the peer has closed its side.
    static constexpr std::int32_t end_of_stream = -2;

    dns_stream_socket() noexcept = default;
    ~dns_stream_socket();
    dns_stream_socket(const dns_stream_socket&) = delete;
    dns_stream_socket& operator=(const dns_stream_socket&) = delete;

    // Starts connecting to the address's IPv4 form (when it has one, else its IPv6 form) and port;
    // false (and no socket) when the system refuses at once.
    bool open(const network::address& to) noexcept;
    bool is_open() const noexcept {
        KREL_ASSERT_SEQUENCE(_sequence);
        return _fd >= 0;
    }
    void close() noexcept;

    // Whether the connection is up, still being made, or failed; never waits.
    state poll_state() noexcept;

    // The bytes the system took (0 when it takes none now), -1 on a failure.
    std::int32_t write(array_const_ref<std::uint8_t> data) noexcept;
    // The bytes read into the buffer, 0 when none waits, end_of_stream, or -1 on a failure.
    std::int32_t read(array_ref<std::uint8_t> buffer) noexcept;

private:
    int _fd = -1;
    bool _connected = false;
};

} // namespace krel::posix
