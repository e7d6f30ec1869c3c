// Low-latency sockets on real loopback sockets (127.0.0.1 and ::1 only): the communicator's UDP and
// TCP sockets driven from their group threads, error mapping, truncated datagrams, groups and their
// threads, background objects with timers, and many sockets under load.
#include "Posix/krel_net_low_latency_socket_platform.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_socket_error.h"
#include "krel_system_error.h"
#include "krel_thread.h"
#include "krel_time.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace ll = krel::network::low_latency;
namespace sf = ll::socket_flags;
using krel::optional;
using krel::network::address;
using krel::network::socket_error;

// Waits for a condition that another thread makes true.
class signal_box {
public:
    void notify() {
        std::lock_guard g(_m);
        ++_count;
        _cv.notify_all();
    }
    template <class F> bool wait_for(F&& done, int ms = 5000) {
        std::unique_lock g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done(); });
    }
    bool wait_count(int n, int ms = 5000) {
        return wait_for([&] { return _count >= n; }, ms);
    }
    int count() {
        std::lock_guard g(_m);
        return _count;
    }
    std::mutex& mutex() { return _m; }

private:
    std::mutex _m;
    std::condition_variable _cv;
    int _count = 0;
};

struct nothing {};
nothing* make_nothing(void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
    return new (storage) nothing;
}

// Returns once the group thread serving `on` has finished everything asked of it before the call:
// callbacks for notices already posted, readiness the kernel had already reported, messages posted
// and timers already due. The group serves construction requests before that turn's notices, so one
// object made on the thread could slip in ahead of them; the second is served on a later turn, after
// them all. A test that checks that nothing more happens settles the group instead of sleeping.
template <class Socket> void settle(Socket& on) {
    for (int turn = 0; turn < 2; ++turn)
        ll::background_object::owner<nothing> barrier(on, make_nothing);
}

// The same for a group of a communicator, named as at its sockets' creation.
void settle_group(ll::communicator& comm, krel::array_const_ref<char> group) {
    for (int turn = 0; turn < 2; ++turn)
        ll::background_object::owner<nothing> barrier(comm, group, make_nothing);
}

optional<address> loopback(int family, std::uint16_t port = 0) {
    address a;
    if (family == AF_INET)
        a.ipv4 = 0x7F000001;
    else
        a.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    a.port = port;
    return a;
}

std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

krel::array_const_ref<std::uint8_t> view(const std::vector<std::uint8_t>& v) {
    return krel::array_const_ref<std::uint8_t>(v.data(), static_cast<std::int32_t>(v.size()));
}

krel::array_ref<std::uint8_t> view(std::vector<std::uint8_t>& v) {
    return krel::array_ref<std::uint8_t>(v.data(), static_cast<std::int32_t>(v.size()));
}

std::uint16_t local_port(ll::datagram_socket& s) {
    const ll::endpoints e = s.endpoints();
    return e.status == ll::endpoints_status::no_error ? e.local->port : 0;
}

// A port on which nothing listens (bound once by a plain socket and released).
std::uint16_t unused_tcp_port(int family) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage s{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(s);
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
        in6.sin6_family = AF_INET6;
        in6.sin6_addr = in6addr_loopback;
        len = sizeof in6;
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&s), len), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    ::close(fd);
    return family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

class LowLatencyLoopback : public ::testing::TestWithParam<int> {
protected:
    krel::shared_ptr<ll::communicator> comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    krel::network::stream_socket_options tcp;
};

INSTANTIATE_TEST_SUITE_P(Families, LowLatencyLoopback, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST_P(LowLatencyLoopback, UdpEchoDrivenFromTheGroupThread) {
    const int family = GetParam();
    // What the callbacks touch outlives the sockets: destroying a socket waits for a callback in
    // progress and no callback runs after it.
    std::atomic<int> echoed{0};
    signal_box got;
    std::vector<std::string> answers;
    ll::datagram_socket server;
    optional<address> here = loopback(family);
    comm->listen_datagram(server, &here, udp, "echo");
    ASSERT_FALSE(server.is_null());
    const std::uint16_t port = local_port(server);
    ASSERT_NE(port, 0);

    // The echo runs in the callback, on the group thread: read until would-block, answer the sender.
    server.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        std::vector<std::uint8_t> buffer(1500);
        for (;;) {
            optional<address> from;
            const ll::datagram_read_result r = server.read(view(buffer), &from);
            if (r.status != ll::datagram_read_status::no_error)
                break;
            server.write(
                krel::array_const_ref<std::uint8_t>(buffer.data(), static_cast<std::int32_t>(r.count)),
                &from);
            ++echoed;
        }
    }));

    ll::datagram_socket client;
    optional<address> there = loopback(family, port);
    comm->connect_datagram(client, nullptr, &there, udp, "echo");
    ASSERT_FALSE(client.is_null());
    auto meter = krel::make_shared<ll::traffic_meter>();
    client.add_traffic_meter(meter);
    client.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        std::vector<std::uint8_t> buffer(1500);
        for (;;) {
            const ll::datagram_read_result r = client.read(view(buffer), nullptr);
            if (r.status != ll::datagram_read_status::no_error)
                break;
            {
                std::lock_guard g(got.mutex());
                answers.emplace_back(buffer.begin(), buffer.begin() + r.count);
            }
            got.notify();
        }
    }));
    for (int i = 0; i < 20; ++i) {
        const auto payload = bytes_of("ping " + std::to_string(i));
        const ll::datagram_write_result w = client.write(view(payload));
        ASSERT_EQ(w.status, ll::datagram_write_status::no_error);
        ASSERT_EQ(w.count, payload.size());
    }
    ASSERT_TRUE(got.wait_count(20));
    {
        std::lock_guard g(got.mutex());
        EXPECT_EQ(answers.front(), "ping 0");
        EXPECT_EQ(answers.back(), "ping 19");
    }
    EXPECT_EQ(echoed.load(), 20);
    const ll::traffic_meter::counts c = meter->get();
    EXPECT_EQ(c.datagrams_written, 20u);
    EXPECT_EQ(c.datagrams_read, 20u);
    EXPECT_EQ(c.datagram_bytes_read, c.datagram_bytes_written);

    const ll::endpoints e = client.endpoints();
    ASSERT_EQ(e.status, ll::endpoints_status::no_error);
    EXPECT_EQ(e.remote->port, port);
    EXPECT_EQ(server.flags() & sf::error, 0u);
}

