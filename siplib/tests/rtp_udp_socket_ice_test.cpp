// The ICE agent's packets through the RTP socket, on the scripted backend: retransmission schedules
// of connectivity checks (straight and through the TURN server, after a CreatePermission), responses
// ending their request, Binding requests and Data indications handed to the agent, cancelling and
// resetting, and the bounds on everything a peer or the agent can make grow.

#include <gtest/gtest.h>

#include <deque>

#include "krel_time.h"
#include "rtp_udp_socket_scripted_server.h"

namespace {

using namespace Rtp::test;
using namespace Rtp::test::scripted;
using Rtp::Private::IcePacket;
using Rtp::Private::IcePacketPtr;

const address kPeer = v4(0xCB007101, 7078);   // 203.0.113.1
const address kPeer2 = v4(0xCB007102, 7078);  // 203.0.113.2

class IceTest : public ScriptedSocketTest {
protected:
    // A started socket with a direct row on kInterface.
    void direct() {
        make();
        gather(NatTraversalMode::Disabled, nullptr);
        socket->start(kInterface, kPeer);
        ASSERT_EQ(socket->state(), UdpSocket::State::Started);
    }

    void attach() {
        socket->setIcePacketMessage(krel::make_message([this] { ++icePosts; }));
    }

    // A Binding message of the agent; its identifier stays in `last`.
    IcePacketPtr check(const address& from, const address& to,
                       std::int32_t cls = stun::message_class::request) {
        auto p = std::make_unique<IcePacket>();
        p->localAddress = from;
        p->remoteAddress = to;
        p->message.message_class = cls;
        p->message.method = stun::method::binding;
        stun::new_transaction_id(p->message);
        stun::encode(p->message, p->bytes, true);
        last = p->message;
        return p;
    }

    // What came back to the agent so far (after its message ran).
    std::deque<IcePacketPtr> taken() {
        pump.run_until_idle();
        std::deque<IcePacketPtr> out;
        socket->takeIcePackets(out);
        if (!out.empty())
            attach(); // the owner sets a new message to hear of the next ones
        return out;
    }

    std::vector<UdpSocket::ReceivedPacket> unclaimed;
    void observe() {
        socket->setStunObserver(UdpSocket::StunObserver([this](const UdpSocket::ReceivedPacket& p) {
            UdpSocket::ReceivedPacket copy;
            copy.local = p.local;
            copy.remote = p.remote;
            copy.data = p.data;
            unclaimed.push_back(std::move(copy));
        }));
    }

    std::vector<std::uint8_t> response(const stun::message& request) const {
        stun::message m = request;
        m.message_class = stun::message_class::success_response;
        m.attributes.clear();
        return encodeStunMessage(m);
    }

    krel::time::fake_clock clock; // the Binding-request rate limit reads it
    stun::message last;
    int icePosts = 0;
};

TEST_F(IceTest, RetransmissionSchedules) {
    struct Case {
        const char* name;
        bool relayed;
        std::int32_t cls;
        std::vector<std::pair<int, std::string>> writes; // answered CreatePermissions left out
        int failedAt;                                    // 0: nothing comes back
    } cases[] = {
        {"a request straight to the peer", false, stun::message_class::request,
         {{1, "Binding"}, {3, "Binding"}, {7, "Binding"}, {15, "Binding"}, {23, "Binding"}}, 31},
        {"a success response is sent once", false, stun::message_class::success_response, {{1, "Binding"}}, 0},
        {"an indication is sent once", false, stun::message_class::indication, {{1, "Binding"}}, 0},
        {"a request through the relay, after the permission", true, stun::message_class::request,
         {{1, "CreatePermission(auth)"}, {5, "Send"}, {7, "Send"}, {11, "Send"}, {19, "Send"}, {27, "Send"}}, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.relayed) {
            allocate(); // Ready is enough for the agent's packets
        } else {
            direct();
        }
        attach();
        fake->take();
        socket->iceWritePacket(check(c.relayed ? kRelayed : kInterface, kPeer, c.cls));
        std::vector<std::pair<int, std::string>> writes;
        int failedAt = 0;
        for (int t = 1; t <= 40; ++t) {
            // The row's keep-alive is not due within these ticks; the script answers the CreatePermission.
            for (const Sent& s : step())
                writes.emplace_back(t, s.what);
            for (const IcePacketPtr& p : taken()) {
                EXPECT_TRUE(p->failed);
                EXPECT_TRUE(std::equal(p->message.transaction_id, p->message.transaction_id + 12, last.transaction_id));
                failedAt = t;
            }
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(failedAt, c.failedAt);
    }
}

TEST_F(IceTest, RelayedChecksGoInSendIndicationsUnderOnePermissionPerPeerAddress) {
    allocate();
    attach();
    fake->take();
    socket->iceWritePacket(check(kRelayed, kPeer));
    std::vector<Sent> sent = step();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].what, "CreatePermission(auth)");
    EXPECT_EQ(sent[0].write.remote, kServer);
    EXPECT_EQ(xorAddress(sent[0].request.m, stun::attribute::xor_peer_address), v4(kPeer.ipv4, 0));
    for (int t = 0; t < 10; ++t)
        step();

