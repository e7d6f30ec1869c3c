// TCP ports for test-started servers on the loopback: one the kernel has just handed out (and
// released), and a wait until a server accepts on one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "wait_test_support.h"

namespace krel_test {

// A port on 127.0.0.1 that was free a moment ago; the server the test starts binds it next.
inline std::uint16_t free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    ::close(fd);
    return ntohs(local.sin_port);
}

// True once a connection to 127.0.0.1:port is accepted; false at the wait's deadline.
inline bool wait_tcp_listening(std::uint16_t port) {
    return wait_until([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(port);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
        ::close(fd);
        return up;
    });
}

} // namespace krel_test