TEST_P(LowLatencyLoopback, PortUnreachableBecomesAnIcmpReportAndTheSocketStays) {
    const int family = GetParam();
    udp.fail_on_error = true; // a report about a destination is no failure of the socket
    ll::datagram_socket sender;
    optional<address> here = loopback(family);
    comm->listen_datagram(sender, &here, udp, "icmp");
    ASSERT_FALSE(sender.is_null());
    std::atomic<int> notices{0};
    sender.set_flags_changed_callback(
        ll::flags_changed_callback([&](const ll::flags_changed_parameters&) { notices.fetch_add(1); }));

    // A port nothing listens on: bound once and released.
    ll::datagram_socket gone;
    comm->listen_datagram(gone, &here, udp, "icmp");
    optional<address> closed = loopback(family, local_port(gone));
    gone = ll::datagram_socket();

    std::vector<std::uint8_t> buffer(64);
    ASSERT_EQ(sender.read(view(buffer), nullptr).status, ll::datagram_read_status::would_block);
    const auto ping = bytes_of("anyone there?");
    ASSERT_EQ(sender.write(view(ping), &closed).status, ll::datagram_write_status::no_error);
    // The report wakes the group thread like a readable datagram.
    ASSERT_TRUE(krel_test::wait_until([&] { return notices.load() > 0; }));

    ll::icmp_reports reports;
    EXPECT_EQ(sender.read(view(buffer), nullptr).status, ll::datagram_read_status::would_block);
    sender.take_icmp_reports(reports);
    ASSERT_EQ(reports.reports.size(), 1);
    const ll::icmp_report& r = reports.reports[0];
    EXPECT_EQ(r.error, ECONNREFUSED);
    if (family == AF_INET) {
        EXPECT_EQ(r.origin, 2); // SO_EE_ORIGIN_ICMP: destination unreachable, port unreachable
        EXPECT_EQ(r.type, 3);
        EXPECT_EQ(r.code, 3);
    } else {
        EXPECT_EQ(r.origin, 3); // SO_EE_ORIGIN_ICMP6
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ(r.code, 4);
    }
    ASSERT_TRUE(r.destination.has_value());
    EXPECT_EQ(*r.destination, *closed);
    EXPECT_EQ(reports.dropped, 0u);
    sender.take_icmp_reports(reports);
    EXPECT_EQ(reports.reports.size(), 0) << "taken once";
    EXPECT_EQ(sender.flags() & sf::error, 0u);

    // The socket still sends and the pending error did not cost the next datagram.
    ll::datagram_socket receiver;
    comm->listen_datagram(receiver, &here, udp, "icmp");
    optional<address> there = loopback(family, local_port(receiver));
    ASSERT_EQ(sender.write(view(ping), &there).status, ll::datagram_write_status::no_error);
    ll::datagram_read_result got{};
    ASSERT_TRUE(krel_test::wait_until([&] {
        got = receiver.read(view(buffer), nullptr);
        return got.status != ll::datagram_read_status::would_block;
    }));
    EXPECT_EQ(got.status, ll::datagram_read_status::no_error);
    EXPECT_EQ(got.count, ping.size());
}

TEST_P(LowLatencyLoopback, IcmpReportsAreKeptUpToTheCapacityAndTheRestCounted) {
    const int family = GetParam();
    ll::datagram_socket sender;
    optional<address> here = loopback(family);
    comm->listen_datagram(sender, &here, udp, "icmp");
    ll::datagram_socket gone;
    comm->listen_datagram(gone, &here, udp, "icmp");
    optional<address> closed = loopback(family, local_port(gone));
    gone = ll::datagram_socket();

    const auto ping = bytes_of("x");
    const int sent = ll::icmp_report_capacity + 4;
    for (int i = 0; i < sent; ++i)
        ASSERT_EQ(sender.write(view(ping), &closed).status, ll::datagram_write_status::no_error);
    std::vector<std::uint8_t> buffer(16);
    ll::icmp_reports total;
    std::uint32_t seen = 0;
    // The kernel limits the ICMP rate, so not every datagram is answered; read until the answers stop
    // growing and check that what was kept never passes the capacity.
    krel_test::wait_until([&] {
        (void)sender.read(view(buffer), nullptr);
        ll::icmp_reports r;
        sender.take_icmp_reports(r);
        EXPECT_LE(r.reports.size(), ll::icmp_report_capacity);
        seen += static_cast<std::uint32_t>(r.reports.size()) + r.dropped;
        return seen >= static_cast<std::uint32_t>(sent);
    }, std::chrono::milliseconds(500));
    EXPECT_GE(seen, 1u);
}

