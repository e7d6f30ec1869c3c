// Media through a TURN relay between two network paths, with coturn's turnserver started by the test
// on 127.0.0.1 (long-term credentials) and stopped by its PID. Alice's sockets allocate relayed
// addresses while the path gathers; a connectivity check from her relayed candidate reaches Bob
// through the relay (CreatePermission and Send indication) and his answer comes back through the
// paths' ICE relays; the paths then move to the selected pair and SDES-protected RTP and RTCP flow
// both ways through the relay, Alice's side in ChannelData, each payload arriving byte for byte; the
// path's NAT-traversal status says the media is relayed once it is.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "krel_message_pump.h"
#include "rtp_coturn_test_support.h"
#include "rtp_network_socket_test_support.h"

namespace {

using namespace Rtp::test;
namespace ll = krel::network::low_latency;
namespace stun = krel::network::stun;
using Rtp::Private::IcePacket;
using Rtp::Private::IcePacketPtr;
using State = Network::State;
using krel::network::address;

constexpr std::uint8_t kWarmUp = 0xEE;

Bytes payloadOf(int side, int i) {
    Bytes p(40 + static_cast<std::size_t>(i % 7));
    for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = static_cast<std::uint8_t>(side * 37 + i * 11 + k);
    p[0] = static_cast<std::uint8_t>(side); // never the warm-up mark
    return p;
}

void write(SocketPathEnd& end, const Bytes& payload, std::uint32_t timestamp) {
    end.network->payloadSink().payloadSinkWrite(false, timestamp, payload.data(),
                                                static_cast<std::int32_t>(payload.size()));
}

// The packets that are not warm-up packets.
std::vector<DeliveredPacket> measured(SocketPathEnd& end) {
    std::vector<DeliveredPacket> out;
    for (auto& p : end.sink.snapshot())
        if (!p.payload.empty() && p.payload[0] != kWarmUp)
            out.push_back(std::move(p));
    return out;
}

krel::shared_ptr<Rtp::Settings> relayedSettings(const Coturn& server) {
    auto s = socketPathSettings(freePortBlock(6));
    s->NatTraversal_.Mode_ = Rtp::Settings::NatTraversal::Mode::TurnAlways;
    Rtp::Settings::NatTraversal::TurnServer turn;
    turn.Address = loopback4(server.port());
    turn.UserName = coturn::kUser;
    turn.Password = coturn::kPassword;
    turn.UserAgent = "softphone-test";
    s->NatTraversal_.TurnServers.push_back(std::move(turn));
    return s;
}

TEST(RtpNetworkCoturn, MediaThroughTheRelayAfterACheckFromTheRelayedCandidate) {
    if (::access(coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    const struct {
        int profile;
        bool mux;
    } cases[] = {{1, false}, {7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("profile " + std::to_string(c.profile) + (c.mux ? ", rtcp-mux" : ", separate RTCP"));
        Coturn server;
        ASSERT_TRUE(server.ready()) << server.log();
        krel::message_pump pump;
        const auto communicator = ll::make_communicator();
        SocketPathEnd alice("Alice", 0xA11CE001u, relayedSettings(server), *communicator);
        SocketPathEnd bob("Bob", 0xB0B00002u, socketPathSettings(freePortBlock(6)), *communicator);

        // Alice's path is Ready only once both her sockets hold an allocation.
        ASSERT_TRUE(pump.run_until(
            [&] { return alice.network->state() == State::Ready && bob.network->state() == State::Ready; }, 20'000))
            << Network::stateName(alice.network->state()) << "\n"
            << server.log();
        const address relayedRtp = alice.factory.data->socket().rowAddresses(0).relayed;
        const address relayedRtcp = alice.factory.control->socket().rowAddresses(0).relayed;
        ASSERT_EQ(relayedRtp.ipv4, 0x7F000001u) << server.log();
        ASSERT_NE(relayedRtp.port, 0);
        ASSERT_NE(relayedRtcp.port, 0);
        ASSERT_NE(relayedRtcp.port, relayedRtp.port);

        // The offer and answer start both paths on the host candidates, under SDES keys.
        const auto parameters = [&](const address& localRtp, const address& localRtcp, const address& remoteRtp,
                                    const address& remoteRtcp, bool forAlice, bool keys) {
            Network::StartParameters p;
            p.localRtp = localRtp;
            p.localRtcp = c.mux ? localRtp : localRtcp;
            p.remoteRtp = remoteRtp;
            p.remoteRtcp = c.mux ? remoteRtp : remoteRtcp;
            p.rtcpMultiplexed = c.mux;
            if (keys)
                p.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(c.profile, forAlice));
            return p;
        };
        alice.network->start(parameters(alice.rtp(), alice.rtcp(), bob.rtp(), bob.rtcp(), true, true));
        bob.network->start(parameters(bob.rtp(), bob.rtcp(), alice.rtp(), alice.rtcp(), false, true));
        ASSERT_EQ(alice.network->state(), State::Started);
        ASSERT_EQ(bob.network->state(), State::Started);

        // The check from the relayed candidate to Bob's host candidate, through both ICE relays.
        std::deque<IcePacketPtr> atAlice, atBob;
        alice.network->ice().setPacketsCallback(krel::callback<void()>([&] { alice.network->ice().readPackets(atAlice); }));
        bob.network->ice().setPacketsCallback(krel::callback<void()>([&] { bob.network->ice().readPackets(atBob); }));
        auto check = std::make_unique<IcePacket>();
        check->component = 1;
        check->localAddress = relayedRtp;
        check->remoteAddress = bob.rtp();
        check->message.message_class = stun::message_class::request;
        stun::new_transaction_id(check->message);
        stun::encode(check->message, check->bytes, true);
        const stun::message sent = check->message;
        alice.network->ice().writePacket(std::move(check));
        ASSERT_TRUE(pump.run_until([&] { return !atBob.empty(); }, 10'000)) << server.log();
        const IcePacket& request = *atBob.front();
        ASSERT_EQ(request.message.message_class, stun::message_class::request);
        ASSERT_TRUE(std::equal(sent.transaction_id, sent.transaction_id + 12, request.message.transaction_id));
        EXPECT_EQ(request.remoteAddress, relayedRtp) << "Bob sees the relay's address";
        EXPECT_EQ(request.localAddress, bob.rtp());
        auto answer = std::make_unique<IcePacket>();
        answer->component = 1;
        answer->localAddress = request.localAddress;
        answer->remoteAddress = request.remoteAddress;
        answer->message = request.message;
        answer->message.message_class = stun::message_class::success_response;
        answer->message.attributes.clear();
        stun::encode(answer->message, answer->bytes, true);
        bob.network->ice().writePacket(std::move(answer));
        ASSERT_TRUE(pump.run_until([&] { return !atAlice.empty(); }, 10'000)) << server.log();
        ASSERT_EQ(atAlice.front()->message.message_class, stun::message_class::success_response);
        EXPECT_FALSE(atAlice.front()->failed);
        EXPECT_EQ(atAlice.front()->localAddress, relayedRtp) << "the answer arrived on the relayed candidate";
        EXPECT_EQ(atAlice.front()->remoteAddress, bob.rtp());

        Rtp::Private::UdpSocket::SelectedPath path;
        alice.network->collectNatTraversalStatus(path);
        EXPECT_FALSE(path.relayed) << "still on the host pair";
        EXPECT_EQ(path.localInterface.localAddress, alice.rtp());

        // The selected pair: Alice's relayed candidates towards Bob's host candidates.
        alice.network->startOrUpdate(parameters(relayedRtp, relayedRtcp, bob.rtp(), bob.rtcp(), true, false));
        alice.network->collectNatTraversalStatus(path);
        EXPECT_TRUE(path.relayed);
        EXPECT_EQ(path.serverAddress, loopback4(server.port()));
        EXPECT_EQ(path.localInterface.localAddress, alice.rtp()) << "the interface the relay is reached from";
        EXPECT_FALSE(path.natDetected);
        bob.network->startOrUpdate(parameters(bob.rtp(), bob.rtcp(), relayedRtp, relayedRtcp, false, false));
        EXPECT_NE(alice.factory.data->socket().selectedChannel(), 0) << "Alice's media goes in ChannelData";
        EXPECT_EQ(alice.factory.data->socket().selectedDestination(), loopback4(server.port()));
        if (!c.mux) {
            EXPECT_NE(alice.factory.control->socket().selectedChannel(), 0);
        }

        // Warm-up packets until the channels are bound and media arrives on both sides, RTCP included.
        std::uint32_t timestamp = 0;
        const Bytes warmUp(20, kWarmUp);
        const bool flowing = pump.run_until(
            [&] {
                timestamp += 160;
                write(alice, warmUp, timestamp);
                write(bob, warmUp, timestamp);
                NetworkTestPeer::ctrlWrite(*alice.network, Rtp::Private::NetworkRtcp::Request::Periodic);
                NetworkTestPeer::ctrlWrite(*bob.network, Rtp::Private::NetworkRtcp::Request::Periodic);
                return alice.sink.count() > 0 && bob.sink.count() > 0 && alice.network->counters().rtcpRead > 0 &&
                       bob.network->counters().rtcpRead > 0;
            },
            20'000);
        ASSERT_TRUE(flowing) << alice.sink.count() << " " << bob.sink.count() << "\n" << server.log();

        constexpr int count = 40;
        const std::uint32_t aliceFirst = NetworkTestPeer::shared(*alice.network).sequenceCounter;
        const std::uint32_t bobFirst = NetworkTestPeer::shared(*bob.network).sequenceCounter;
        for (int i = 0; i < count; ++i) {
            timestamp += 160;
            write(alice, payloadOf(1, i), timestamp);
            write(bob, payloadOf(2, i), timestamp);
        }
        ASSERT_TRUE(pump.run_until([&] { return measured(alice).size() >= count && measured(bob).size() >= count; },
                                   10'000))
            << measured(alice).size() << " " << measured(bob).size();
        for (const auto& [receiver, side, first] : {std::tuple{&bob, 1, aliceFirst}, std::tuple{&alice, 2, bobFirst}}) {
            SCOPED_TRACE(side == 1 ? "Alice to Bob" : "Bob to Alice");
            const auto got = measured(*receiver);
            ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[i].payload, payloadOf(side, i));
                EXPECT_EQ(got[i].extendedSequence & 0xFFFF, (first + static_cast<std::uint32_t>(i)) & 0xFFFF);
            }
            const auto counters = receiver->network->counters();
            EXPECT_EQ(counters.receiver.srtpRejected, 0u);
            EXPECT_EQ(counters.rtcpRejected, 0u);
        }
        // Bob learnt the relay as Alice's address, and Alice learnt Bob's host address through it.
        address rtp, rtcp;
        bob.network->learnedRemoteAddresses(rtp, rtcp);
        EXPECT_EQ(rtp, relayedRtp);
        alice.network->learnedRemoteAddresses(rtp, rtcp);
        EXPECT_EQ(rtp, bob.rtp());
    }
}

} // namespace
