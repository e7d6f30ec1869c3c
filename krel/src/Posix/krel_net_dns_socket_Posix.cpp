/*
 * Non-blocking UDP and TCP sockets over plain descriptors, made for DNS traffic. A datagram socket
 * is opened for one address family and then exchanges whole messages with whichever address each
 * call names. A stream socket starts a connection in open, is asked through poll_state until the
 * connection is settled, and then moves bytes that may arrive or leave in pieces. In both, a
 * descriptor of -1 means closed, and reads and writes then report an error without a system call.
 * No call here waits for the network: a would-block result tells the caller to try again later.
 */
#include "Posix/krel_net_dns_socket_Posix.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "Posix/krel_socket_platform_Posix.h"

namespace krel::posix {

dns_socket::~dns_socket() {
    close();
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner. The family flag travels along because write chooses the address layout by it.
dns_socket::dns_socket(dns_socket&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _ipv6(other._ipv6) {}

dns_socket& dns_socket::operator=(dns_socket&& other) noexcept {
    if (this != &other) {
        close();
        _fd = std::exchange(other._fd, -1);
        _ipv6 = other._ipv6;
    }
    return *this;
}

void dns_socket::close() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

// An earlier descriptor is closed first, so a failed open leaves the socket closed rather than on
// its old port. The members are set only once bind has succeeded.
bool dns_socket::open(bool ipv6) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    close();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    if (ipv6) {
        const int only = 1;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // Port 0: the kernel draws the ephemeral port at random for each socket.
    sockaddr_storage local{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&local);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_any;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_ANY);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), network::storage_length(local)) != 0) {
        ::close(fd);
        return false;
    }
    _fd = fd;
    _ipv6 = ipv6;
    return true;
}

dns_socket::write_status dns_socket::write(array_const_ref<std::uint8_t> data, const krel::network::address& to) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return write_status::other_error;
    // The family fixed by open decides the layout, not the address passed in, so the caller must
    // give a destination of that same family.
    const sockaddr_storage storage = _ipv6 ? network::from_ipv6(to) : network::from_ipv4(to);
    for (;;) {
        const ssize_t n = ::sendto(_fd, data.data(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL,
                                   reinterpret_cast<const sockaddr*>(&storage), network::storage_length(storage));
        if (n >= 0)
            return write_status::success;
        switch (errno) {
        case EINTR: continue;
        case EAGAIN: return write_status::would_block;
        case EMSGSIZE: return write_status::message_too_large;
        case ENETUNREACH: return write_status::network_unreachable;
        case EHOSTUNREACH: return write_status::host_unreachable;
        default: return write_status::other_error;
        }
    }
}

// The result can exceed the buffer: a 700-byte datagram read into 512 bytes returns 700 with only
// 512 stored, so compare it with the buffer size before parsing. An empty datagram also returns 0,
// but unlike the nothing-to-read case it sets the sender.
std::int32_t dns_socket::read(array_ref<std::uint8_t> buffer, krel::network::address& sender) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return -1;
    for (;;) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        // MSG_TRUNC: the datagram's whole length, so that a cut answer is never taken for a whole one.
        const ssize_t n = ::recvfrom(_fd, buffer.data(), static_cast<std::size_t>(buffer.size()), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) {
            sender = network::to_address(from);
            return static_cast<std::int32_t>(n);
        }
        if (errno == EINTR)
            continue;
        // A refused port shows up as ECONNREFUSED on the next read: nothing to read, not a failure
        // of the socket.
        if (errno == EAGAIN || errno == ECONNREFUSED)
            return 0;
        return -1;
    }
}

// Usable before the first write, since bind in open has already fixed the port; 0 means closed or
// failed.
std::uint16_t dns_socket::local_port() const noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return network::to_address(local).port;
}

dns_stream_socket::~dns_stream_socket() {
    close();
}

void dns_stream_socket::close() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
    _connected = false;
}

bool dns_stream_socket::open(const krel::network::address& to) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    close();
    // An IPv4 part of zero marks the address as IPv6.
    const bool ipv6 = to.ipv4 == 0;
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return false;
    const sockaddr_storage storage = ipv6 ? network::from_ipv6(to) : network::from_ipv4(to);
    int r;
    do
        r = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), network::storage_length(storage));
    while (r != 0 && errno == EINTR);
    // EINPROGRESS is the usual outcome on a non-blocking socket: the handshake goes on in the
    // kernel and poll_state reports its end.
    if (r != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return false;
    }
    _fd = fd;
    _connected = r == 0;
    return true;
}

dns_stream_socket::state dns_stream_socket::poll_state() noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return state::failed;
    if (_connected)
        return state::connected;
    pollfd p{_fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0)
        return errno == EINTR ? state::connecting : state::failed;
    if (n == 0)
        return state::connecting;
    // A refused or timed-out connection makes the descriptor ready as well, so readiness alone
    // proves nothing; SO_ERROR tells success (0) from failure.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return state::failed;
    _connected = true;
    return state::connected;
}

// May accept fewer bytes than given: if 300 of 1000 are taken it returns 300, and the caller must
// send the other 700 later. 0 means the send buffer is full, -1 an error.
std::int32_t dns_stream_socket::write(array_const_ref<std::uint8_t> data) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return -1;
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(_fd, data.data(), static_cast<std::size_t>(data.size()), MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<std::int32_t>(n);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

std::int32_t dns_stream_socket::read(array_ref<std::uint8_t> buffer) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::recv(_fd, buffer.data(), static_cast<std::size_t>(buffer.size()), 0);
        if (n > 0)
            return static_cast<std::int32_t>(n);
        // Zero bytes means the peer finished sending, except with an empty buffer, where recv
        // returns 0 regardless and so says nothing about the stream.
        if (n == 0)
            return buffer.size() == 0 ? 0 : end_of_stream;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN ? 0 : -1;
    }
}

} // namespace krel::posix
