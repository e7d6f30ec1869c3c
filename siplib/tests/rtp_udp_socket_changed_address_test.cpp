// The RTP socket's NAT type test against an independent STUN peer: a small Python server on 127.0.0.1
// (tests/data/stun_changed_address_peer.py) that pretends a NAT, answers on two ports and names the
// second as its RFC 3489 CHANGED-ADDRESS. Behind its "cone" NAT the socket offers a server-reflexive
// candidate; behind its "symmetric" NAT it offers none and keeps no binding alive.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../krel/tests/child_process_test_support.h"
#include "../../krel/tests/wait_test_support.h"
#include "Rtp_UdpSocket.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "rtp_udp_socket_test_support.h"

namespace {

namespace ll = krel::network::low_latency;
namespace stun = krel::network::stun;
using krel::network::address;
using Rtp::Private::NatTraversalMode;
using Rtp::Private::SocketKind;
using Rtp::Private::StunTurnServer;
using Rtp::Private::UdpSocket;
using namespace Rtp::test;

std::string peerScript() { return std::string(SIPLIB_TEST_DATA_DIR) + "/stun_changed_address_peer.py"; }

TEST(UdpSocketChangedAddress, ConeAndSymmetricNatsAgainstAnIndependentPeer) {
    struct Case {
        const char* mode;
        bool symmetric;
    } cases[] = {{"cone", false}, {"symmetric", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::uint16_t port = closedPort(false);
        std::uint16_t alt = closedPort(false);
        while (alt == port)
            alt = closedPort(false);
        krel_test::child_process peer(
            {"/usr/bin/python3", peerScript(), std::to_string(port), std::to_string(alt), c.mode});
        ASSERT_TRUE(answersStunBinding(port));

        krel::message_pump pump;
        auto communicator = ll::make_communicator();
        FakeEnvironment environment;
        RecordingSink sink;
        std::int32_t error = -1;
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = loopback4();
        lo.kind = krel::network::interface_kind::loopback;
        const address pair[2] = {address(), address()};
        UdpSocket socket(&environment, *communicator, SocketKind::AudioRtp, pair,
                         krel::array_const_ref<krel::network::network_interface>(&lo, 1), 0, &sink, &error, "nat ");
        ASSERT_EQ(socket.state(), UdpSocket::State::Ready);
        auto config = std::make_unique<StunTurnServer>();
        config->address = loopback4(port);
        socket.resetAndGatherCandidates(NatTraversalMode::Stun, std::move(config), {});
        for (int i = 0; i < 200 && !socket.gatheringFinished(); ++i) {
            socket.tick(1);
            krel_test::wait_until([&] { return socket.queuedRecords() > 0; }, std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(socket.gatheringFinished());
        const UdpSocket::RowAddresses row = socket.rowAddresses(0);
        EXPECT_EQ(row.changed, loopback4(alt));
        EXPECT_EQ(row.mapped[0].ipv4, 0xCB007107u);
        EXPECT_EQ(row.mapped[0].port, static_cast<std::uint16_t>(row.local.port + 1000));
        EXPECT_EQ(row.mapped[1].port, static_cast<std::uint16_t>(row.local.port + (c.symmetric ? 1500 : 1000)));
        krel::ice::candidate_list candidates;
        socket.collectCandidates(candidates);
        ASSERT_EQ(candidates.size(), c.symmetric ? 1 : 2);
        if (!c.symmetric) {
            EXPECT_EQ(candidates[1]->type, krel::ice::candidate_type::server_reflexive);
            EXPECT_EQ(candidates[1]->address, row.mapped[0]);
            EXPECT_EQ(candidates[1]->related_address, row.local);
        }
        UdpSocket::SelectedPath path;
        socket.start(row.local, loopback4(9));
        socket.describeSelectedPath(path);
        EXPECT_TRUE(path.natDetected);
        EXPECT_EQ(path.symmetricNatDetected, c.symmetric);
    }
}

} // namespace
