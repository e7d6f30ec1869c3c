#pragma once

// Builds DNS answers byte by byte for the parser and client tests: a header, questions and resource
// records written in order, with names either spelled out or as compression pointers; and a scripted
// UDP and TCP server on loopback that the test drives step by step.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dns_test {

class packet_writer {
public:
    std::vector<std::uint8_t> bytes;

    // Header: id, the two flag bytes and the four counts.
    packet_writer& header(std::uint16_t id, std::uint8_t flags1, std::uint8_t flags2, std::uint16_t qd,
                          std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
        u16(id);
        bytes.push_back(flags1);
        bytes.push_back(flags2);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
        return *this;
    }
    packet_writer& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    packet_writer& u16(std::uint32_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    packet_writer& u32(std::uint32_t v) {
        u16(v >> 16);
        return u16(v & 0xFFFF);
    }
    // Labels then the zero byte.
    packet_writer& name(std::string_view dotted) {
        std::size_t start = 0;
        while (!dotted.empty()) {
            std::size_t end = dotted.find('.', start);
            if (end == std::string_view::npos)
                end = dotted.size();
            bytes.push_back(static_cast<std::uint8_t>(end - start));
            bytes.insert(bytes.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
                         dotted.begin() + static_cast<std::ptrdiff_t>(end));
            if (end == dotted.size())
                break;
            start = end + 1;
        }
        bytes.push_back(0);
        return *this;
    }
    packet_writer& pointer(std::uint16_t offset) { return u16(0xC000u | offset); }
    packet_writer& raw(std::initializer_list<std::uint8_t> more) {
        bytes.insert(bytes.end(), more);
        return *this;
    }
    packet_writer& question(std::string_view qname, std::uint16_t type) {
        name(qname);
        u16(type);
        return u16(1);
    }
    // Owner name, type, class IN, ttl, then the data given as bytes.
    packet_writer& record(std::string_view owner, std::uint16_t type, std::uint32_t ttl,
                          const std::vector<std::uint8_t>& data) {
        name(owner);
        u16(type);
        u16(1);
        u32(ttl);
        u16(static_cast<std::uint32_t>(data.size()));
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    std::size_t size() const { return bytes.size(); }
};

inline std::vector<std::uint8_t> ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}

inline std::vector<std::uint8_t> encoded_name(std::string_view dotted) {
    packet_writer w;
    w.name(dotted);
    return w.bytes;
}

// SRV data: priority, weight, port, target (spelled out).
inline std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                                          std::string_view target) {
    packet_writer w;
    w.u16(priority).u16(weight).u16(port).name(target);
    return w.bytes;
}

} // namespace dns_test

// ---- a scripted server ------------------------------------------------------------------------------

namespace dns_test {

using message_bytes = std::vector<std::uint8_t>;

// The question of a query as it stands on the wire (name, type, class), from offset 12.
inline message_bytes question_of(const message_bytes& query) {
    std::size_t p = 12;
    while (p < query.size() && query[p] != 0)
        p += 1 + query[p];
    p = std::min(p + 5, query.size());
    return message_bytes(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(p));
}

// An answer to `query`: its identifier, QR and RD set (TC when asked), its question, and one A record
// per address, each owned by a pointer to the question's name.
inline message_bytes answer_to(const message_bytes& query, const std::vector<std::uint32_t>& addresses,
                               bool truncated = false) {
    packet_writer w;
    w.header(static_cast<std::uint16_t>(query[0] << 8 | query[1]), static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0)),
             0x80, 1, static_cast<std::uint16_t>(addresses.size()), 0, 0);
    const message_bytes q = question_of(query);
    w.bytes.insert(w.bytes.end(), q.begin(), q.end());
    for (std::uint32_t a : addresses)
        w.pointer(12).u16(1).u16(1).u32(60).u16(4).u32(a);
    return w.bytes;
}

// A DNS server on 127.0.0.1, UDP and TCP on one port, that does what the test scripts and only when
// the test calls service(): at every step of a fake clock, what it has heard is exact.
class scripted_server {
public:
    // The datagrams sent back for each UDP query (none: silence).
    std::function<std::vector<message_bytes>(const message_bytes& query)> udp;
    // The answer for each TCP query (empty: silence). It goes out with its length prefix in pieces
    // of these sizes, one piece per service() call (the rest at once after the last), and the
    // connection is closed once `tcp_close_after` bytes of it have gone.
    std::function<message_bytes(const message_bytes& query)> tcp;
    std::vector<std::size_t> tcp_pieces;
    std::size_t tcp_close_after = static_cast<std::size_t>(-1);

