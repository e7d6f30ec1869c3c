// The RTP UDP socket on real loopback sockets: its life cycle over the backend, the selected path with
// NAT64 synthesis and TURN channels, priming packets, and the receive path: STUN queueing with its
// fixed records and Binding-request rate limit (on a fake clock), TURN ChannelData and Data
// indications accepted only from the TURN server, and closing while datagrams arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "../../krel/tests/wait_test_support.h"
#include "Rtp_UdpSocket.h"
#include "Rtp_UdpSocket_LowLatencyBackend.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "krel_time.h"
#include "rtp_udp_socket_test_support.h"

namespace {

namespace ll = krel::network::low_latency;
namespace stun = krel::network::stun;
using Rtp::Private::NatTraversalMode;
using Rtp::Private::SocketKind;
using Rtp::Private::StunTurnServer;
using Rtp::Private::UdpSocket;
using Rtp::Private::UdpSocketTestAccess;
using namespace Rtp::test;

std::vector<std::uint8_t> stunBytes(std::int32_t cls, std::int32_t method, std::uint8_t id) {
    stun::message m;
    m.message_class = cls;
    m.method = method;
    std::memset(m.transaction_id, id, sizeof m.transaction_id);
    krel::array<char> out;
    stun::encode(m, out, true);
    return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

std::vector<std::uint8_t> bindingRequest(std::uint8_t id) {
    return stunBytes(stun::message_class::request, stun::method::binding, id);
}
std::vector<std::uint8_t> bindingResponse(std::uint8_t id) {
    return stunBytes(stun::message_class::success_response, stun::method::binding, id);
}

std::vector<std::uint8_t> channelData(std::uint16_t number, const std::vector<std::uint8_t>& payload,
                                      int lengthAdjust = 0) {
    std::vector<std::uint8_t> v(payload.size() + 4);
    const int length = static_cast<int>(payload.size()) + lengthAdjust;
    v[0] = static_cast<std::uint8_t>(number >> 8);
    v[1] = static_cast<std::uint8_t>(number);
    v[2] = static_cast<std::uint8_t>(length >> 8);
    v[3] = static_cast<std::uint8_t>(length);
    std::copy(payload.begin(), payload.end(), v.begin() + 4);
    return v;
}

const std::vector<std::uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0xAA, 0xBB};

class UdpSocketTest : public ::testing::Test {
protected:
    UdpSocketTest() : communicator(ll::make_communicator()) {}

    std::unique_ptr<UdpSocket> make(std::vector<krel::network::network_interface> list,
                                    krel::network::address priming = {}, SocketKind kind = SocketKind::AudioRtp) {
        const krel::network::address pair[2] = {krel::network::address(), priming};
        error = -1;
        return std::make_unique<UdpSocket>(
            &environment, *communicator, kind, pair,
            krel::array_const_ref<krel::network::network_interface>(list.data(), static_cast<std::int32_t>(list.size())),
            0, &sink, &error, "test ");
    }

    static krel::network::network_interface iface(const krel::network::address& a,
                                                  krel::optional<krel::network::ipv6_prefix> prefix = {}) {
        krel::network::network_interface i;
        i.name = "lo";
        i.address = a;
        i.kind = krel::network::interface_kind::loopback;
        i.nat64_prefix = prefix;
        return i;
    }

    static krel::network::address localOf(UdpSocket& s) {
        krel::array<Rtp::Bridge::LocalInterface> list;
        s.backend()->udpSocketGetLocalInterfaces(list);
        return list.size() > 0 ? list[0].localAddress : krel::network::address();
    }

