// Test helpers for sockets on loopback: a message loop of the test's own thread and a plain TCP
// listener on 127.0.0.1 or ::1 whose connections the test drives with blocking calls.
#pragma once

#include "Posix/krel_message_dispatcher_Posix.h"
#include "krel_message.h"
#include "krel_net_interface.h"
#include "krel_network_address.h"
#include "krel_shared_ptr.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback_test {

// Waits until the other end's kernel has acknowledged every byte sent on the TCP socket `fd`, so that
// what is sent next travels in a segment of its own and the reader meets the two apart. True when it
// was acknowledged before the deadline.
inline bool wait_delivered(int fd) {
    return krel_test::wait_until([fd] {
        int unacknowledged = 0;
        return ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
    });
}

class test_loop {
public:
    test_loop()
        : _dispatcher(krel::make_shared<krel::posix::message_dispatcher>(
              krel::posix::event(0, krel::posix::event::initially_clear))) {}

    krel::shared_ptr<krel::message::dispatcher> dispatcher() const { return _dispatcher; }

    // Runs messages until `done` holds or the time is up.
    template <class F> bool run_until(F&& done, int ms = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            turn();
        }
        return true;
    }
    void run_for(int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline)
            turn();
    }

private:
    void turn() {
        const int wait = _dispatcher->dispatch();
        pollfd p{_dispatcher->wake_event().fd(), POLLIN, 0};
        ::poll(&p, 1, wait < 20 ? wait : 20);
        if (_dispatcher->wake_event().try_take())
            _dispatcher->drain();
    }

    krel::shared_ptr<krel::posix::message_dispatcher> _dispatcher;
};

// An interface detector that knows no interfaces and never reports a change.
class no_detector final : public krel::network::interface_detector_base {
public:
    void do_get_all_interfaces(krel::network::interface_snapshot& out) override { out = {}; }
    krel::network::address get_local_address_for(const krel::network::address&) override { return {}; }
    bool is_monitoring_network_parameters() const override { return false; }
    void do_enable_notify_network_parameters_changed(bool) override {}
    void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
    void reset_network_parameters_changed_message() override {}
};

// A UDP port on 127.0.0.1 that was free a moment ago (for peers that take their port as an argument).
inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Whether a DNS server answers on 127.0.0.1:`port` within `ms`: one query (host.test, A), any answer
// with its identifier. For waiting until a server started by the test serves.
inline bool dns_server_answers(std::uint16_t port, int ms = 200) {
    static const unsigned char query[] = {0x4B, 0x52, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                                          4, 'h', 'o', 's', 't', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    bool answered = false;
    if (::sendto(fd, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(sizeof query)) {
        pollfd p{fd, POLLIN, 0};
        unsigned char reply[512];
        answered = ::poll(&p, 1, ms) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 12 && reply[0] == query[0] &&
                   reply[1] == query[1];
    }
    ::close(fd);
    return answered;
}

class tcp_listener {
public:
    explicit tcp_listener(int family = AF_INET, int backlog = 16) {
        _fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage s{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&s);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        EXPECT_EQ(::bind(_fd, reinterpret_cast<sockaddr*>(&s), length), 0);
        EXPECT_EQ(::listen(_fd, backlog), 0);
        EXPECT_EQ(::getsockname(_fd, reinterpret_cast<sockaddr*>(&s), &length), 0);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    ~tcp_listener() { ::close(_fd); }
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    // The accepted socket, or -1 when none came within the time.
    int accept_one(int ms = 5000) {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return -1;
        return ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    std::uint16_t port = 0;

private:
    int _fd;
};

// A port of 127.0.0.1 that nothing listens on (bound once, then released).
inline std::uint16_t closed_port() {
    tcp_listener gone;
    return gone.port;
}

inline krel::network::address loopback4(std::uint16_t port) {
    krel::network::address a;
    a.ipv4 = 0x7F000001;
    a.port = port;
    return a;
}

// Reads from a blocking peer until `count` bytes came or the time is up.
inline std::string recv_exactly(int fd, std::size_t count, int ms = 5000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer < count - out.size() ? sizeof buffer : count - out.size(), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// A SOCKS4 proxy on 127.0.0.1 for one test: it takes each connection in turn, reads the request (and
// the name of a SOCKS4a request), writes down the request bytes and answers as scripted. After a grant
// it plays the target itself and echoes what it receives.
class socks4_proxy {
public:
    enum class mode {
        grant_echo,       // 0, 90 and six bytes, then echo
        grant_split_echo, // the same reply in pieces of 5 and 3 bytes, then echo
        reject,           // 0, 91 and six bytes, then close
        short_close,      // three reply bytes, then close
        close_at_once,    // closes as soon as the request is read
        silent,           // reads the request and says nothing until the end of the test
    };

    explicit socks4_proxy(mode m) : _mode(m) { _thread = std::thread([this] { serve(); }); }
    ~socks4_proxy() {
        _stop = true;
        _thread.join();
    }
    socks4_proxy(const socks4_proxy&) = delete;
    socks4_proxy& operator=(const socks4_proxy&) = delete;

    std::uint16_t port() const { return _listener.port; }
    krel::network::address address() const { return loopback4(_listener.port); }
    // The requests received so far, each as its bytes.
    std::vector<std::string> requests() const {
        std::lock_guard hold(_lock);
        return _requests;
    }

private:
    void serve() {
        std::vector<int> kept;
        while (!_stop) {
            const int fd = _listener.accept_one(20);
            if (fd < 0)
                continue;
            if (handle(fd))
                kept.push_back(fd);
            else
                ::close(fd);
        }
        for (int fd : kept)
            ::close(fd);
    }

    // Reads one byte with the stop flag honoured; false at the end of the stream.
    bool read_byte(int fd, char& c) {
        while (!_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            return ::recv(fd, &c, 1, 0) == 1;
        }
        return false;
    }

    // True when the connection is to stay open until the end.
    bool handle(int fd) {
        std::string request;
        char c;
        while (request.size() < 8 && read_byte(fd, c))
            request += c;
        if (request.size() < 8)
            return false;
        int zeros = 1;
        const bool by_name = request[4] == 0 && request[5] == 0 && request[6] == 0 && request[7] != 0;
        if (by_name)
            zeros = 2;
        while (zeros > 0 && read_byte(fd, c)) {
            request += c;
            if (c == 0)
                --zeros;
        }
        {
            std::lock_guard hold(_lock);
            _requests.push_back(request);
        }
        const char granted[8] = {0, 90, 0, 0, 0, 0, 0, 0};
        const char rejected[8] = {0, 91, 0, 0, 0, 0, 0, 0};
        switch (_mode) {
        case mode::grant_echo: ::send(fd, granted, 8, MSG_NOSIGNAL); break;
        case mode::grant_split_echo:
            ::send(fd, granted, 5, MSG_NOSIGNAL);
            wait_delivered(fd);
            ::send(fd, granted + 5, 3, MSG_NOSIGNAL);
            break;
        case mode::reject: ::send(fd, rejected, 8, MSG_NOSIGNAL); return false;
        case mode::short_close: ::send(fd, granted, 3, MSG_NOSIGNAL); return false;
        case mode::close_at_once: return false;
        case mode::silent: return true;
        }
        // Echo until the client ends its stream or the test ends.
        while (!_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        return false;
    }

    mode _mode;
    tcp_listener _listener;
    std::atomic<bool> _stop{false};
    mutable std::mutex _lock;
    std::vector<std::string> _requests;
    std::thread _thread;
};

} // namespace loopback_test