    // Another port on the same host: no new permission; the Send indication leaves at the next tick.
    address otherPort = kPeer;
    otherPort.port = 9000;
    socket->iceWritePacket(check(kRelayed, otherPort));
    sent = step();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].what, "Send");
    EXPECT_EQ(sent[0].write.remote, kServer);
    EXPECT_EQ(xorAddress(sent[0].request.m, stun::attribute::xor_peer_address), otherPort);
    EXPECT_FALSE(has(sent[0].request.m, stun::attribute::message_integrity));
    krel::string data;
    ASSERT_TRUE(stun::get_bytes(data, sent[0].request.m.attributes,
                                stun::find_attribute(sent[0].request.m.attributes, stun::attribute::data)));
    Decoded inner;
    ASSERT_TRUE(decode(std::vector<std::uint8_t>(data.begin(), data.end()), inner));
    EXPECT_TRUE(std::equal(inner.m.transaction_id, inner.m.transaction_id + 12, last.transaction_id));

    // A new host: the CreatePermission is rebuilt with every peer of the row.
    socket->iceWritePacket(check(kRelayed, kPeer2));
    sent = step();
    ASSERT_EQ(sent.size(), 1u) << "the permission first; the check waits for it to be installed";
    const Sent& permission = sent[0];
    ASSERT_EQ(permission.what, "CreatePermission(auth)");
    std::vector<address> peers;
    const stun::message& m = permission.request.m;
    for (std::int32_t offset = 0; offset + 4 <= m.attributes.size();) {
        const auto type = static_cast<std::uint16_t>((static_cast<std::uint8_t>(m.attributes[offset]) << 8) |
                                                     static_cast<std::uint8_t>(m.attributes[offset + 1]));
        const std::int32_t length = (static_cast<std::uint8_t>(m.attributes[offset + 2]) << 8) |
                                    static_cast<std::uint8_t>(m.attributes[offset + 3]);
        if (type == stun::attribute::xor_peer_address) {
            address a;
            stun::attribute_ref ref;
            ref.offset = offset;
            ref.length = length;
            ASSERT_TRUE(stun::get_address(a, m.attributes, ref));
            stun::xor_address(a, m);
            peers.push_back(a);
        }
        offset += 4 + length + stun::attribute_fill(length);
    }
    EXPECT_EQ(peers, (std::vector<address>{v4(kPeer.ipv4, 0), v4(kPeer2.ipv4, 0)}));
}

TEST_F(IceTest, AResponseEndsItsRequestOnlyFromThePeerItWentTo) {
    direct();
    attach();
    observe();
    socket->iceWritePacket(check(kInterface, kPeer));
    step();
    const stun::message request = last;
    const auto answer = response(request);

    deliver(kInterface, kPeer2, answer); // the right identifier from someone else
    step();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), 1u);

    deliver(kInterface, kPeer, answer);
    step();
    std::deque<IcePacketPtr> got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0]->failed);
    EXPECT_EQ(got[0]->message.message_class, stun::message_class::success_response);
    EXPECT_EQ(got[0]->remoteAddress, kPeer);
    EXPECT_EQ(got[0]->localAddress, kInterface);
    EXPECT_EQ(std::vector<std::uint8_t>(got[0]->bytes.begin(), got[0]->bytes.end()), answer);
    EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), 0u);

    // A second copy matches nothing any more.
    const std::size_t before = unclaimed.size();
    deliver(kInterface, kPeer, answer);
    step();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(unclaimed.size(), before + 1);
    for (int t = 0; t < 40; ++t)
        EXPECT_TRUE(step().empty()) << "nothing retransmitted after the answer";
}

TEST_F(IceTest, BindingRequestsReachTheAgentOnlyWhenItIsAttached) {
    direct();
    observe();
    clock.advance_ms(100);
    auto request = check(kPeer, kInterface);
    const auto bytes = encodeStunMessage(request->message);
    deliver(kInterface, kPeer, bytes);
    step();
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(unclaimed.size(), 1u);

    attach();
    clock.advance_ms(100);
    deliver(kInterface, kPeer, bytes);
    step();
    std::deque<IcePacketPtr> got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->component, 1);
    EXPECT_EQ(got[0]->remoteAddress, kPeer);
    EXPECT_EQ(got[0]->message.message_class, stun::message_class::request);
    EXPECT_FALSE(got[0]->messageBytes.empty());
    EXPECT_GE(icePosts, 1);
}

