#pragma once

// Loopback ports for the SIP network tests and benchmarks: a port that was free a moment ago, and
// whether a peer program holds one yet. No test framework here, so that benchmarks can use them too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace Sip::test {

inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether some program holds the port on 127.0.0.1 (a UDP socket, or a TCP listener): binding it
// ourselves then fails. Probing by binding leaves a one-shot server's single accept alone.
inline bool port_taken(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    // Connections of an earlier server left in TIME_WAIT must not count; only a listener does.
    const int one = 1;
    if (type == SOCK_STREAM)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

} // namespace Sip::test
