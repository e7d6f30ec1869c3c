// Two network paths over real RTP UDP sockets on 127.0.0.1: RTP and RTCP both ways, plain and under
// SDES keys, RTCP on its own socket or multiplexed; a port pair that is taken makes the path try the
// next pair, while any other bind failure ends the search at once.

#include <gtest/gtest.h>

#include <string>

#include "krel_message_pump.h"
#include "rtp_network_socket_test_support.h"

namespace {

using namespace Rtp::test;
namespace ll = krel::network::low_latency;
using State = Network::State;
using Result = NetworkSocketFactory::Result;

Bytes payloadOf(int side, int i) {
    Bytes p(24 + static_cast<std::size_t>(i % 5));
    for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = static_cast<std::uint8_t>(side * 101 + i * 7 + k);
    return p;
}

Network::StartParameters towards(SocketPathEnd& self, SocketPathEnd& other, bool mux, int profile, bool alice) {
    Network::StartParameters p;
    p.localRtp = self.rtp();
    p.localRtcp = mux ? self.rtp() : self.rtcp();
    p.remoteRtp = other.rtp();
    p.remoteRtcp = mux ? other.rtp() : other.rtcp();
    p.rtcpMultiplexed = mux;
    if (profile != 0)
        p.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(profile, alice));
    return p;
}

void send(SocketPathEnd& end, int side, int count) {
    for (int i = 0; i < count; ++i) {
        const Bytes p = payloadOf(side, i);
        end.network->payloadSink().payloadSinkWrite(false, 160u * static_cast<std::uint32_t>(i), p.data(),
                                                    static_cast<std::int32_t>(p.size()));
    }
}

// Every payload the other side wrote, in order, with its own bytes, numbers and SSRC.
void expectReceived(SocketPathEnd& receiver, const SocketPathEnd& sender, int side, int count) {
    const auto got = receiver.sink.snapshot();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].payload, payloadOf(side, i));
        EXPECT_EQ(got[i].extendedSequence, sender.shared.initialSequence + static_cast<std::uint32_t>(i));
        EXPECT_EQ(got[i].timestamp, 160u * static_cast<std::uint32_t>(i));
        EXPECT_EQ(got[i].ssrc, sender.shared.ssrc);
    }
}