TEST(LowLatencyGroups, GroupThreadIsNamedAfterItsGroup) {
    krel::shared_ptr<ll::communicator> comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    ll::datagram_socket s;
    optional<address> here = loopback(AF_INET);
    comm->listen_datagram(s, &here, udp, "Rtp-Audio");
    std::string name;
    ll::background_object::owner<nothing> probe(
        *comm, "Rtp-Audio", ll::background_object::owner<nothing>::construct_fn([&](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
            char buffer[32] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            name = buffer;
            return new (storage) nothing;
        }));
    EXPECT_EQ(name, "Rtp-Audio");
    // Longer names are cut to what the kernel keeps (15 bytes).
    ll::background_object::owner<nothing> probe2(
        *comm, "a-socket-group-name-too-long",
        ll::background_object::owner<nothing>::construct_fn([&](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
            char buffer[32] = {};
            ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
            name = buffer;
            return new (storage) nothing;
        }));
    EXPECT_EQ(name, "a-socket-group-");
}

TEST_P(LowLatencyLoopback, OversizedDatagramIsReportedNotReadShort) {
    const int family = GetParam();
    ll::datagram_socket receiver;
    ll::datagram_socket sender;
    optional<address> here = loopback(family);
    udp.fail_on_error = true; // even then an oversized datagram does not fail the socket
    comm->listen_datagram(receiver, &here, udp, {});
    optional<address> there = loopback(family, local_port(receiver));
    comm->connect_datagram(sender, nullptr, &there, udp, {});

    std::vector<std::uint8_t> big(2000, 0xAB);
    const auto small = bytes_of("whole");
    ASSERT_EQ(sender.write(view(big)).status, ll::datagram_write_status::no_error);
    ASSERT_EQ(sender.write(view(small)).status, ll::datagram_write_status::no_error);

    std::vector<std::uint8_t> buffer(100);
    ll::datagram_read_result r{};
    // The datagrams cross the loopback at once, but not synchronously.
    krel_test::wait_until([&] {
        r = receiver.read(view(buffer), nullptr);
        return r.status != ll::datagram_read_status::would_block;
    });
    EXPECT_EQ(r.status, ll::datagram_read_status::message_too_long);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(receiver.flags() & sf::error, 0u);
    r = receiver.read(view(buffer), nullptr);
    ASSERT_EQ(r.status, ll::datagram_read_status::no_error);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + r.count), "whole");
    r = receiver.read(view(buffer), nullptr);
    EXPECT_EQ(r.status, ll::datagram_read_status::would_block);
    EXPECT_NE(receiver.flags() & sf::read_would_block, 0u);

    // An unconnected socket has a peer that is present but empty; a missing destination is refused.
    const ll::endpoints e = receiver.endpoints();
    ASSERT_EQ(e.status, ll::endpoints_status::no_error);
    ASSERT_TRUE(e.remote.has_value());
    EXPECT_EQ(*e.remote, address());
    optional<address> nowhere;
    EXPECT_EQ(receiver.write(view(small), &nowhere).status, ll::datagram_write_status::general);
    krel::error_stack errors;
    receiver.get_errors(errors);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors[0].error, krel::system_error::make(EAFNOSUPPORT));
    EXPECT_NE(receiver.flags() & sf::error, 0u);
}

TEST_P(LowLatencyLoopback, TcpTransferFinishAndMeters) {
    const int family = GetParam();
    ll::stream_socket::listener listener;
    optional<address> here = loopback(family);
    tcp.send_chunk_size = 4096;
    comm->listen_stream(listener, &here, tcp, "accepted");
    ASSERT_FALSE(listener.is_null());
    const ll::endpoint_result where = listener.endpoint();
    ASSERT_EQ(where.status, ll::endpoints_status::no_error);

    // The server side: accept on the listener's thread, read everything on the accepted socket's.
    std::mutex lock;
    ll::stream_socket accepted;
    std::string received;
    bool finished = false;
    signal_box server_done;
    std::atomic<std::uint32_t> listener_thread{0}, accepted_thread{0};
    listener.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        listener_thread = krel::thread::current_id();
        ll::accept_result a = listener.accept();
        if (a.status != ll::accept_status::no_error)
            return;
        std::lock_guard g(lock);
        accepted = std::move(a.socket);
        accepted.set_flags_changed_callback(
            ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
                accepted_thread = krel::thread::current_id();
                std::vector<std::uint8_t> buffer(3000);
                for (;;) {
                    const ll::stream_read_result r = accepted.read(view(buffer));
                    if (r.status == ll::stream_read_status::no_error) {
                        received.append(buffer.begin(), buffer.begin() + r.count);
                        continue;
                    }
                    if (r.status == ll::stream_read_status::finished) {
                        finished = true;
                        server_done.notify();
                    }
                    break;
                }
            }));
    }));

    ll::stream_socket client;
    optional<address> there = loopback(family, where.local->port);
    comm->connect_stream(client, nullptr, &there, tcp, {});
    ASSERT_FALSE(client.is_null());
    auto meter = krel::make_shared<ll::traffic_meter>();
    client.add_traffic_meter(meter);
    signal_box connected;
    EXPECT_NE(client.flags() & sf::write_would_block, 0u); // connecting
    client.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if ((client.flags() & sf::write_would_block) == 0)
            connected.notify();
    }));
    ASSERT_TRUE(connected.wait_count(1));

    std::vector<std::uint8_t> data(10'000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    const ll::stream_write_result w = client.write(view(data));
    EXPECT_EQ(w.status, ll::stream_write_status::no_error);
    EXPECT_EQ(w.count, 10'000u);
    EXPECT_NE(client.finish_write() & sf::write_finished, 0u);
    ASSERT_TRUE(server_done.wait_count(1));
    {
        std::lock_guard g(lock);
        EXPECT_TRUE(finished);
        EXPECT_EQ(received, std::string(data.begin(), data.end()));
        EXPECT_NE(accepted.flags() & sf::read_finished, 0u);
        EXPECT_EQ(accepted.flags() & sf::error, 0u);
    }
    EXPECT_EQ(meter->get().stream_bytes_written, 10'000u);
    // The listener is served by the default group, the accepted socket by the named one.
    EXPECT_NE(listener_thread.load(), 0u);
    EXPECT_NE(accepted_thread.load(), 0u);
    EXPECT_NE(listener_thread.load(), accepted_thread.load());

    const ll::endpoints e = client.endpoints();
    ASSERT_EQ(e.status, ll::endpoints_status::no_error);
    EXPECT_EQ(e.remote->port, where.local->port);
    std::lock_guard g(lock);
    accepted = ll::stream_socket(); // destroyed before the callbacks' captures
}

TEST_P(LowLatencyLoopback, RefusedConnectFailsOnTheGroupThread) {
    const int family = GetParam();
    ll::stream_socket client;
    optional<address> there = loopback(family, unused_tcp_port(family));
    comm->connect_stream(client, nullptr, &there, tcp, {});
    ASSERT_FALSE(client.is_null());
    signal_box failed;
    client.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if (client.flags() & sf::error)
            failed.notify();
    }));
    ASSERT_TRUE(failed.wait_count(1));
    krel::error_stack errors;
    client.get_errors(errors);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::cannot_connect));
    EXPECT_EQ(errors[1].error, krel::system_error::make(ECONNREFUSED));
    EXPECT_EQ(std::string(errors[1].note.data(), errors[1].note.size()), "connect()");
    // Failing a failed socket changes nothing and tells nobody.
    krel::error_stack more;
    more.push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION);
    client.fail(std::move(more));
    krel::error_stack again;
    client.get_errors(again);
    EXPECT_EQ(again.size(), 2);
    settle(client);
    EXPECT_EQ(failed.count(), 1);
}

