// The low-latency RTP socket backend on real loopback sockets: round trips on 127.0.0.1 and ::1, the
// group thread of each kind, the traffic class on the socket, oversized datagrams, ICMP reports,
// sudden-loss detection and recovery on a fake clock, and closing while datagrams arrive.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "Rtp_UdpSocket_LowLatencyBackend.h"
#include "../../krel/tests/wait_test_support.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_time.h"
#include "rtp_udp_socket_test_support.h"

namespace {

namespace ll = krel::network::low_latency;
using Rtp::Bridge::IUdpSocket;
using Rtp::Bridge::OutgoingUdpDataSinkWriteResult;
using Rtp::Private::SocketKind;
using Rtp::Private::UdpSocketLowLatencyBackend;
using namespace Rtp::test;

krel::network::network_interface iface(const char* name, const krel::network::address& a,
                                       krel::network::interface_kind kind = krel::network::interface_kind::loopback) {
    krel::network::network_interface i;
    i.name = name;
    i.address = a;
    i.kind = kind;
    return i;
}

class BackendTest : public ::testing::Test {
protected:
    BackendTest() : communicator(ll::make_communicator()) {
        krel::network::network_parameters parameters;
        // The kinds' traffic classes mapped to distinct TOS bytes (DSCP EF, AF41, CS3, AF31, CS1).
        parameters.ip_options.set(8, 0xB8);
        parameters.ip_options.set(9, 0x88);
        parameters.ip_options.set(5, 0x60);
        parameters.ip_options.set(6, 0x68);
        parameters.ip_options.set(10, 0x20);
        communicator->set_network_parameters(parameters);
    }

    std::unique_ptr<UdpSocketLowLatencyBackend> make(SocketKind kind,
                                                     std::vector<krel::network::network_interface> list,
                                                     std::uint16_t port = 0) {
        error = -1;
        return std::make_unique<UdpSocketLowLatencyBackend>(
            &environment, *communicator, kind,
            krel::array_const_ref<krel::network::network_interface>(list.data(), static_cast<std::int32_t>(list.size())),
            port, &sink, &error, "test ");
    }

    std::unique_ptr<UdpSocketLowLatencyBackend> started(SocketKind kind, std::vector<krel::network::network_interface> list) {
        auto b = make(kind, std::move(list));
        EXPECT_EQ(error, 0);
        b->udpSocketStart();
        EXPECT_EQ(b->udpSocketGetState(), IUdpSocket::State::Started);
        return b;
    }

    krel::network::address localOf(UdpSocketLowLatencyBackend& b, std::size_t index) {
        krel::array<Rtp::Bridge::LocalInterface> list;
        b.udpSocketGetLocalInterfaces(list);
        return index < static_cast<std::size_t>(list.size()) ? list[static_cast<std::int32_t>(index)].localAddress
                                                              : krel::network::address();
    }

    bool waitForDeliveries(std::size_t n) {
        return krel_test::wait_until([&] { return sink.count() >= n; });
    }