TEST_F(IceTest, DataIndicationsFromTheServerArriveOnTheRelayedAddress) {
    allocate();
    attach();
    observe();
    UdpPeer stranger(false);
    struct Case {
        const char* name;
        address from;
        bool delivered;
    } cases[] = {{"from the server", kServer, true}, {"from anyone else", v4(0xC6336409, 3478), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.advance_ms(100);
        auto request = check(kPeer, kRelayed);
        deliver(kInterface, c.from, dataIndication(encodeStunMessage(request->message), kPeer));
        step();
        std::deque<IcePacketPtr> got = taken();
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(got[0]->localAddress, kRelayed);
            EXPECT_EQ(got[0]->remoteAddress, kPeer);
            EXPECT_EQ(got[0]->message.message_class, stun::message_class::request);
        }
    }
    // A Data indication in a Data indication is the peer's own making: not opened twice.
    clock.advance_ms(100);
    const auto nested = dataIndication(dataIndication(encodeStunMessage(check(kPeer, kRelayed)->message), kPeer), kPeer);
    deliver(kInterface, kServer, nested);
    step();
    EXPECT_TRUE(taken().empty());
}

TEST_F(IceTest, CancelAndReset) {
    direct();
    attach();
    socket->iceWritePacket(check(kInterface, kPeer));
    const stun::message first = last;
    socket->iceWritePacket(check(kInterface, kPeer2));
    krel::ice::check unknown;
    unknown.transaction_id[0] = 0x42;
    socket->iceCancelRequest(unknown);
    EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), 2u);
    krel::ice::check key;
    std::copy(first.transaction_id, first.transaction_id + 12, key.transaction_id);
    socket->iceCancelRequest(key);
    EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), 1u);
    std::vector<Sent> sent = step();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].write.remote, kPeer2);

    socket->iceReset();
    EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), 0u);
    for (int t = 0; t < 40; ++t)
        EXPECT_TRUE(step().empty());
    EXPECT_TRUE(taken().empty()) << "nothing handed back";
    // Still usable: a later check goes out, and fails back once the agent is attached again.
    socket->iceWritePacket(check(kInterface, kPeer));
    EXPECT_EQ(step().size(), 1u);
}

TEST_F(IceTest, WhatCannotBeSentFailsAtOnce) {
    direct();
    attach();
    struct Case {
        const char* name;
        address from;
        std::int32_t cls;
        bool handedBack;
    } cases[] = {{"no row has the address", v4(0xC0000263, 5000), stun::message_class::request, true},
                 {"a response for no row is dropped", v4(0xC0000263, 5000), stun::message_class::success_response,
                  false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        socket->iceWritePacket(check(c.from, kPeer, c.cls));
        std::deque<IcePacketPtr> got = taken();
        ASSERT_EQ(got.size(), c.handedBack ? 1u : 0u);
        if (c.handedBack) {
            EXPECT_TRUE(got[0]->failed);
        }
    }
    socket->start(kInterface, kPeer); // a second start: Error
    ASSERT_EQ(socket->state(), UdpSocket::State::Error);
    socket->iceWritePacket(check(kInterface, kPeer));
    std::deque<IcePacketPtr> got = taken();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0]->failed);
}

TEST_F(IceTest, EverythingAPeerOrTheAgentFillsIsBounded) {
    {
        SCOPED_TRACE("queued checks per row");
        direct();
        attach();
        for (std::size_t i = 0; i < UdpSocket::MaxPendingIcePackets; ++i)
            socket->iceWritePacket(check(kInterface, kPeer));
        EXPECT_TRUE(taken().empty());
        socket->iceWritePacket(check(kInterface, kPeer));
        std::deque<IcePacketPtr> got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0]->failed);
        EXPECT_EQ(UdpSocketTestAccess::pendingIcePackets(*socket, 0), UdpSocket::MaxPendingIcePackets);
    }
    {
        SCOPED_TRACE("packets the agent does not take");
        direct();
        for (std::size_t i = 0; i < UdpSocket::MaxFinishedIcePackets + 50; ++i)
            socket->iceWritePacket(check(v4(0xC0000263, 1), kPeer));
        std::deque<IcePacketPtr> got;
        socket->takeIcePackets(got);
        EXPECT_EQ(got.size(), UdpSocket::MaxFinishedIcePackets);
    }
    {
        SCOPED_TRACE("permission peers per relayed row");
        allocate();
        attach();
        for (std::uint32_t i = 0; i < UdpSocket::MaxPermissionPeers; ++i)
            socket->iceWritePacket(check(kRelayed, v4(0xCB007100 + i, 7078)));
        EXPECT_TRUE(taken().empty());
        socket->iceWritePacket(check(kRelayed, v4(0xCB0071F0, 7078)));
        std::deque<IcePacketPtr> got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0]->failed);
        // A known peer still fits.
        socket->iceWritePacket(check(kRelayed, v4(0xCB007100, 9999)));
        EXPECT_TRUE(taken().empty());
    }
    {
        SCOPED_TRACE("TURN channels");
        allocate();
        socket->start(kRelayed, kPeer);
        for (std::uint32_t i = 1; i < UdpSocket::MaxTurnChannels; ++i)
            socket->update(kRelayed, v4(0xCB007200 + i, 7078));
        const std::uint16_t last = socket->selectedChannel();
        socket->update(kRelayed, v4(0xCB0072F0, 7078));
        EXPECT_EQ(socket->selectedChannel(), last) << "the selection stays";
        EXPECT_EQ(socket->selectedDestination(), kServer);
    }
}

} // namespace