// A plain listening socket of the test's own, to play a peer that misbehaves.
struct plain_listener {
    int fd = -1;
    std::uint16_t port = 0;
    explicit plain_listener(int family) {
        fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto& in = reinterpret_cast<sockaddr_in&>(s);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof in;
        } else {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            len = sizeof in6;
        }
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&s), len), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
        port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(s).sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6&>(s).sin6_port);
    }
    ~plain_listener() { ::close(fd); }
};

TEST_P(LowLatencyLoopback, PeerResetIsAConnectionResetError) {
    const int family = GetParam();
    plain_listener peer(family);
    signal_box failed;
    ll::stream_socket client;
    optional<address> there = loopback(family, peer.port);
    comm->connect_stream(client, nullptr, &there, tcp, {});
    client.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if (client.flags() & sf::error)
            failed.notify();
    }));
    const int accepted = ::accept(peer.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const linger abort_close{1, 0}; // close with a reset
    ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    ::close(accepted);
    ASSERT_TRUE(failed.wait_count(1));
    krel::error_stack errors;
    client.get_errors(errors);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::connection_reset));
    EXPECT_EQ(errors[1].error, krel::system_error::make(ECONNRESET));
}

TEST_P(LowLatencyLoopback, FullSendBufferWaitsForTheGroupToSayWritable) {
    const int family = GetParam();
    plain_listener peer(family);
    signal_box writable;
    ll::stream_socket client;
    optional<address> there = loopback(family, peer.port);
    tcp.send_chunk_size = 65536;
    comm->connect_stream(client, nullptr, &there, tcp, {});
    client.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if ((client.flags() & sf::write_would_block) == 0)
            writable.notify();
    }));
    const int accepted = ::accept(peer.fd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(writable.wait_count(1)); // connected

    // The peer reads nothing: the buffers fill and a write finally would block.
    std::vector<std::uint8_t> block(65536, 0x5A);
    std::size_t sent = 0;
    ll::stream_write_result w{};
    for (int i = 0; i < 10'000; ++i) {
        w = client.write(view(block));
        sent += w.count;
        if (w.status == ll::stream_write_status::would_block)
            break;
        ASSERT_EQ(w.status, ll::stream_write_status::no_error);
    }
    ASSERT_EQ(w.status, ll::stream_write_status::would_block);
    EXPECT_NE(client.flags() & sf::write_would_block, 0u);
    const int before = writable.count();

    // Once the peer drains, the group thread clears write_would_block and tells the owner.
    std::vector<std::uint8_t> sink(1 << 16);
    std::size_t drained = 0;
    while (drained < sent) {
        const ssize_t n = ::recv(accepted, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        drained += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(writable.wait_count(before + 1));
    EXPECT_EQ(client.flags() & (sf::write_would_block | sf::error), 0u);
    ::close(accepted);
}

TEST_P(LowLatencyLoopback, BindToAnAddressInUseReturnsAFailedSocket) {
    const int family = GetParam();
    ll::datagram_socket first;
    optional<address> here = loopback(family);
    comm->listen_datagram(first, &here, udp, {});
    optional<address> taken = loopback(family, local_port(first));
    ll::datagram_socket second;
    comm->connect_datagram(second, &taken, &here, udp, {});
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(second.flags() & sf::error, 0u);
    krel::error_stack errors;
    second.get_errors(errors);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::address_in_use));
    EXPECT_EQ(std::string(errors[0].note.data(), errors[0].note.size()), "bind()");
    EXPECT_EQ(errors[1].error, krel::system_error::make(EADDRINUSE));
}