    krel::message_pump pump;
    krel::shared_ptr<ll::communicator> communicator;
    FakeEnvironment environment;
    RecordingSink sink;
    std::int32_t error = -1;
};

TEST_F(BackendTest, RoundTripsOnBothLoopbacksOnTheKindsThread) {
    struct Case {
        SocketKind kind;
        const char* thread;
    } cases[] = {{SocketKind::AudioRtp, "Rtp-Audio"}, {SocketKind::AudioRtcp, "Rtp-Audio"},
                 {SocketKind::VideoRtp, "Rtp-Video"}, {SocketKind::Other, "Rtp-Other"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Rtp::Private::socketKindName(c.kind).data());
        sink.got.clear();
        auto b = started(c.kind, {iface("lo", loopback4()), iface("lo6", loopback6())});
        const krel::network::address v4 = localOf(*b, 0);
        const krel::network::address v6 = localOf(*b, 1);
        ASSERT_NE(v4.port, 0);
        EXPECT_EQ(v4.port, v6.port) << "all sockets of a backend share one port";

        UdpPeer peer4(false), peer6(true);
        ASSERT_TRUE(peer4.sendTo(v4, bytes(40, 1)));
        ASSERT_TRUE(peer6.sendTo(v6, bytes(60, 2)));
        ASSERT_TRUE(waitForDeliveries(2));
        for (const Delivered& d : sink.snapshot()) {
            ASSERT_TRUE(d.hasRemote);
            EXPECT_EQ(d.thread, c.thread);
            if (d.local == v4) {
                EXPECT_EQ(d.remote, peer4.address());
                EXPECT_EQ(d.data, bytes(40, 1));
            } else {
                EXPECT_EQ(d.local, v6);
                EXPECT_EQ(d.remote, peer6.address());
                EXPECT_EQ(d.data, bytes(60, 2));
            }
        }

        const std::vector<std::uint8_t> out = bytes(172, 9);
        EXPECT_EQ(b->outgoingUdpDataSinkWrite(v4, peer4.address(), out.data(), 172).code,
                  OutgoingUdpDataSinkWriteResult::Written);
        EXPECT_EQ(b->outgoingUdpDataSinkWrite(v6, peer6.address(), out.data(), 172).code,
                  OutgoingUdpDataSinkWriteResult::Written);
        std::vector<std::uint8_t> got;
        std::uint16_t from = 0;
        ASSERT_TRUE(peer4.receive(got, &from));
        EXPECT_EQ(got, out);
        EXPECT_EQ(from, v4.port);
        ASSERT_TRUE(peer6.receive(got, &from));
        EXPECT_EQ(got, out);
        EXPECT_EQ(from, v6.port);
        EXPECT_EQ(b->statistics().sent, 2u);
    }
}

TEST_F(BackendTest, BindingOutcomeGivesStateAndErrorFlag) {
    krel::network::address foreign;
    foreign.ipv4 = 0xC0000201; // 192.0.2.1 (TEST-NET-1): not an address of this host
    {
        auto b = make(SocketKind::AudioRtp, {iface("x", foreign)});
        EXPECT_EQ(error, 1);
        EXPECT_EQ(b->udpSocketGetState(), IUdpSocket::State::Error);
    }
    {
        auto b = make(SocketKind::AudioRtp, {iface("x", foreign), iface("lo", loopback4()), iface("y", foreign)});
        EXPECT_EQ(error, 0);
        EXPECT_EQ(b->udpSocketGetState(), IUdpSocket::State::Ready);
        krel::array<Rtp::Bridge::LocalInterface> list;
        b->udpSocketGetLocalInterfaces(list);
        ASSERT_EQ(list.size(), 1);
        EXPECT_EQ(list[0].localAddress.ipv4, 0x7F000001u);
        EXPECT_EQ(list[0].isCellular, 0);
        b->udpSocketStart();
        b->udpSocketStart(); // a second start changes nothing
        EXPECT_EQ(b->udpSocketGetState(), IUdpSocket::State::Started);
    }
    {
        // A port someone else holds is told apart (2), so that the owner can try another; with a
        // foreign address beside it the port is still the reason worth retrying for.
        UdpPeer squatter(false);
        auto taken = make(SocketKind::AudioRtp, {iface("lo", loopback4())}, squatter.port());
        EXPECT_EQ(error, 2);
        EXPECT_EQ(taken->udpSocketGetState(), IUdpSocket::State::Error);
        auto both = make(SocketKind::AudioRtp, {iface("x", foreign), iface("lo", loopback4())}, squatter.port());
        EXPECT_EQ(error, 2);
    }
}

TEST_F(BackendTest, WritesFailBeforeStartAndFromAnUnknownLocalAddress) {
    auto b = make(SocketKind::AudioRtp, {iface("lo", loopback4())});
    const krel::network::address local = localOf(*b, 0);
    UdpPeer peer(false);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 4).code, OutgoingUdpDataSinkWriteResult::Failed);
    b->udpSocketStart();
    krel::network::address other = local;
    other.ipv4 = 0x7F000002; // right port, another address
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(other, peer.address(), data, 4).code, OutgoingUdpDataSinkWriteResult::Failed);
    krel::network::address otherPort = local;
    otherPort.port = static_cast<std::uint16_t>(local.port + 1);
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(otherPort, peer.address(), data, 4).code,
              OutgoingUdpDataSinkWriteResult::Failed);
    EXPECT_EQ(b->statistics().sent, 0u) << "a write that reaches no entry is not counted";
}

