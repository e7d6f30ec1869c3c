#pragma once

// One TLS connection served by OpenSSL's library over a real socket on 127.0.0.1, from a thread of the
// test. The test's exchange function sees every decrypted byte as it arrives (possibly none) and
// returns what to send back; it runs on the server's thread.

#include "net_loopback_test_support.h"
#include "tls_openssl_peer.h"

#include <atomic>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace krel_test {

class tls_loopback_server {
public:
    using exchange = std::function<bytes(const bytes& received)>;

    tls_loopback_server(openssl_peer_options options, exchange answer)
        : _options(std::move(options)), _answer(std::move(answer)) {
        _thread = std::thread([this] { serve(); });
    }
    ~tls_loopback_server() {
        _stop = true;
        _thread.join();
    }
    std::uint16_t port() const { return _listener.port; }
    bool handshake_done() const { return _done; }
    // The client closed the connection or sent close_notify.
    bool closed_by_client() const { return _peer_closed; }
    // The description of the alert the server received last, or -1.
    int last_alert_received() const { return _alert_received; }

private:
    void serve() {
        const int fd = _listener.accept_one(5000);
        if (fd < 0)
            return;
        openssl_peer peer(_options);
        while (!_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) {
                unsigned char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    _peer_closed = true;
                    break;
                }
                peer.feed(bytes(buffer, buffer + n));
            }
            peer.step();
            _done = _done || peer.handshake_done();
            // Application data waits for the handshake: what the exchange returns before it is kept.
            const bytes more = _answer(peer.take_received());
            _pending_out.insert(_pending_out.end(), more.begin(), more.end());
            if (!_pending_out.empty() && peer.handshake_done()) {
                peer.write(_pending_out);
                _pending_out.clear();
            }
            const bytes wire = peer.take_output();
            if (!wire.empty() && ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) < 0)
                break;
            if (peer.received_close_notify())
                _peer_closed = true;
            _alert_received = peer.last_alert_received();
        }
        ::close(fd);
    }

    openssl_peer_options _options;
    exchange _answer;
    loopback_test::tcp_listener _listener;
    bytes _pending_out;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _done{false};
    std::atomic<bool> _peer_closed{false};
    std::atomic<int> _alert_received{-1};
    std::thread _thread;
};

} // namespace krel_test