TEST(RtpNetworkSocket, TwoPathsCarryRtpAndRtcpBothWays) {
    const struct {
        int profile; // 0: plain; else the SDES suite
        bool mux;
    } cases[] = {{0, false}, {0, true}, {1, false}, {7, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE("profile " + std::to_string(c.profile) + (c.mux ? ", rtcp-mux" : ", separate RTCP"));
        krel::message_pump pump;
        const auto communicator = ll::make_communicator();
        SocketPathEnd alice("Alice", 0xA11CE001u, socketPathSettings(freePortBlock(6)), *communicator);
        SocketPathEnd bob("Bob", 0xB0B00002u, socketPathSettings(freePortBlock(6)), *communicator);
        ASSERT_TRUE(pump.run_until(
            [&] { return alice.network->state() == State::Ready && bob.network->state() == State::Ready; }, 10'000));
        alice.network->start(towards(alice, bob, c.mux, c.profile, true));
        bob.network->start(towards(bob, alice, c.mux, c.profile, false));
        ASSERT_EQ(alice.network->state(), State::Started);
        ASSERT_EQ(bob.network->state(), State::Started);

        constexpr int count = 30;
        send(alice, 1, count);
        send(bob, 2, count);
        ASSERT_TRUE(pump.run_until(
            [&] {
                return alice.sink.count() >= count && bob.sink.count() >= count &&
                       alice.network->counters().rtcpRead >= 1 && bob.network->counters().rtcpRead >= 1;
            },
            10'000))
            << alice.sink.count() << " " << bob.sink.count();
        expectReceived(bob, alice, 1, count);
        expectReceived(alice, bob, 2, count);

        for (SocketPathEnd* end : {&alice, &bob}) {
            const auto counters = end->network->counters();
            EXPECT_EQ(counters.rtcpRejected, 0u);
            EXPECT_EQ(counters.receiver.srtpRejected, 0u);
            EXPECT_EQ(counters.receiver.malformed, 0u);
        }
        // The addresses learnt are the sockets the other path really sends from.
        krel::network::address rtp, rtcp;
        bob.network->learnedRemoteAddresses(rtp, rtcp);
        EXPECT_EQ(rtp, alice.rtp());
        EXPECT_EQ(rtcp, c.mux ? alice.rtp() : alice.rtcp());
        EXPECT_EQ(NetworkTestPeer::shared(*bob.network).remoteSsrc, 0xA11CE001u);
        EXPECT_EQ(NetworkTestPeer::shared(*alice.network).remoteSsrc, 0xB0B00002u);
    }
}

// A port of the first pair held by someone else: the socket says the address is in use and the path
// binds the next pair (whichever of the two ports was taken); a bind that fails for another reason
// (an address that is not ours) is not retried.
TEST(RtpNetworkSocket, ATakenPortPairIsSkipped) {
    for (const int taken : {0, 1}) {
        SCOPED_TRACE(taken == 0 ? "RTP port taken" : "RTCP port taken");
        krel::message_pump pump;
        const auto communicator = ll::make_communicator();
        const std::uint16_t base = freePortBlock(6);
        UdpPeer squatter(loopback4(static_cast<std::uint16_t>(base + taken)));
        SocketPathEnd end("Taken", 0x5EED0001u, socketPathSettings(base), *communicator, {0, 2});
        ASSERT_EQ(end.factory.attempts.size(), taken == 0 ? 3u : 4u);
        EXPECT_EQ(end.factory.attempts[static_cast<std::size_t>(taken)].port, base + taken);
        EXPECT_EQ(end.factory.attempts[static_cast<std::size_t>(taken)].result, Result::AddressInUse);
        EXPECT_EQ(end.factory.attempts.back().port, base + 3);
        EXPECT_EQ(end.factory.attempts.back().result, Result::Bound);
        ASSERT_TRUE(pump.run_until([&] { return end.network->state() == State::Ready; }, 10'000));
        EXPECT_EQ(end.rtp().port, base + 2);
        EXPECT_EQ(end.rtcp().port, base + 3);
    }

    krel::message_pump pump;
    const auto communicator = ll::make_communicator();
    krel::network::address foreign;
    foreign.ipv4 = 0xC0000201u; // 192.0.2.1, a documentation address no interface here holds
    SocketPathEnd end("Foreign", 0x5EED0002u, socketPathSettings(freePortBlock(6)), *communicator, {0, 2}, foreign);
    ASSERT_EQ(end.factory.attempts.size(), 1u);
    EXPECT_EQ(end.factory.attempts[0].result, Result::Failed);
    EXPECT_EQ(end.network->state(), State::Error);
}

// A connectivity check on each component between the two started paths' ICE relays: Alice's agent writes a
// Binding request, Bob's session is told of it and answers through its relay, and Alice's session
// gets the answer on the same component and addresses; the answered request is not retransmitted
// and never comes back failed.
TEST(RtpNetworkSocket, ConnectivityChecksThroughTheIceRelays) {
    namespace stun = krel::network::stun;
    using Rtp::Private::IcePacket;
    using Rtp::Private::IcePacketPtr;
    krel::message_pump pump;
    const auto communicator = ll::make_communicator();
    SocketPathEnd alice("Alice", 0xA11CE001u, socketPathSettings(freePortBlock(6)), *communicator);
    SocketPathEnd bob("Bob", 0xB0B00002u, socketPathSettings(freePortBlock(6)), *communicator);
    ASSERT_TRUE(pump.run_until(
        [&] { return alice.network->state() == State::Ready && bob.network->state() == State::Ready; }, 10'000));
    // Checks run once the offer and answer have started the paths towards the default candidates
    // (the sockets read and write only from then on, when no server is configured).
    alice.network->start(towards(alice, bob, false, 0, true));
    bob.network->start(towards(bob, alice, false, 0, false));
    std::deque<IcePacketPtr> atAlice, atBob;
    alice.network->ice().setPacketsCallback(krel::callback<void()>([&] { alice.network->ice().readPackets(atAlice); }));
    bob.network->ice().setPacketsCallback(krel::callback<void()>([&] { bob.network->ice().readPackets(atBob); }));

    // A request goes out again until its answer is in, so Bob may see copies of an earlier check:
    // each step waits for the packet it expects by its transaction.
    const auto arrival = [&](std::deque<IcePacketPtr>& queue, const stun::message& of, std::int32_t kind) {
        IcePacketPtr found;
        (void)pump.run_until(
            [&] {
                for (auto& p : queue)
                    if (p && p->message.message_class == kind &&
                        std::equal(of.transaction_id, of.transaction_id + 12, p->message.transaction_id)) {
                        found = std::move(p);
                        return true;
                    }
                return false;
            },
            10'000);
        return found;
    };
    std::vector<stun::message> checks;
    for (const std::int32_t component : {1, 2}) {
        SCOPED_TRACE(component);
        const auto aliceAt = component == 1 ? alice.rtp() : alice.rtcp();
        const auto bobAt = component == 1 ? bob.rtp() : bob.rtcp();
        auto check = std::make_unique<IcePacket>();
        check->component = component;
        check->localAddress = aliceAt;
        check->remoteAddress = bobAt;
        check->message.message_class = stun::message_class::request;
        stun::new_transaction_id(check->message);
        stun::encode(check->message, check->bytes, true);
        checks.push_back(check->message);
        alice.network->ice().writePacket(std::move(check));

        const IcePacketPtr request = arrival(atBob, checks.back(), stun::message_class::request);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->component, component);
        EXPECT_EQ(request->localAddress, bobAt);
        EXPECT_EQ(request->remoteAddress, aliceAt);

        auto answer = std::make_unique<IcePacket>();
        answer->component = component;
        answer->localAddress = request->localAddress;
        answer->remoteAddress = request->remoteAddress;
        answer->message = request->message;
        answer->message.message_class = stun::message_class::success_response;
        answer->message.attributes.clear();
        stun::encode(answer->message, answer->bytes, true);
        bob.network->ice().writePacket(std::move(answer));

        const IcePacketPtr response = arrival(atAlice, checks.back(), stun::message_class::success_response);
        ASSERT_TRUE(response);
        EXPECT_FALSE(response->failed);
        EXPECT_EQ(response->component, component);
        EXPECT_EQ(response->localAddress, aliceAt);
        EXPECT_EQ(response->remoteAddress, bobAt);
    }
    // Past every retransmission and the failure time of a request (23 + 8 ticks): no answered request
    // comes back failed, and Bob saw nothing but copies of the two checks.
    for (int i = 0; i < 40; ++i) {
        alice.factory.data->socket().tick(1);
        alice.factory.control->socket().tick(1);
    }
    pump.run_for(100);
    for (const auto& p : atAlice)
        EXPECT_FALSE(p) << "a second answer or a failed request came back";
    for (const auto& p : atBob)
        if (p) {
            EXPECT_EQ(p->message.message_class, stun::message_class::request);
            EXPECT_TRUE(std::equal(checks[0].transaction_id, checks[0].transaction_id + 12, p->message.transaction_id) ||
                        std::equal(checks[1].transaction_id, checks[1].transaction_id + 12, p->message.transaction_id));
        }
    EXPECT_EQ(alice.sink.count() + bob.sink.count(), 0u);
}

} // namespace