TEST_F(BackendTest, TrafficClassOfTheKindIsOnTheSocket) {
    struct Case {
        SocketKind kind;
        int tos;
    } cases[] = {{SocketKind::AudioRtp, 0xB8}, {SocketKind::VideoRtp, 0x88}, {SocketKind::AudioRtcp, 0x60},
                 {SocketKind::VideoRtcp, 0x68}, {SocketKind::Other, 0x20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Rtp::Private::socketKindName(c.kind).data());
        auto b = make(c.kind, {iface("lo", loopback4()), iface("lo6", loopback6())});
        ASSERT_EQ(error, 0);
        const int fd4 = findBoundSocket(localOf(*b, 0));
        const int fd6 = findBoundSocket(localOf(*b, 1));
        ASSERT_GE(fd4, 0);
        ASSERT_GE(fd6, 0);
        int value = -1;
        socklen_t len = sizeof value;
        ASSERT_EQ(::getsockopt(fd4, IPPROTO_IP, IP_TOS, &value, &len), 0);
        EXPECT_EQ(value, c.tos);
        value = -1;
        len = sizeof value;
        ASSERT_EQ(::getsockopt(fd6, IPPROTO_IPV6, IPV6_TCLASS, &value, &len), 0);
        EXPECT_EQ(value, c.tos);
    }
}

TEST_F(BackendTest, OversizedDatagramIsDroppedAndCountedNeverCut) {
    auto b = started(SocketKind::AudioRtp, {iface("lo", loopback4())});
    const krel::network::address local = localOf(*b, 0);
    UdpPeer peer(false);
    ASSERT_TRUE(peer.sendTo(local, bytes(3000, 7)));
    ASSERT_TRUE(peer.sendTo(local, bytes(UdpSocketLowLatencyBackend::ReadBufferSize + 1, 8)));
    ASSERT_TRUE(peer.sendTo(local, bytes(UdpSocketLowLatencyBackend::ReadBufferSize, 9)));
    ASSERT_TRUE(peer.sendTo(local, bytes(12, 10)));
    ASSERT_TRUE(waitForDeliveries(2));
    ASSERT_TRUE(krel_test::wait_until([&] { return b->statistics().oversizeDropped == 2; }));
    const auto got = sink.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, bytes(UdpSocketLowLatencyBackend::ReadBufferSize, 9));
    EXPECT_EQ(got[1].data, bytes(12, 10));
    EXPECT_TRUE(b->entryHasSocket(0)) << "an oversized datagram is no socket failure";
    EXPECT_EQ(b->statistics().socketsDropped, 0u);
}

TEST_F(BackendTest, PortUnreachableIsReportedAndTheSocketStays) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        sink.got.clear();
        auto b = started(SocketKind::AudioRtp, {iface("lo", v6 ? loopback6() : loopback4())});
        const krel::network::address local = localOf(*b, 0);
        const krel::network::address closed = v6 ? loopback6(closedPort(true)) : loopback4(closedPort(false));
        const std::uint8_t data[20] = {0x80};
        EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, closed, data, 20).code, OutgoingUdpDataSinkWriteResult::Written);
        ASSERT_TRUE(krel_test::wait_until([&] { return b->statistics().icmpReports >= 1; }));
        EXPECT_TRUE(b->entryHasSocket(0));
        EXPECT_EQ(b->statistics().socketsDropped, 0u);

        // The next write and read still work on the same socket.
        UdpPeer peer(v6);
        EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code,
                  OutgoingUdpDataSinkWriteResult::Written);
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(peer.receive(got));
        ASSERT_TRUE(peer.sendTo(local, bytes(30, 3)));
        ASSERT_TRUE(waitForDeliveries(1));
    }
}

// Loss detection and recovery run on krel's clock: a fake one here, advanced by the test.
class BackendClockTest : public BackendTest {
protected:
    krel::time::fake_clock clock;

    void receiveOne(UdpSocketLowLatencyBackend&, const krel::network::address& local, UdpPeer& peer) {
        const std::size_t before = sink.count();
        ASSERT_TRUE(peer.sendTo(local, bytes(20, 1)));
        ASSERT_TRUE(waitForDeliveries(before + 1));
    }
};

