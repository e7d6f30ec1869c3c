// Traffic capture wrappers around real loopback sockets (127.0.0.1 only): what reaches the sniffer
// for reads and writes, what never does, and that a wrapped socket still answers like the one inside.
#include "krel_net_low_latency_sniffing_socket.h"

#include "Posix/krel_net_low_latency_socket_platform.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace ll = krel::network::low_latency;
using krel::optional;
using krel::network::address;

class recording_sniffer final : public ll::sniffer {
public:
    struct seen {
        std::int32_t transport;
        const void* socket;
        std::string from;
        std::string to;
        std::string data;
        std::int64_t time_us;
    };
    void packet(const ll::sniffed_packet& p) override {
        std::lock_guard g(lock);
        packets.push_back({p.transport, p.socket, text(p.from), text(p.to),
                           std::string(p.data.data(), static_cast<std::size_t>(p.data.size())), p.time.value});
    }
    static std::string text(const optional<address>& a) {
        if (!a)
            return "none";
        krel::string t;
        a->append_to(t);
        return std::string(t.data(), static_cast<std::size_t>(t.size()));
    }
    std::mutex lock;
    std::vector<seen> packets;
};

// A plain UDP socket on 127.0.0.1 standing in for the peer.
struct udp_peer {
    udp_peer() {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
        socklen_t length = sizeof in;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
        port = ntohs(in.sin_port);
    }
    ~udp_peer() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

optional<address> loopback(std::uint16_t port) {
    address a;
    a.ipv4 = 0x7F000001;
    a.port = port;
    return a;
}

// Reads until something arrives or the time is up.
ll::datagram_read_result read_soon(ll::datagram_socket& s, std::vector<std::uint8_t>& buffer,
                                   optional<address>* sender) {
    ll::datagram_read_result r{};
    krel_test::wait_until([&] {
        r = s.read(krel::array_ref<std::uint8_t>(buffer.data(), static_cast<std::int32_t>(buffer.size())), sender);
        return r.status != ll::datagram_read_status::would_block;
    });
    return r;
}

struct sniffing_fixture {
    sniffing_fixture() { comm->set_sniffer(sniffer); }

    ll::datagram_socket connect(bool capture) {
        krel::network::datagram_socket_options o;
        o.capture = capture;
        ll::datagram_socket s;
        const optional<address> to = loopback(peer.port);
        comm->connect_datagram(s, nullptr, &to, o, {});
        return ll::wrap_for_capture(*comm, capture, std::move(s));
    }

    std::string local_text(ll::datagram_socket& s) { return recording_sniffer::text(s.endpoints().local); }

    krel::shared_ptr<ll::communicator> comm = ll::make_communicator();
    krel::shared_ptr<recording_sniffer> sniffer = krel::make_shared<recording_sniffer>();
    udp_peer peer;
};

TEST(SniffingSockets, DatagramsReadAndWrittenReachTheSnifferWithTheirEnds) {
    sniffing_fixture f;
    ll::datagram_socket s = f.connect(true);
    ASSERT_FALSE(s.is_null());
    const std::string local = f.local_text(s);
    const std::string remote = recording_sniffer::text(loopback(f.peer.port));

    const std::uint8_t ping[] = {'p', 'i', 'n', 'g'};
    ASSERT_EQ(s.write(krel::array_const_ref<std::uint8_t>(ping, 4)).status, ll::datagram_write_status::no_error);
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    char got[8];
    ASSERT_EQ(::recvfrom(f.peer.fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_length), 4);

    // Nothing waiting: a would-block read is not a packet.
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(s.read(krel::array_ref<std::uint8_t>(buffer.data(), 64), nullptr).status,
              ll::datagram_read_status::would_block);

    ASSERT_EQ(::sendto(f.peer.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length), 4);
    ASSERT_EQ(read_soon(s, buffer, nullptr).status, ll::datagram_read_status::no_error);
    ASSERT_EQ(::sendto(f.peer.fd, "", 0, 0, reinterpret_cast<sockaddr*>(&from), from_length), 0);
    optional<address> sender;
    ASSERT_EQ(read_soon(s, buffer, &sender).status, ll::datagram_read_status::no_error);

    void* wrapper = s.query(ll::sniffing_datagram_socket_id);
    ASSERT_NE(wrapper, nullptr);
    std::lock_guard g(f.sniffer->lock);
    ASSERT_EQ(f.sniffer->packets.size(), 3u);
    const auto& w = f.sniffer->packets[0];
    EXPECT_EQ(w.transport, ll::sniffed_packet::datagram);
    EXPECT_EQ(w.socket, wrapper);
    EXPECT_EQ(w.from, local);
    EXPECT_EQ(w.to, remote);
    EXPECT_EQ(w.data, "ping");
    EXPECT_GT(w.time_us, 0);
    const auto& r = f.sniffer->packets[1];
    EXPECT_EQ(r.from, remote);
    EXPECT_EQ(r.to, local);
    EXPECT_EQ(r.data, "pong");
    // An empty datagram is still a packet; the sender asked for is its source.
    EXPECT_EQ(f.sniffer->packets[2].data, "");
    EXPECT_EQ(f.sniffer->packets[2].from, recording_sniffer::text(sender));
}

TEST(SniffingSockets, OnlyCaptureSocketsMadeWhileASnifferIsInstalledAreWrapped) {
    sniffing_fixture f;
    ll::datagram_socket quiet = f.connect(false);
    EXPECT_EQ(quiet.query(ll::sniffing_datagram_socket_id), nullptr);

    f.comm->set_sniffer({});
    ll::datagram_socket before = f.connect(true);
    f.comm->set_sniffer(f.sniffer);
    EXPECT_EQ(before.query(ll::sniffing_datagram_socket_id), nullptr);
    const std::uint8_t b[] = {1};
    before.write(krel::array_const_ref<std::uint8_t>(b, 1));
    quiet.write(krel::array_const_ref<std::uint8_t>(b, 1));
    std::lock_guard g(f.sniffer->lock);
    EXPECT_TRUE(f.sniffer->packets.empty());
}

TEST(SniffingSockets, AWrappedSocketAnswersLikeTheSocketInside) {
    sniffing_fixture f;
    ll::datagram_socket wrapped = f.connect(true);
    ASSERT_NE(wrapped.query(ll::sniffing_datagram_socket_id), nullptr);
    // Other type questions reach the platform socket inside.
    EXPECT_NE(wrapped.query(krel::posix::network::low_latency::datagram_socket_id), nullptr);
    EXPECT_EQ(wrapped.query(ll::sniffing_stream_socket_id), nullptr);
    EXPECT_EQ(wrapped.endpoints().status, ll::endpoints_status::no_error);
    EXPECT_EQ(wrapped.flags() & ll::socket_flags::error, 0u);

    // A wrapper around nothing reports the failure flag and records nothing it cannot.
    ll::sniffing_datagram_socket empty(ll::datagram_socket(), f.sniffer);
    EXPECT_EQ(empty.flags(), ll::socket_flags::error);
    EXPECT_EQ(empty.query(ll::sniffing_datagram_socket_id), &empty);
    EXPECT_EQ(empty.query(krel::posix::network::low_latency::datagram_socket_id), nullptr);
    std::uint8_t buffer[4];
    EXPECT_EQ(empty.read(krel::array_ref<std::uint8_t>(buffer, 4), nullptr).status, ll::datagram_read_status::general);
    krel::error_stack errors;
    empty.get_errors(errors);
    EXPECT_EQ(errors.size(), 1);
}

} // namespace