// A server that closed its side of a connection leaves the port's connection in TIME_WAIT for a
// minute; a program started again in that minute must still listen on its port. Listening stays
// exclusive: a second listener on the same port is refused while the first one listens.
TEST_P(LowLatencyLoopback, ListenerBindsBesideTimeWaitButNotBesideAnotherListener) {
    const int family = GetParam();
    const std::uint16_t port = unused_tcp_port(family);
    optional<address> here = loopback(family, port);
    sockaddr_storage at{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(at);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        in6.sin6_addr = in6addr_loopback;
        len = sizeof in6;
    }
    {
        // The first run's server, listening as ours does (and as openssl s_server does): it accepts a
        // connection and closes it first, so the TIME_WAIT is on the server's port. The kernel lets a
        // new bind pass a TIME_WAIT only when both sockets asked for SO_REUSEADDR.
        const int server = ::socket(family, SOCK_STREAM, 0);
        const int on = 1;
        ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), len), 0);
        ASSERT_EQ(::listen(server, 1), 0);
        const int client = ::socket(family, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), len), 0);
        const int accepted = ::accept(server, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        ::close(accepted);
        char byte;
        EXPECT_EQ(::read(client, &byte, 1), 0); // the server's FIN
        ::close(client);
        ::close(server);
    }
    ll::stream_socket::listener again;
    comm->listen_stream(again, &here, tcp, {});
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again.flags() & sf::error, 0u);
    EXPECT_EQ(again.endpoint().status, ll::endpoints_status::no_error);

    ll::stream_socket::listener second;
    comm->listen_stream(second, &here, tcp, {});
    ASSERT_FALSE(second.is_null());
    EXPECT_NE(second.flags() & sf::error, 0u);
    krel::error_stack errors;
    second.get_errors(errors);
    ASSERT_GE(errors.size(), 1);
    EXPECT_EQ(errors[0].error, socket_error::make_error_code(socket_error::address_in_use));
}

TEST(LowLatencyCreation, RefusedOptionsGiveNullSockets) {
    auto comm = ll::make_communicator();
    krel::network::stream_socket_options buffered;
    buffered.buffered = true;
    ll::stream_socket s;
    optional<address> there = loopback(AF_INET, 9);
    comm->connect_stream(s, nullptr, &there, buffered, {});
    EXPECT_TRUE(s.is_null());
    krel::network::stream_socket_options tls;
    tls.protocol = krel::network::stream_protocol::tls;
    comm->connect_stream(s, nullptr, &there, tls, {});
    EXPECT_TRUE(s.is_null());
    krel::network::datagram_socket_options unspecified;
    unspecified.protocol = krel::network::datagram_protocol::unspecified;
    ll::datagram_socket d;
    comm->connect_datagram(d, nullptr, &there, unspecified, {});
    EXPECT_TRUE(d.is_null());
}

TEST(LowLatencyCreation, SocketAddressConverters) {
    using platform = krel::posix::network::low_latency::communicator;
    address a;
    a.ipv4 = 0xC0000201; // 192.0.2.1
    a.port = 5060;
    const sockaddr_storage s6 = platform::ipv6_socket_address(a);
    ASSERT_EQ(s6.ss_family, AF_INET6);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s6).sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:192.0.2.1");
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in6&>(s6).sin6_port), 5060);
    const sockaddr_storage zero = platform::ipv6_socket_address(address());
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(zero).sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "::");
    const sockaddr_storage s4 = platform::ipv4_socket_address(a);
    ASSERT_EQ(s4.ss_family, AF_INET);
    EXPECT_EQ(ntohl(reinterpret_cast<const sockaddr_in&>(s4).sin_addr.s_addr), 0xC0000201u);
}

TEST(LowLatencyQos, TrafficTypesAndMarking) {
    namespace p = krel::posix::network::low_latency;
    EXPECT_EQ(p::traffic_type_of(0xB8), p::traffic_type::audio_video);
    EXPECT_EQ(p::traffic_type_of(0x20), p::traffic_type::background);
    EXPECT_EQ(p::traffic_type_of(0x00), p::traffic_type::best_effort);
    EXPECT_EQ(p::traffic_type_of(0xE0), p::traffic_type::control);

    // A traffic class mapped to TOS 0xB8 (DSCP 46) marks the socket's packets.
    auto comm = ll::make_communicator();
    krel::network::network_parameters parameters;
    parameters.ip_options.set(7, 0xB8);
    comm->set_network_parameters(parameters);
    krel::network::datagram_socket_options voice;
    voice.traffic_class = 7;
    ll::datagram_socket s;
    optional<address> there = loopback(AF_INET, 9);
    comm->connect_datagram(s, nullptr, &there, voice, {});
    ASSERT_FALSE(s.is_null());
    auto* impl = static_cast<p::datagram_socket*>(s.query(p::datagram_socket_id));
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(s.query(p::stream_socket_id), nullptr);
    int tos = 0, priority = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(::getsockopt(impl->handle(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 0xB8);
    len = sizeof priority;
    ASSERT_EQ(::getsockopt(impl->handle(), SOL_SOCKET, SO_PRIORITY, &priority, &len), 0);
    EXPECT_EQ(priority, 5);
}

// Records every callback of one socket.
struct counting_callback {
    std::atomic<int> calls{0};
    signal_box box;
    ll::flags_changed_callback make() {
        return ll::flags_changed_callback([this](const ll::flags_changed_parameters&) {
            ++calls;
            box.notify();
        });
    }
};

TEST(LowLatencyNotifications, PostFailAndWouldBlockEachNotifyOnce) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    ll::datagram_socket s;
    optional<address> here = loopback(AF_INET);
    comm->listen_datagram(s, &here, udp, {});
    counting_callback cb;
    EXPECT_EQ(s.set_flags_changed_callback(cb.make()), 0x04000001u); // read_would_block and read interest
    // Until the group has taken the socket, requests wait for it; then two posts give one callback.
    settle(s);
    const int before = cb.calls;
    {
        // Both requests are made on the group thread, so that it cannot serve the first before the
        // second is made.
        struct nothing {};
        ll::background_object::owner<nothing> twice(
            s, [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
                s.post_flags_changed();
                s.post_flags_changed();
                return new (storage) nothing;
            });
    }
    ASSERT_TRUE(cb.box.wait_for([&] { return cb.calls >= before + 1; }));
    settle(s);
    EXPECT_EQ(cb.calls, before + 1);
    EXPECT_EQ(s.flags() & sf::posted_flags_changed, 0u);

    // A write would-block asked for with nothing behind it is cleared again and the owner told.
    s.set_would_block(sf::write_would_block);
    ASSERT_TRUE(cb.box.wait_for([&] { return cb.calls >= before + 2; }));
    ASSERT_TRUE(cb.box.wait_for([&] { return (s.flags() & sf::write_would_block) == 0; }));

    // fail: one notification, the given errors kept; a post on the failed socket still notifies.
    krel::error_stack errors;
    errors.push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION, "test");
    s.fail(std::move(errors));
    ASSERT_TRUE(cb.box.wait_for([&] { return cb.calls >= before + 3; }));
    s.post_flags_changed();
    ASSERT_TRUE(cb.box.wait_for([&] { return cb.calls >= before + 4; }));
    settle(s);
    EXPECT_EQ(cb.calls, before + 4);
    krel::error_stack out;
    s.get_errors(out);
    ASSERT_EQ(out.size(), 1);
    EXPECT_EQ(std::string(out[0].note.data(), out[0].note.size()), "test");
}