    // A started socket on 127.0.0.1 whose media goes to `peer`; gathering (and with it the STUN
    // queue) only when asked.
    std::unique_ptr<UdpSocket> startedTo(const krel::network::address& peer, bool gather,
                                         std::unique_ptr<StunTurnServer> server = nullptr) {
        auto s = make({iface(loopback4())});
        EXPECT_EQ(error, 0);
        if (gather)
            s->resetAndGatherCandidates(server ? NatTraversalMode::Turn : NatTraversalMode::Disabled, std::move(server),
                                        {});
        s->start(localOf(*s), peer);
        EXPECT_EQ(s->state(), UdpSocket::State::Started);
        return s;
    }

    std::vector<UdpSocket::ReceivedPacket> processed;
    void observe(UdpSocket& s) {
        s.setStunObserver(UdpSocket::StunObserver([this](const UdpSocket::ReceivedPacket& p) {
            UdpSocket::ReceivedPacket copy;
            copy.local = p.local;
            copy.remote = p.remote;
            copy.data = p.data;
            processed.push_back(std::move(copy));
        }));
    }

    bool waitQueued(UdpSocket& s, std::int32_t n) {
        return krel_test::wait_until([&] { return s.queuedRecords() >= n; });
    }
    // Waits until the receive thread has handled everything sent before `marker` (a media datagram).
    bool waitDelivered(std::size_t n) {
        return krel_test::wait_until([&] { return sink.count() >= n; });
    }

