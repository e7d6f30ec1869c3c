#pragma once

// A scripted HTTP peer on 127.0.0.1 for the engine tests: it answers each request with the next reply
// of its script, sent in pieces that each travel in a packet of their own.

#include "net_loopback_test_support.h"

#include <atomic>
#include <mutex>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <vector>

namespace http_test {

// Answers each request head (and `body_bytes` body bytes after it) with the next scripted reply, sent
// in the given pieces, each once the client has acknowledged the one before, so that each travels in a
// packet of its own. A reply
// of "" closes the connection instead.
class scripted_server {
public:
    struct reply {
        std::vector<std::string> pieces;
        std::size_t body_bytes = 0;
        // The connection is closed once the reply is out.
        bool close = false;
        // Sent as soon as the head is in, before the body is awaited (a "100 Continue").
        std::string interim = std::string();
    };
    // A reply without pieces closes the connection.
    static reply close_after(std::size_t body_bytes = 0) {
        reply r;
        r.body_bytes = body_bytes;
        return r;
    }
    explicit scripted_server(std::vector<reply> script) : _script(std::move(script)) {
        _thread = std::thread([this] { serve(); });
    }
    ~scripted_server() {
        _stop = true;
        _thread.join();
    }
    std::uint16_t port() const { return _listener.port; }
    std::vector<std::string> requests() {
        std::lock_guard g(_lock);
        return _requests;
    }
    int connections() const { return _connections; }

private:
    void serve() {
        std::size_t next = 0;
        while (!_stop && next < _script.size()) {
            const int fd = _listener.accept_one(100);
            if (fd < 0)
                continue;
            ++_connections;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::string received;
            while (!_stop && next < _script.size()) {
                const reply& r = _script[next];
                std::size_t end = std::string::npos;
                // Reads until the head and `body` bytes after it are in; false when the peer closed.
                const auto wait_for = [&](std::size_t body) {
                    while (!_stop && ((end = received.find("\r\n\r\n")) == std::string::npos ||
                                      received.size() < end + 4 + body)) {
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 20) != 1)
                            continue;
                        char buffer[4096];
                        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                        if (n <= 0)
                            return false;
                        received.append(buffer, static_cast<std::size_t>(n));
                    }
                    return true;
                };
                bool open = wait_for(0);
                if (open && !_stop && !r.interim.empty())
                    ::send(fd, r.interim.data(), r.interim.size(), MSG_NOSIGNAL);
                open = open && wait_for(r.body_bytes);
                if (!open) {
                    ::close(fd);
                    goto next_connection;
                }
                if (_stop)
                    break;
                {
                    std::lock_guard g(_lock);
                    _requests.push_back(received.substr(0, end + 4 + r.body_bytes));
                }
                received.erase(0, end + 4 + r.body_bytes);
                ++next;
                if (r.pieces.empty()) {
                    ::close(fd);
                    goto next_connection;
                }
                for (const std::string& piece : r.pieces) {
                    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                    loopback_test::wait_delivered(fd);
                }
                if (r.close) {
                    ::close(fd);
                    goto next_connection;
                }
            }
            ::close(fd);
        next_connection:;
        }
    }

    std::vector<reply> _script;
    loopback_test::tcp_listener _listener;
    std::atomic<bool> _stop{false};
    std::atomic<int> _connections{0};
    std::mutex _lock;
    std::vector<std::string> _requests;
    std::thread _thread;
};

inline std::vector<std::string> one_byte_each(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text)
        out.emplace_back(1, c);
    return out;
}

} // namespace http_test