TEST(LowLatencyNotifications, ReplacingTheCallbackWaitsForACallInProgress) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    ll::datagram_socket s;
    optional<address> here = loopback(AF_INET);
    comm->listen_datagram(s, &here, udp, {});
    // The old callback is held inside a call when the owner replaces it; once the replacement returns
    // the owner may destroy what that callback touches, so the call must be over by then.
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if (finished.load())
            return;
        inside = true;
        // Real time keeps this call in progress while the owner replaces the callback: the replacement
        // blocks until the call returns, so nothing the test thread does could end it sooner.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    }));
    s.post_flags_changed();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!inside.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    ASSERT_TRUE(inside.load());
    s.set_flags_changed_callback(ll::flags_changed_callback());
    EXPECT_TRUE(finished.load()) << "the replaced callback was still running";
}

TEST(LowLatencyGroups, NamesShareThreadsAndIdleGroupsStopAtTheNextCreation) {
    auto platform = krel::make_shared<krel::posix::network::low_latency::communicator>();
    krel::shared_ptr<ll::communicator> comm = platform;
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);

    auto thread_of = [&](ll::datagram_socket& s) {
        std::atomic<std::uint32_t> id{0};
        signal_box box;
        s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
            id = krel::thread::current_id();
            box.notify();
        }));
        s.post_flags_changed();
        EXPECT_TRUE(box.wait_count(1));
        s.set_flags_changed_callback(ll::flags_changed_callback([](const ll::flags_changed_parameters&) {}));
        return id.load();
    };

    ll::datagram_socket a, b, c;
    comm->listen_datagram(a, &here, udp, "x");
    comm->listen_datagram(b, &here, udp, "x");
    comm->listen_datagram(c, &here, udp, "y");
    const std::uint32_t ta = thread_of(a), tb = thread_of(b), tc = thread_of(c);
    EXPECT_EQ(ta, tb);
    EXPECT_NE(ta, tc);
    EXPECT_NE(ta, krel::thread::current_id());
    EXPECT_EQ(platform->group_count(), 2u);

    a = ll::datagram_socket();
    b = ll::datagram_socket();
    EXPECT_EQ(platform->group_count(), 2u); // x idles until the next creation
    ll::datagram_socket d;
    comm->listen_datagram(d, &here, udp, "x"); // naming x again keeps it
    EXPECT_EQ(platform->group_count(), 2u);
    EXPECT_EQ(thread_of(d), ta);
    d = ll::datagram_socket();
    ll::datagram_socket e;
    comm->listen_datagram(e, &here, udp, "y"); // any other creation stops x
    EXPECT_EQ(platform->group_count(), 1u);
}

// An object living on a socket thread, with a repeating timer on that thread's dispatcher.
struct ticking {
    ticking(const krel::shared_ptr<krel::message::dispatcher>& d, std::atomic<int>& ticks,
            std::uint32_t& thread)
        : source(d) {
        thread = krel::thread::current_id();
        source.post_repeating(krel::make_message([&ticks] { ++ticks; }), std::int32_t{2});
    }
    krel::message::source source; // cancels the timer on destruction, on the thread
};

TEST(LowLatencyBackgroundObjects, LiveOnTheGroupThreadAndSurviveAThrowingConstructor) {
    auto comm = ll::make_communicator();
    std::atomic<int> ticks{0};
    std::uint32_t made_on = 0;
    {
        ll::background_object::owner<ticking> owner(
            *comm, "timers", [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>& d) {
                return new (storage) ticking(d, ticks, made_on);
            });
        ASSERT_NE(owner.get(), nullptr);
        EXPECT_NE(made_on, krel::thread::current_id());
        // The group thread's timers fire on its own real waits: the ticks come without help.
        EXPECT_TRUE(krel_test::wait_until([&] { return ticks >= 5; }));
    }
    // Had the timer outlived its object, a second on the clock the group reads would make it due, and
    // the settled group would have run it.
    const int after = ticks;
    {
        krel::time::fake_clock clock;
        clock.advance_ms(1000);
        settle_group(*comm, "timers");
    }
    EXPECT_EQ(ticks.load(), after); // the timer went with the object

    ll::background_object::owner<ticking> failed(
        *comm, "timers", [](void*, const krel::shared_ptr<krel::message::dispatcher>&) -> ticking* {
            throw std::runtime_error("no");
        });
    EXPECT_EQ(failed.get(), nullptr);
}