    krel::message_pump pump;
    krel::shared_ptr<ll::communicator> communicator;
    FakeEnvironment environment;
    RecordingSink sink;
    std::int32_t error = -1;
};

TEST_F(UdpSocketTest, StartedSocketCarriesMediaBothWays) {
    UdpPeer peer(false);
    auto s = startedTo(peer.address(), true);
    const krel::network::address local = localOf(*s);
    s->sendPacket(rtp.data(), static_cast<std::int32_t>(rtp.size()));
    std::vector<std::uint8_t> got;
    std::uint16_t from = 0;
    ASSERT_TRUE(peer.receive(got, &from));
    EXPECT_EQ(got, rtp);
    EXPECT_EQ(from, local.port);

    ASSERT_TRUE(peer.sendTo(local, rtp));
    ASSERT_TRUE(waitDelivered(1));
    const auto d = sink.snapshot().at(0);
    EXPECT_EQ(d.data, rtp);
    EXPECT_EQ(d.remote, peer.address());
    EXPECT_EQ(d.thread, "Rtp-Audio");

    std::int32_t cellular = -1;
    EXPECT_TRUE(s->interfaceIsCellular(cellular, local));
    EXPECT_EQ(cellular, 0);
    UdpSocket::SelectedPath path;
    s->describeSelectedPath(path);
    EXPECT_EQ(path.localInterface.localAddress, local);
    EXPECT_FALSE(path.relayed);
}

TEST_F(UdpSocketTest, StartOutsideReadyIsAnErrorAndErrorIsFinal) {
    UdpPeer peer(false);
    auto s = startedTo(peer.address(), false);
    int posted = 0;
    s->setStateChangedMessage(krel::make_message([&] { ++posted; }));
    EXPECT_TRUE(s->errors().entries().empty());
    s->start(localOf(*s), peer.address()); // a second start
    EXPECT_EQ(s->state(), UdpSocket::State::Error);
    ASSERT_EQ(s->errors().entries().size(), 1u) << "the reason, for the path's failure record";
    EXPECT_EQ(s->errors().entries()[0].note.view(), krel::string_ref("Started when not ready."));
    EXPECT_EQ(s->backend(), nullptr) << "the backend goes with the error";
    pump.run_until_idle();
    EXPECT_EQ(posted, 1);
    s->sendPacket(rtp.data(), static_cast<std::int32_t>(rtp.size()));
    std::vector<std::uint8_t> got;
    EXPECT_FALSE(peer.receive(got, nullptr, 50));

    // Without any bindable interface the socket is in error from the start.
    krel::network::address foreign;
    foreign.ipv4 = 0xC0000201;
    auto none = make({iface(foreign)});
    EXPECT_EQ(error, 1);
    EXPECT_EQ(none->state(), UdpSocket::State::Error);
    EXPECT_EQ(none->errors().entries().size(), 1u);
}

TEST_F(UdpSocketTest, MediaBeforeStartIsDroppedAndCounted) {
    auto s = make({iface(loopback4())});
    ASSERT_EQ(s->state(), UdpSocket::State::Ready);
    // Reading starts with the backend; a server makes gathering start it before the socket starts.
    auto server = std::make_unique<StunTurnServer>();
    server->address = loopback4(closedPort(false));
    s->resetAndGatherCandidates(NatTraversalMode::Stun, std::move(server), {});
    UdpPeer peer(false);
    ASSERT_TRUE(peer.sendTo(localOf(*s), rtp));
    ASSERT_TRUE(krel_test::wait_until([&] { return s->counters().droppedBeforeStart == 1; }));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(UdpSocketTest, Nat64SynthesisOfAnIpv4PeerFromAnIpv6Interface) {
    struct Case {
        const char* name;
        krel::optional<krel::network::ipv6_prefix> prefix;
        krel::network::ipv6_address expected;
    };
    krel::network::ipv6_prefix p32;
    p32.groups[0] = 0x2001;
    p32.groups[1] = 0xdb8;
    p32.length = 32;
    const Case cases[] = {
        {"well-known prefix", {}, {0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221}},
        {"interface prefix /32", p32, {0x2001, 0xdb8, 0xc000, 0x0221, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make({iface(loopback6(), c.prefix)});
        ASSERT_EQ(error, 0);
        s->resetAndGatherCandidates(NatTraversalMode::Disabled, nullptr, {});
        krel::network::address peer;
        peer.ipv4 = 0xC0000221; // 192.0.2.33
        peer.port = 4000;
        s->start(localOf(*s), peer);
        const krel::network::address to = s->selectedDestination();
        EXPECT_EQ(to.ipv4, 0u);
        EXPECT_EQ(to.ipv6, c.expected);
        EXPECT_EQ(to.port, 4000);
    }
    // An IPv4 interface leaves an IPv4 peer alone.
    auto s = make({iface(loopback4())});
    s->resetAndGatherCandidates(NatTraversalMode::Disabled, nullptr, {});
    UdpPeer peer(false);
    s->start(localOf(*s), peer.address());
    EXPECT_EQ(s->selectedDestination(), peer.address());
}

TEST_F(UdpSocketTest, PrimingPacketsGoOnlyToAnotherHost) {
    environment.priming = true;
    UdpPeer media(false);
    krel::network::address other = loopback4(media.port());
    other.ipv4 = 0x7F000002; // 127.0.0.2: another host on the loopback network
    UdpPeer primed(other);
    {
        SCOPED_TRACE("another host: three packets on the media port");
        krel::network::address priming = other;
        priming.port = 9; // the port is the selected remote's
        auto s = make({iface(loopback4())}, priming);
        s->resetAndGatherCandidates(NatTraversalMode::Disabled, nullptr, {});
        s->start(localOf(*s), media.address());
        std::vector<std::uint8_t> got;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(primed.receive(got));
            EXPECT_EQ(std::string(got.begin(), got.end()), "Tarvento just in case priming packet.");
        }
    }
    {
        SCOPED_TRACE("the same host on another port: none");
        krel::network::address priming = media.address();
        priming.port = static_cast<std::uint16_t>(media.port() + 1);
        auto s = make({iface(loopback4())}, priming);
        s->resetAndGatherCandidates(NatTraversalMode::Disabled, nullptr, {});
        s->start(localOf(*s), media.address());
        s->sendPacket(rtp.data(), static_cast<std::int32_t>(rtp.size()));
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(media.receive(got));
        EXPECT_EQ(got, rtp) << "the first datagram at the media peer is media, not priming";
    }
}

TEST_F(UdpSocketTest, StunGoesToTheSinkBeforeGatheringAndToTheQueueAfter) {
    UdpPeer peer(false);
    auto s = startedTo(peer.address(), false);
    const krel::network::address local = localOf(*s);
    ASSERT_TRUE(peer.sendTo(local, bindingRequest(1)));
    ASSERT_TRUE(waitDelivered(1));
    EXPECT_EQ(sink.snapshot()[0].data, bindingRequest(1));

    s->resetAndGatherCandidates(NatTraversalMode::Disabled, nullptr, {});
    observe(*s);
    ASSERT_TRUE(peer.sendTo(local, bindingResponse(2)));
    ASSERT_TRUE(peer.sendTo(local, rtp)); // media after it marks that the response was handled
    ASSERT_TRUE(waitDelivered(2));
    EXPECT_EQ(s->queuedRecords(), 1);
    s->tick(1);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(processed[0].data.begin(), processed[0].data.end()), bindingResponse(2));
    EXPECT_EQ(processed[0].remote, peer.address());
    EXPECT_EQ(s->queuedRecords(), 0);
}

TEST_F(UdpSocketTest, TheTickAsksTheServerForTheMappedAddress) {
    UdpPeer server(false);
    auto config = std::make_unique<StunTurnServer>();
    config->address = server.address();
    auto s = make({iface(loopback4())});
    int gathered = 0;
    s->resetAndGatherCandidates(NatTraversalMode::Stun, std::move(config), krel::make_message([&] { ++gathered; }));
    observe(*s);
    EXPECT_FALSE(s->gatheringFinished());
    const krel::network::address local = localOf(*s);

    s->tick(1);
    std::vector<std::uint8_t> request;
    std::uint16_t from = 0;
    ASSERT_TRUE(server.receive(request, &from));
    EXPECT_EQ(from, local.port);
    stun::message m;
    krel::array<char> integrity;
    ASSERT_TRUE(stun::decode(m, integrity, reinterpret_cast<const char*>(request.data()), request.size()));
    EXPECT_EQ(m.message_class, stun::message_class::request);
    EXPECT_EQ(m.method, stun::method::binding);

    // A stray response with another identifier is not ours: it goes to the ICE side, nothing changes.
    ASSERT_TRUE(server.sendTo(local, bindingResponse(0x55)));
    // The answer, with the XOR-MAPPED-ADDRESS the server saw.
    stun::message answer;
    answer.message_class = stun::message_class::success_response;
    answer.method = stun::method::binding;
    std::copy(m.transaction_id, m.transaction_id + 12, answer.transaction_id);
    krel::network::address seen;
    seen.ipv4 = 0xC0000201;
    seen.port = 40000;
    krel::network::address coded = seen;
    stun::xor_address(coded, answer);
    const stun::attribute_ref ref = stun::add_attribute(answer.attributes, stun::attribute::xor_mapped_address);
    const std::int32_t before = answer.attributes.size();
    stun::set_address(answer.attributes, ref, coded);
    stun::finish_attribute(answer.attributes, ref, before, stun::attribute_fill(ref.length));
    krel::array<char> bytes;
    stun::encode(answer, bytes, true);
    const std::vector<std::uint8_t> answerBytes(bytes.data(), bytes.data() + bytes.size());
    // The right identifier from another sender is not the server's answer either.
    UdpPeer forger(false);
    ASSERT_TRUE(forger.sendTo(local, answerBytes));
    ASSERT_TRUE(waitQueued(*s, 2));
    s->tick(1);
    EXPECT_EQ(processed.size(), 2u) << "the stray and the forged response";
    EXPECT_EQ(s->mappedAddress(0), krel::network::address());
    EXPECT_FALSE(s->gatheringFinished());

    ASSERT_TRUE(server.sendTo(local, answerBytes));
    ASSERT_TRUE(waitQueued(*s, 1));
    s->tick(1);
    EXPECT_EQ(processed.size(), 2u);
    EXPECT_EQ(s->mappedAddress(0), seen);
    EXPECT_TRUE(s->gatheringFinished());
    pump.run_until_idle();
    EXPECT_EQ(gathered, 1);
}

TEST_F(UdpSocketTest, AnUnansweredBindingRequestIsSentFiveTimesAndTimesOut) {
    UdpPeer server(false);
    auto config = std::make_unique<StunTurnServer>();
    config->address = server.address();
    auto s = make({iface(loopback4())});
    s->resetAndGatherCandidates(NatTraversalMode::Stun, std::move(config), {});
    std::vector<int> sends;
    for (int tick = 1; tick <= 31; ++tick) {
        s->tick(1);
        std::vector<std::uint8_t> got;
        // A bounded wait for the datagram of this tick, if it sent one.
        if (server.receive(got, nullptr, 50))
            sends.push_back(tick);
        if (tick < 31) {
            EXPECT_FALSE(s->gatheringFinished()) << tick;
        }
    }
    EXPECT_EQ(sends, (std::vector<int>{1, 3, 7, 15, 23}));
    EXPECT_TRUE(s->gatheringFinished());
    EXPECT_EQ(s->mappedAddress(0), krel::network::address());
}

class UdpSocketClockTest : public UdpSocketTest {
protected:
    krel::time::fake_clock clock;
};

TEST_F(UdpSocketClockTest, BindingRequestsAreSpacedAndCountedAndTheQueueNeverGrows) {
    UdpPeer peer(false);
    auto s = startedTo(peer.address(), true);
    observe(*s);
    const krel::network::address local = localOf(*s);
    std::size_t media = 0;
    auto sendAndSettle = [&](const std::vector<std::uint8_t>& d) {
        ASSERT_TRUE(peer.sendTo(local, d));
        ASSERT_TRUE(peer.sendTo(local, rtp));
        ASSERT_TRUE(waitDelivered(++media));
    };

    clock.advance_ms(100);
    sendAndSettle(bindingRequest(1));
    clock.advance_ms(25);
    sendAndSettle(bindingResponse(2)); // responses are not rate-limited
    clock.advance_ms(25);
    sendAndSettle(bindingRequest(3)); // 50 ms after the first: dropped
    EXPECT_EQ(s->counters().droppedBindingRequests, 1);
    clock.advance_ms(20);
    sendAndSettle(bindingRequest(4)); // 70 ms after the first accepted one
    EXPECT_EQ(s->queuedRecords(), 3);
    s->tick(1);
    EXPECT_EQ(processed.size(), 3u);
    EXPECT_EQ(s->counters().droppedBindingRequests, 0) << "a tick reports and restarts the counts";
    EXPECT_EQ(s->counters().reportedMissed, 1u);

    // Nine queued records leave seven free: a Binding request is refused, a response still fits.
    for (std::uint8_t i = 0; i < 9; ++i)
        sendAndSettle(bindingResponse(static_cast<std::uint8_t>(10 + i)));
    clock.advance_ms(1000);
    sendAndSettle(bindingRequest(30));
    EXPECT_EQ(s->counters().droppedBindingRequests, 1);
    sendAndSettle(bindingResponse(31));
    EXPECT_EQ(s->queuedRecords(), 10);

    // A flood fills the 16 records; the rest is counted, never queued.
    for (std::uint8_t i = 0; i < 40; ++i)
        ASSERT_TRUE(peer.sendTo(local, bindingResponse(static_cast<std::uint8_t>(40 + i))));
    ASSERT_TRUE(peer.sendTo(local, rtp));
    ASSERT_TRUE(waitDelivered(++media));
    EXPECT_EQ(s->queuedRecords(), UdpSocket::ReceiveRecords);
    EXPECT_EQ(s->counters().droppedStunMessages, 40 - (UdpSocket::ReceiveRecords - 10));
    processed.clear();
    s->tick(1);
    EXPECT_EQ(processed.size(), static_cast<std::size_t>(UdpSocket::ReceiveRecords));
    // All records are free again.
    clock.advance_ms(1000);
    sendAndSettle(bindingRequest(99));
    EXPECT_EQ(s->queuedRecords(), 1);
}

// TURN: a socket with a server and a relayed address on its row, media to a peer through a channel.
class UdpSocketTurnTest : public UdpSocketTest {
protected:
    void SetUp() override {
        auto config = std::make_unique<StunTurnServer>();
        config->address = server.address();
        socket = make({iface(loopback4())});
        ASSERT_EQ(error, 0);
        socket->resetAndGatherCandidates(NatTraversalMode::TurnAlways, std::move(config), {});
        observe(*socket);
        local = localOf(*socket);
        relayed.ipv4 = 0xC6336401; // 198.51.100.1, on the server
        relayed.port = 50000;
        UdpSocketTestAccess::setRelayed(*socket, 0, relayed);
        peer.ipv4 = 0xCB007101; // 203.0.113.1
        peer.port = 7078;
        environment.draw = 0x3FFF;
        socket->start(relayed, peer);
        ASSERT_EQ(socket->state(), UdpSocket::State::Started);
    }

    krel::time::fake_clock clock;
    UdpPeer server{false};
    std::unique_ptr<UdpSocket> socket;
    krel::network::address local, relayed, peer;
};

TEST_F(UdpSocketTurnTest, MediaTravelsInChannelDataAndChannelsAreNumberedInTurn) {
    EXPECT_EQ(socket->selectedChannel(), 0x7FFF) << "the first channel's number is drawn";
    socket->sendPacket(rtp.data(), static_cast<std::int32_t>(rtp.size()));
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(server.receive(got));
    EXPECT_EQ(got, channelData(0x7FFF, rtp));

    krel::network::address second = peer, third = peer;
    second.port = 7080;
    third.port = 7082;
    socket->update(relayed, second);
    EXPECT_EQ(socket->selectedChannel(), 0x4000);
    socket->update(relayed, third);
    EXPECT_EQ(socket->selectedChannel(), 0x4001);
    socket->update(relayed, peer);
    EXPECT_EQ(socket->selectedChannel(), 0x7FFF) << "a known peer keeps its channel";
}

TEST_F(UdpSocketTurnTest, ChannelDataFromTheServerIsUnwrappedOtherwiseDeliveredAsItIs) {
    UdpPeer stranger(false);
    struct Case {
        const char* name;
        bool fromServer;
        int lengthAdjust;
        bool unwrapped;
    } cases[] = {{"from the server", true, 0, true},
                 {"length one short", true, -1, false},
                 {"forged by another sender", false, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sink.count();
        const auto datagram = channelData(0x7FFF, rtp, c.lengthAdjust);
        UdpPeer& from = c.fromServer ? server : stranger;
        ASSERT_TRUE(from.sendTo(local, datagram));
        ASSERT_TRUE(waitDelivered(before + 1));
        const Delivered d = sink.snapshot().back();
        if (c.unwrapped) {
            EXPECT_EQ(d.data, rtp);
            EXPECT_EQ(d.remote, peer);
        } else {
            EXPECT_EQ(d.data, datagram);
            EXPECT_EQ(d.remote, from.address());
        }
    }
}

TEST_F(UdpSocketTest, DataIndicationsFromTheServerCarryTheirPeerWhileNoChannelExists) {
    UdpPeer server(false), stranger(false), media(false);
    auto config = std::make_unique<StunTurnServer>();
    config->address = server.address();
    auto s = make({iface(loopback4())});
    s->resetAndGatherCandidates(NatTraversalMode::TurnAlways, std::move(config), {});
    const krel::network::address local = localOf(*s);
    s->start(local, media.address());
    ASSERT_EQ(s->selectedChannel(), 0);
    krel::network::address other;
    other.ipv4 = 0xCB007101;
    other.port = 9999;
    ASSERT_TRUE(server.sendTo(local, dataIndication(rtp, other)));
    ASSERT_TRUE(waitDelivered(1));
    EXPECT_EQ(sink.snapshot().back().data, rtp);
    EXPECT_EQ(sink.snapshot().back().remote, other);

    // From anyone else it is not believed: its peer field is not taken over.
    const auto forged = dataIndication(rtp, other);
    ASSERT_TRUE(stranger.sendTo(local, forged));
    ASSERT_TRUE(waitDelivered(2));
    EXPECT_EQ(sink.snapshot().back().data, forged);
    EXPECT_EQ(sink.snapshot().back().remote, stranger.address());
}

TEST_F(UdpSocketTurnTest, OnceAChannelExistsDataIndicationsAreDeliveredAsTheyAre) {
    krel::network::address other = peer;
    other.port = 9999;
    const auto indication = dataIndication(rtp, other);
    ASSERT_TRUE(server.sendTo(local, indication));
    ASSERT_TRUE(waitDelivered(1));
    EXPECT_EQ(sink.snapshot().back().data, indication);
    EXPECT_EQ(sink.snapshot().back().remote, server.address());
}

TEST_F(UdpSocketTurnTest, StunInAChannelIsQueuedAsADataIndicationFromTheServer) {
    clock.advance_ms(UdpSocket::BindingRequestSpacingMs); // the rate limit counts from construction
    ASSERT_TRUE(server.sendTo(local, channelData(0x7FFF, bindingRequest(5))));
    ASSERT_TRUE(server.sendTo(local, rtp));
    ASSERT_TRUE(waitDelivered(1));
    ASSERT_EQ(socket->queuedRecords(), 1);
    socket->tick(1);
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].remote, server.address());
    stun::message m;
    krel::array<char> integrity;
    ASSERT_TRUE(stun::decode(m, integrity, reinterpret_cast<const char*>(processed[0].data.data()),
                             static_cast<std::size_t>(processed[0].data.size())));
    EXPECT_EQ(m.message_class, stun::message_class::indication);
    EXPECT_EQ(m.method, stun::method::data);
    krel::network::address named;
    const stun::attribute_ref ref = stun::find_attribute(m.attributes, stun::attribute::xor_peer_address);
    ASSERT_TRUE(stun::get_address(named, m.attributes, ref));
    stun::xor_address(named, m);
    EXPECT_EQ(named.ipv4, peer.ipv4);
    EXPECT_EQ(named.port, peer.port);
    krel::string inner;
    ASSERT_TRUE(stun::get_bytes(inner, m.attributes, stun::find_attribute(m.attributes, stun::attribute::data)));
    EXPECT_EQ(std::vector<std::uint8_t>(inner.begin(), inner.end()), bindingRequest(5));
}

TEST_F(UdpSocketTest, FailingAndClosingWhileMediaFlowsBothWays) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        UdpPeer peer(false);
        sink.closed = false;
        auto s = startedTo(peer.address(), true);
        const krel::network::address local = localOf(*s);
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::thread sender([&] {
            UdpPeer p(false);
            while (!stop.load()) {
                p.sendTo(local, rtp);
                ++sent;
            }
        });
        std::thread other([&] {
            while (!stop.load())
                s->sendPacket(rtp.data(), static_cast<std::int32_t>(rtp.size()));
        });
        const std::size_t before = sink.count();
        ASSERT_TRUE(waitDelivered(before + 20));
        // Fail the socket while both directions are busy, then close it.
        s->start(local, peer.address());
        EXPECT_EQ(s->state(), UdpSocket::State::Error);
        sink.closed = true;
        const std::uint64_t atClose = sent.load();
        EXPECT_TRUE(krel_test::wait_until([&] { return sent.load() >= atClose + 200; }));
        stop = true;
        other.join();
        sender.join();
        s.reset();
        EXPECT_EQ(sink.lateDeliveries.load(), 0);
    }
}

} // namespace
