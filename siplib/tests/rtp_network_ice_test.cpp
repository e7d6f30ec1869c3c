// The ICE relay of a network path over memory sockets: the agent attached to both sockets on the
// session's first callback, packets from both in one queue with one notice per batch, the agent's
// packets routed by component (and a request with nowhere to go handed back failed), cancellation
// on both sockets, reset, the queue's bound, and no notice after the path is gone.

#include <gtest/gtest.h>

#include "krel_message_pump.h"
#include "rtp_network_test_support.h"

namespace {

using namespace Rtp::test;
using Rtp::Private::IcePacket;
using Rtp::Private::IcePacketPtr;
namespace stun = krel::network::stun;

IcePacketPtr icePacket(std::int32_t component, std::int32_t kind, std::uint8_t id) {
    auto p = std::make_unique<IcePacket>();
    p->component = component;
    p->localAddress = testAddress(1, 4000);
    p->remoteAddress = testAddress(2, 5000);
    p->message.message_class = kind;
    p->message.transaction_id[0] = id;
    return p;
}

std::vector<std::uint8_t> idsOf(const std::deque<IcePacketPtr>& packets) {
    std::vector<std::uint8_t> ids;
    for (const auto& p : packets)
        ids.push_back(p->message.transaction_id[0]);
    return ids;
}

struct IceFixture {
    IceFixture() : end(1, 0xA11CE001u, defaultNetworkSettings()) { pump.run_until_idle(); }
    Network::Ice& ice() { return end.network->ice(); }
    void listen() {
        ice().setPacketsCallback(krel::callback<void()>([this] { ++notices; }));
    }

    krel::message_pump pump;
    PathEnd end;
    int notices = 0;
};

// Nothing is attached until the session installs its callback; then packets from the data and the
// control socket come out in the order they arrived, one notice for a batch read in one go, and a
// second read appends to what the caller still holds.
TEST(RtpNetworkIce, PacketsFromBothSocketsReachTheSession) {
    IceFixture f;
    EXPECT_FALSE(f.end.data().iceAttached);
    EXPECT_FALSE(f.end.control().iceAttached);
    f.listen();
    EXPECT_TRUE(f.end.data().iceAttached);
    EXPECT_TRUE(f.end.control().iceAttached);

    f.end.data().handToAgent(icePacket(1, stun::message_class::request, 1));
    f.end.control().handToAgent(icePacket(2, stun::message_class::success_response, 2));
    f.end.data().handToAgent(icePacket(1, stun::message_class::request, 3));
    f.pump.run_until_idle();
    EXPECT_EQ(f.notices, 1);
    std::deque<IcePacketPtr> out;
    f.end.network->ice().readPackets(out);
    EXPECT_EQ(idsOf(out), (std::vector<std::uint8_t>{1, 3, 2}));
    EXPECT_EQ(out[2]->component, 2);

    // The sockets' messages were installed again: later packets come through too.
    f.end.control().handToAgent(icePacket(2, stun::message_class::request, 4));
    f.pump.run_until_idle();
    EXPECT_EQ(f.notices, 2);
    f.end.network->ice().readPackets(out);
    EXPECT_EQ(idsOf(out), (std::vector<std::uint8_t>{1, 3, 2, 4}));

    // Packets that wait when the session installs its callback anew are announced at once.
    f.end.data().handToAgent(icePacket(1, stun::message_class::request, 5));
    f.pump.run_until_idle();
    int second = 0;
    f.ice().setPacketsCallback(krel::callback<void()>([&] { ++second; }));
    f.pump.run_until_idle();
    EXPECT_EQ(second, 1);
}

TEST(RtpNetworkIce, WritesGoByComponentAndCancelsToBothSockets) {
    IceFixture f;
    f.listen();
    const struct {
        std::int32_t component;
        std::int32_t kind;
        int toData, toControl;
        bool handedBackFailed;
    } cases[] = {
        {1, stun::message_class::request, 1, 0, false},
        {2, stun::message_class::success_response, 0, 1, false},
        {3, stun::message_class::request, 0, 0, true},            // nowhere to go: the agent must hear of it
        {0, stun::message_class::success_response, 0, 0, false},  // a response is just dropped
    };
    std::uint8_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component);
        const std::size_t data = f.end.data().iceWritten.size();
        const std::size_t control = f.end.control().iceWritten.size();
        f.ice().writePacket(icePacket(c.component, c.kind, ++id));
        f.pump.run_until_idle();
        EXPECT_EQ(f.end.data().iceWritten.size() - data, static_cast<std::size_t>(c.toData));
        EXPECT_EQ(f.end.control().iceWritten.size() - control, static_cast<std::size_t>(c.toControl));
        std::deque<IcePacketPtr> out;
        f.ice().readPackets(out);
        ASSERT_EQ(out.size(), c.handedBackFailed ? 1u : 0u);
        if (c.handedBackFailed) {
            EXPECT_TRUE(out[0]->failed);
            EXPECT_EQ(out[0]->message.transaction_id[0], id);
        }
    }
    EXPECT_EQ(f.end.data().iceWritten[0]->message.transaction_id[0], 11);
    EXPECT_EQ(f.end.control().iceWritten[0]->message.transaction_id[0], 12);

    krel::ice::check key;
    key.transaction_id[0] = 42;
    f.ice().cancelRequest(key);
    ASSERT_EQ(f.end.data().iceCancelled.size(), 1u);
    ASSERT_EQ(f.end.control().iceCancelled.size(), 1u);
    EXPECT_EQ(f.end.data().iceCancelled[0], key);
    EXPECT_EQ(f.end.control().iceCancelled[0], key);
}