// A group thread with sockets but no timer sleeps until something needs it: nothing wakes it while
// it idles (a wait bounded at 1 s would, once a second), and work asked of it later still comes.
TEST(LowLatencyGroups, AnIdleGroupThreadSleepsUntilItIsNeeded) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    ll::datagram_socket s;
    optional<address> here = loopback(AF_INET);
    comm->listen_datagram(s, &here, udp, "idle");
    std::uint32_t tid = 0;
    ll::background_object::owner<nothing> probe(
        *comm, "idle",
        ll::background_object::owner<nothing>::construct_fn(
            [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
                tid = krel::thread::current_id();
                return new (storage) nothing;
            }));
    ASSERT_NE(tid, 0u);
    settle_group(*comm, "idle");
    // Each return from a wait that blocked is one voluntary switch when the thread blocks again.
    const auto blocked = [tid] {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::stol(line.substr(line.find(':') + 1));
        return -1L;
    };
    const long before = blocked();
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2300));
    // The one the thread may still make going back to sleep after the settling.
    EXPECT_LE(blocked() - before, 1);

    std::atomic<int> ticks{0};
    std::uint32_t made_on = 0;
    ll::background_object::owner<ticking> owner(
        *comm, "idle", [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>& d) {
            return new (storage) ticking(d, ticks, made_on);
        });
    EXPECT_EQ(made_on, tid);
    EXPECT_TRUE(krel_test::wait_until([&] { return ticks >= 3; }));
}

TEST(LowLatencyBackgroundObjects, MadeInsideACallbackRunsInline) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);
    ll::datagram_socket s;
    comm->listen_datagram(s, &here, udp, {});
    std::atomic<int> ticks{0};
    std::uint32_t made_on = 0;
    std::atomic<std::uint32_t> callback_thread{0};
    signal_box done;
    s.set_flags_changed_callback(ll::flags_changed_callback([&](const ll::flags_changed_parameters&) {
        if (done.count() > 0)
            return;
        callback_thread = krel::thread::current_id();
        ll::background_object::owner<ticking> inline_owner(
            s, [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>& d) {
                return new (storage) ticking(d, ticks, made_on);
            });
        EXPECT_NE(inline_owner.get(), nullptr);
        done.notify();
    }));
    s.post_flags_changed();
    ASSERT_TRUE(done.wait_count(1));
    EXPECT_EQ(made_on, callback_thread.load());
}

// The last holder of a group lets go on the group's own thread: the thread ends by itself instead
// of waiting for itself.
TEST(LowLatencyGroups, LastSocketDestroyedInItsOwnCallback) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);
    signal_box done;
    auto socket = std::make_unique<ll::datagram_socket>();
    comm->listen_datagram(*socket, &here, udp, "self");
    comm = krel::shared_ptr<ll::communicator>(); // the socket holds the group alone now
    ll::datagram_socket* raw = socket.get();
    std::unique_ptr<ll::datagram_socket>* owner = &socket;
    std::mutex owner_lock;
    raw->set_flags_changed_callback(
        ll::flags_changed_callback([&, owner](const ll::flags_changed_parameters&) {
            std::unique_ptr<ll::datagram_socket> doomed;
            {
                std::lock_guard g(owner_lock);
                doomed = std::move(*owner);
            }
            doomed.reset();
            done.notify();
        }));
    raw->post_flags_changed();
    ASSERT_TRUE(done.wait_count(1));
    std::lock_guard g(owner_lock);
    EXPECT_EQ(socket, nullptr);
}