    std::vector<message_bytes> udp_queries;
    std::vector<std::int64_t> udp_query_times; // clock() when each was heard
    std::vector<message_bytes> tcp_queries;
    std::function<std::int64_t()> clock = [] { return std::int64_t{0}; };

    // tcp_backlog < 0: nothing listens on TCP. Otherwise the listen backlog, and with `fill_backlog`
    // one connection the server never accepts, so that (with backlog 0) further connections are
    // never completed.
    explicit scripted_server(int tcp_backlog = 8, bool fill_backlog = false) {
        for (int attempt = 0; attempt < 50 && _port == 0; ++attempt) {
            close_all();
            _udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(_udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                continue;
            socklen_t length = sizeof a;
            ::getsockname(_udp, reinterpret_cast<sockaddr*>(&a), &length);
            if (tcp_backlog >= 0) {
                _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (::bind(_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_listener, tcp_backlog) != 0)
                    continue;
                if (fill_backlog) {
                    _filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (::connect(_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                        continue;
                }
            }
            _port = ntohs(a.sin_port);
        }
    }
    ~scripted_server() { close_all(); }
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    std::uint16_t port() const { return _port; }

    void service() {
        for (;;) {
            std::uint8_t buffer[65536];
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t n = ::recvfrom(_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            if (n <= 0)
                break;
            udp_queries.emplace_back(buffer, buffer + n);
            udp_query_times.push_back(clock());
            if (udp)
                for (const auto& reply : udp(udp_queries.back()))
                    ::sendto(_udp, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
        if (_listener >= 0 && !_filler_only()) {
            for (;;) {
                const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                _connections.push_back({fd, {}, {}, 0, 0, false});
            }
        }
        for (auto& c : _connections) {
            if (c.fd < 0)
                continue;
            std::uint8_t buffer[4096];
            ssize_t n;
            while ((n = ::recv(c.fd, buffer, sizeof buffer, 0)) > 0)
                c.in.insert(c.in.end(), buffer, buffer + n);
            if (!c.heard && c.in.size() >= 2 && c.in.size() >= 2u + (c.in[0] << 8 | c.in[1])) {
                c.heard = true;
                tcp_queries.emplace_back(c.in.begin() + 2, c.in.begin() + 2 + (c.in[0] << 8 | c.in[1]));
                const message_bytes answer = tcp ? tcp(tcp_queries.back()) : message_bytes();
                if (!answer.empty()) {
                    c.out = {static_cast<std::uint8_t>(answer.size() >> 8), static_cast<std::uint8_t>(answer.size())};
                    c.out.insert(c.out.end(), answer.begin(), answer.end());
                }
            }
            if (c.written < c.out.size()) {
                std::size_t piece = c.out.size() - c.written;
                if (c.pieces_sent < tcp_pieces.size())
                    piece = std::min(piece, tcp_pieces[c.pieces_sent]);
                piece = std::min(piece, tcp_close_after - std::min(tcp_close_after, c.written));
                const ssize_t sent = piece == 0 ? 0 : ::send(c.fd, c.out.data() + c.written, piece, MSG_NOSIGNAL);
                if (sent > 0)
                    c.written += static_cast<std::size_t>(sent);
                ++c.pieces_sent;
                if (c.written >= tcp_close_after) {
                    ::close(c.fd);
                    c.fd = -1;
                }
            }
        }
    }

private:
    struct connection {
        int fd;
        message_bytes in;
        message_bytes out;
        std::size_t written;
        std::size_t pieces_sent;
        bool heard; // the query has been taken
    };
    // With a filled backlog nothing is ever accepted: the filler stays queued and keeps it full.
    bool _filler_only() const { return _filler >= 0; }
    void close_all() {
        for (int* fd : {&_udp, &_listener, &_filler})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        for (auto& c : _connections)
            if (c.fd >= 0)
                ::close(c.fd);
        _connections.clear();
    }

    int _udp = -1;
    int _listener = -1;
    int _filler = -1;
    std::vector<connection> _connections;
    std::uint16_t _port = 0;
};

} // namespace dns_test