// Reset drops what waits, cancels a notice already posted, detaches both sockets and forgets the
// callback; the session's next callback attaches again.
TEST(RtpNetworkIce, ResetDetachesAndDropsEverything) {
    IceFixture f;
    f.listen();
    f.end.data().handToAgent(icePacket(1, stun::message_class::request, 1));
    f.pump.run_until_idle();
    ASSERT_EQ(f.notices, 1);
    f.listen(); // packet 1 still waits: a notice is posted at once, and has not run when the reset comes
    f.ice().reset();
    f.pump.run_until_idle();
    EXPECT_EQ(f.notices, 1);
    EXPECT_EQ(f.end.data().iceResets, 1);
    EXPECT_EQ(f.end.control().iceResets, 1);
    EXPECT_FALSE(f.end.data().iceAttached);
    std::deque<IcePacketPtr> out;
    f.ice().readPackets(out);
    EXPECT_TRUE(out.empty());

    f.listen();
    EXPECT_TRUE(f.end.data().iceAttached);
    f.end.data().handToAgent(icePacket(1, stun::message_class::request, 3));
    f.pump.run_until_idle();
    EXPECT_EQ(f.notices, 2);
    f.ice().readPackets(out);
    EXPECT_EQ(idsOf(out), (std::vector<std::uint8_t>{3}));
}

// A session that does not read: the queue stops at its bound, the first packets kept.
TEST(RtpNetworkIce, TheQueueIsBounded) {
    IceFixture f;
    f.listen();
    const std::size_t bound = Network::Ice::maxQueuedPackets;
    for (std::size_t i = 0; i < bound + 40; ++i) {
        f.end.data().handToAgent(icePacket(1, stun::message_class::request, static_cast<std::uint8_t>(i)));
        if (i % 100 == 0)
            f.pump.run_until_idle();
    }
    f.pump.run_until_idle();
    EXPECT_EQ(f.ice().dropped(), 40u);
    std::deque<IcePacketPtr> out;
    f.ice().readPackets(out);
    ASSERT_EQ(out.size(), bound);
    EXPECT_EQ(out.front()->message.transaction_id[0], 0);
    EXPECT_EQ(out.back()->message.transaction_id[0], static_cast<std::uint8_t>(bound - 1));
}

// A notice posted when the path goes never runs; a path without sockets hands a request back failed.
TEST(RtpNetworkIce, NoNoticeAfterThePathAndNoSockets) {
    {
        IceFixture f;
        f.listen();
        f.end.data().handToAgent(icePacket(1, stun::message_class::request, 1));
        f.pump.run_until_idle();
        ASSERT_EQ(f.notices, 1);
        f.listen(); // posts a notice for the packet still waiting
        f.end.network.reset();
        f.pump.run_until_idle();
        EXPECT_EQ(f.notices, 1);
    }
    krel::message_pump pump;
    auto settings = defaultNetworkSettings();
    settings->RtpPortRange.End = settings->RtpPortRange.Start; // no pair fits: no sockets
    PathEnd end(1, 1, settings);
    ASSERT_EQ(end.network->state(), Network::State::Error);
    int notices = 0;
    end.network->ice().setPacketsCallback(krel::callback<void()>([&] { ++notices; }));
    end.network->ice().writePacket(icePacket(1, stun::message_class::request, 9));
    end.network->ice().writePacket(icePacket(2, stun::message_class::indication, 10));
    pump.run_until_idle();
    EXPECT_EQ(notices, 1);
    std::deque<IcePacketPtr> out;
    end.network->ice().readPackets(out);
    EXPECT_EQ(idsOf(out), (std::vector<std::uint8_t>{9}));
    EXPECT_TRUE(out[0]->failed);
    Rtp::Private::UdpSocket::SelectedPath path;
    path.relayed = true;
    end.network->collectNatTraversalStatus(path);
    EXPECT_FALSE(path.relayed) << "without sockets nothing is selected";
}

} // namespace