TEST_F(BackendClockTest, SuddenLossIsReportedOnceAndTheSocketReplaced) {
    auto b = started(SocketKind::AudioRtp, {iface("lo", loopback4())});
    const krel::network::address local = localOf(*b, 0);
    UdpPeer peer(false);
    const std::uint8_t data[20] = {0x80};
    receiveOne(*b, local, peer);
    EXPECT_EQ(b->detection(), UdpSocketLowLatencyBackend::Detection::Receiving);
    clock.advance_ms(22'500);
    receiveOne(*b, local, peer);
    clock.advance_ms(1'999);
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code, OutgoingUdpDataSinkWriteResult::Written)
        << "under 2 s of silence is no loss";
    clock.advance_ms(1);
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code, OutgoingUdpDataSinkWriteResult::Failed);
    EXPECT_EQ(environment.busNodes(), std::vector<std::string>{"DetectedSuddenIncomingPacketLoss"});
    EXPECT_FALSE(b->entryHasSocket(0));
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code, OutgoingUdpDataSinkWriteResult::Failed)
        << "no socket while recovering";

    // The recovery comes 300 ms later on the owner's loop.
    pump.run_until_idle();
    clock.advance_ms(299);
    pump.run_until_idle();
    EXPECT_FALSE(b->entryHasSocket(0));
    clock.advance_ms(1);
    ASSERT_TRUE(pump.run_until([&] { return b->entryHasSocket(0); }, 10'000));
    EXPECT_EQ(b->statistics().recoveries, 1u);

    // Reported stays: no second report, and enabling again changes nothing until disabled first.
    clock.advance_ms(60'000);
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code, OutgoingUdpDataSinkWriteResult::Written);
    b->udpSocketSetSuddenLossDetection(true);
    EXPECT_EQ(b->detection(), UdpSocketLowLatencyBackend::Detection::Reported);
    b->udpSocketSetSuddenLossDetection(false);
    b->udpSocketSetSuddenLossDetection(true);
    EXPECT_EQ(b->detection(), UdpSocketLowLatencyBackend::Detection::Armed);
    EXPECT_EQ(environment.busNodes().size(), 1u);

    // The recovered socket receives.
    receiveOne(*b, local, peer);
}

TEST_F(BackendClockTest, RtcpSocketsNeverReportLoss) {
    auto b = started(SocketKind::AudioRtcp, {iface("lo", loopback4())});
    const krel::network::address local = localOf(*b, 0);
    UdpPeer peer(false);
    const std::uint8_t data[20] = {0x80};
    receiveOne(*b, local, peer);
    clock.advance_ms(30'000);
    EXPECT_EQ(b->outgoingUdpDataSinkWrite(local, peer.address(), data, 20).code, OutgoingUdpDataSinkWriteResult::Written);
    EXPECT_TRUE(environment.busNodes().empty());
    EXPECT_TRUE(b->entryHasSocket(0));
}

TEST_F(BackendTest, ClosingWhileDatagramsArriveNeverDeliversAfterward) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        sink.closed = false;
        auto b = started(SocketKind::AudioRtp, {iface("lo", loopback4()), iface("lo6", loopback6())});
        const krel::network::address v4 = localOf(*b, 0);
        const krel::network::address v6 = localOf(*b, 1);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::thread sender([&] {
            UdpPeer p4(false), p6(true);
            const auto data = bytes(160, 0);
            while (!stop.load()) {
                p4.sendTo(v4, data);
                p6.sendTo(v6, data);
                sent += 2;
            }
        });
        const std::size_t before = sink.count();
        ASSERT_TRUE(waitForDeliveries(before + 20));
        b.reset();
        sink.closed = true;
        // Datagrams keep arriving at the closed ports for a while; none may reach the sink.
        const std::uint64_t atClose = sent.load();
        EXPECT_TRUE(krel_test::wait_until([&] { return sent.load() >= atClose + 200; }));
        stop = true;
        sender.join();
        EXPECT_EQ(sink.lateDeliveries.load(), 0);
    }
}

} // namespace