// A plain UDP socket of the test's own that sends to one port.
struct plain_sender {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    explicit plain_sender(std::uint16_t port) {
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
    }
    ~plain_sender() { ::close(fd); }
    void send(std::uint32_t value) {
        ::sendto(fd, &value, sizeof value, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

// An owner on a thread of its own reads until would-block and then waits for the group's word. The
// group may report an arrival while that owner is still between its empty read and the notice of
// its interest: the datagram must not be lost to the owner's wait.
TEST(LowLatencyReadiness, AnOwnerOnAnotherThreadIsToldOfEveryArrivalAfterItsWouldBlock) {
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);
    counting_callback notices; // outlives the socket, whose callback touches it
    ll::datagram_socket s;
    comm->listen_datagram(s, &here, udp, "owner elsewhere");
    s.set_flags_changed_callback(notices.make());
    plain_sender peer(local_port(s));

    constexpr std::uint32_t total = 3000;
    std::atomic<std::uint32_t> received{0};
    std::atomic<bool> reader_gone{false};
    std::thread sender([&] {
        // Small bursts, each sent once the last one was read, so that the receive buffer never
        // drops one and arrivals keep meeting the reader at every point of its cycle.
        for (std::uint32_t next = 0; next < total && !reader_gone.load();) {
            const std::uint32_t burst = 1 + next % 3;
            for (std::uint32_t i = 0; i < burst && next < total; ++i)
                peer.send(next++);
            while (received.load() < next && !reader_gone.load())
                std::this_thread::yield();
        }
    });
    std::vector<std::uint8_t> buffer(64);
    std::uint32_t expected = 0;
    bool stalled = false;
    while (expected < total && !stalled) {
        const int seen = notices.calls.load();
        const ll::datagram_read_result r = s.read(view(buffer), nullptr);
        if (r.status == ll::datagram_read_status::no_error) {
            std::uint32_t value = 0;
            std::memcpy(&value, buffer.data(), sizeof value);
            EXPECT_EQ(value, expected);
            if (value != expected)
                break;
            received = ++expected;
            continue;
        }
        EXPECT_EQ(r.status, ll::datagram_read_status::would_block);
        if (r.status != ll::datagram_read_status::would_block)
            break;
        stalled = !notices.box.wait_for([&] { return notices.calls.load() > seen; }, 10'000);
    }
    reader_gone = true;
    sender.join();
    EXPECT_FALSE(stalled) << "no notice after would-block with datagram " << expected << " waiting";
    EXPECT_EQ(expected, total);
}

// Read on the group thread itself, outside the socket's own notice (from a timer or another
// socket's callback): the next datagram is reported whether or not an arrival that nobody waited
// for came in before the read.
TEST(LowLatencyReadiness, ReadingToWouldBlockOnTheGroupThreadArmsTheNextNotice) {
    struct step_case {
        const char* name;
        int unread_before_drain; // datagrams that arrive after the first notice, before the drain
    };
    const step_case cases[] = {{"drain right after the notice", 0},
                               {"arrivals nobody waited for come first", 3}};
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        counting_callback notices; // the owner is told but reads nothing there
        ll::datagram_socket s;
        comm->listen_datagram(s, &here, udp, "on thread");
        s.set_flags_changed_callback(notices.make());
        plain_sender peer(local_port(s));
        peer.send(0);
        ASSERT_TRUE(notices.box.wait_count(1));
        for (int i = 0; i < c.unread_before_drain; ++i)
            peer.send(static_cast<std::uint32_t>(i + 1));
        // Without interest these arrivals notify nobody; let them reach the group before the drain.
        settle(s);
        EXPECT_EQ(notices.calls.load(), 1);

        // On the group thread (a background object's construction runs there): read to would-block.
        int drained = 0;
        bool would_block = false;
        {
            struct nothing {};
            ll::background_object::owner<nothing> reader(
                s, [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>&) {
                    std::vector<std::uint8_t> buffer(64);
                    for (;;) {
                        const ll::datagram_read_result r = s.read(view(buffer), nullptr);
                        if (r.status != ll::datagram_read_status::no_error) {
                            would_block = r.status == ll::datagram_read_status::would_block;
                            break;
                        }
                        ++drained;
                    }
                    return new (storage) nothing;
                });
        }
        EXPECT_TRUE(would_block);
        EXPECT_EQ(drained, 1 + c.unread_before_drain);
        const int before = notices.calls.load();
        peer.send(99);
        EXPECT_TRUE(notices.box.wait_count(before + 1))
            << "the datagram after the drain was never reported";
    }
}

// Hundreds of sockets and timers on one group thread, under the sanitizers: every datagram is
// echoed, every timer keeps beating, and tearing everything down with work still pending is clean.
TEST(LowLatencyLoad, HundredsOfSocketsWithTimersOnOneThread) {
    constexpr int pairs = 150;
    auto comm = ll::make_communicator();
    krel::network::datagram_socket_options udp;
    optional<address> here = loopback(AF_INET);

    std::vector<ll::datagram_socket> servers(pairs), clients(pairs);
    std::atomic<int> answered{0};
    signal_box box;
    for (int i = 0; i < pairs; ++i) {
        comm->listen_datagram(servers[i], &here, udp, "load");
        ll::datagram_socket* server = &servers[i];
        server->set_flags_changed_callback(
            ll::flags_changed_callback([server](const ll::flags_changed_parameters&) {
                std::uint8_t buffer[64];
                for (;;) {
                    optional<address> from;
                    const auto r = server->read(krel::array_ref<std::uint8_t>(buffer, 64), &from);
                    if (r.status != ll::datagram_read_status::no_error)
                        break;
                    server->write(
                        krel::array_const_ref<std::uint8_t>(buffer, static_cast<std::int32_t>(r.count)),
                        &from);
                }
            }));
        optional<address> there = loopback(AF_INET, local_port(servers[i]));
        comm->connect_datagram(clients[i], nullptr, &there, udp, "load");
        ll::datagram_socket* client = &clients[i];
        client->set_flags_changed_callback(
            ll::flags_changed_callback([client, &answered, &box](const ll::flags_changed_parameters&) {
                std::uint8_t buffer[64];
                while (client->read(krel::array_ref<std::uint8_t>(buffer, 64), nullptr).status ==
                       ll::datagram_read_status::no_error) {
                    ++answered;
                    box.notify();
                }
            }));
    }
    std::atomic<int> ticks{0};
    std::vector<std::unique_ptr<ll::background_object::owner<ticking>>> timers;
    std::uint32_t made_on = 0;
    for (int i = 0; i < 100; ++i)
        timers.push_back(std::make_unique<ll::background_object::owner<ticking>>(
            *comm, "load", [&](void* storage, const krel::shared_ptr<krel::message::dispatcher>& d) {
                return new (storage) ticking(d, ticks, made_on);
            }));

    const std::uint8_t ping[4] = {'p', 'i', 'n', 'g'};
    for (int round = 0; round < 3; ++round)
        for (auto& c : clients)
            ASSERT_EQ(c.write(krel::array_const_ref<std::uint8_t>(ping, 4)).status,
                      ll::datagram_write_status::no_error);
    ASSERT_TRUE(box.wait_for([&] { return answered.load() >= 3 * pairs; }, 20000));
    EXPECT_TRUE(krel_test::wait_until([&] { return ticks >= 1000; }));
    for (auto& s : servers)
        EXPECT_EQ(s.flags() & sf::error, 0u);

    // Shut down with work pending: datagrams in flight, notifications and timers queued.
    for (auto& c : clients)
        c.write(krel::array_const_ref<std::uint8_t>(ping, 4));
    for (int i = 0; i < pairs; i += 2)
        servers[i].post_flags_changed();
    timers.clear();
    servers.clear();
    clients.clear();
    comm = krel::shared_ptr<ll::communicator>();
}

} // namespace
