// The RTP socket against a live TURN server: coturn's turnserver, started by the test on 127.0.0.1 with
// a temporary configuration (long-term credentials, loopback peers allowed) and stopped by its PID.
// The allocation through the 401 challenge, the Refresh, the ChannelBind and media in ChannelData to a
// second local socket and back, a connectivity check through a permission and Send indication, the
// keep-alive round, and a stale nonce (438) answered during keep-alive.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "../../krel/tests/child_process_test_support.h"
#include "../../krel/tests/command_test_support.h"
#include "../../krel/tests/wait_test_support.h"
#include "Rtp_UdpSocket.h"
#include "krel_message_pump.h"
#include "krel_net_low_latency_socket.h"
#include "krel_net_stun.h"
#include "rtp_coturn_test_support.h"
#include "rtp_udp_socket_test_support.h"
#include "sip_log_capture.h"

namespace {

namespace ll = krel::network::low_latency;
namespace stun = krel::network::stun;
using krel::network::address;
using Rtp::Private::IcePacket;
using Rtp::Private::IcePacketPtr;
using Rtp::Private::NatTraversalMode;
using Rtp::Private::SocketKind;
using Rtp::Private::StunTurnServer;
using Rtp::Private::UdpSocket;
using namespace Rtp::test;
using namespace Rtp::test::coturn;

const std::vector<std::uint8_t> kRtp = {0x80, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 9, 0x11, 0x22, 0x33};

class CoturnTest : public ::testing::Test {
protected:
    CoturnTest() : communicator(ll::make_communicator()) {}

    void startSocket(const Coturn& server) {
        krel::network::network_interface lo;
        lo.name = "lo";
        lo.address = loopback4();
        lo.kind = krel::network::interface_kind::loopback;
        const address pair[2] = {address(), address()};
        socket = std::make_unique<UdpSocket>(&environment, *communicator, SocketKind::AudioRtp, pair,
                                             krel::array_const_ref<krel::network::network_interface>(&lo, 1), 0, &sink,
                                             &error, "coturn ");
        ASSERT_EQ(socket->state(), UdpSocket::State::Ready);
        auto config = std::make_unique<StunTurnServer>();
        config->address = loopback4(server.port());
        config->userName = kUser;
        config->password = kPassword;
        config->userAgent = "softphone-test";
        socket->resetAndGatherCandidates(NatTraversalMode::TurnAlways, std::move(config), {});
    }

    // Ticks (each followed by a short wait for the server's answer) until `done` holds; false when
    // it did not within `ticks`.
    template <class F> bool drive(F done, int ticks = 200) {
        for (int i = 0; i < ticks; ++i) {
            if (done())
                return true;
            socket->tick(1);
            krel_test::wait_until([&] { return socket->queuedRecords() > 0; }, std::chrono::milliseconds(20));
        }
        return done();
    }

    static std::string dump(const Sip::test::kept_entries& kept, std::size_t from) {
        std::string out;
        for (std::size_t i = from; i < kept.got.size(); ++i) {
            const auto& e = *kept.got[i];
            out.append(e.message.data(), static_cast<std::size_t>(e.message.size()));
            if (const auto* f = e.find("STUN Message"))
                out.append(" | ").append(f->data(), static_cast<std::size_t>(f->size()));
            out += '\n';
        }
        return out;
    }

    static bool logged(const Sip::test::kept_entries& kept, const char* text, std::size_t from = 0) {
        for (std::size_t i = from; i < kept.got.size(); ++i) {
            const auto& m = kept.got[i]->message;
            if (std::string(m.data(), static_cast<std::size_t>(m.size())).find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // A "Sending STUN packet." entry whose message names `method`.
    static bool sent(const Sip::test::kept_entries& kept, const char* method, std::size_t from = 0) {
        for (std::size_t i = from; i < kept.got.size(); ++i) {
            const auto& e = *kept.got[i];
            const std::string message(e.message.data(), static_cast<std::size_t>(e.message.size()));
            const auto* field = e.find("STUN Message");
            if (message.find("Sending STUN packet.") != std::string::npos && field != nullptr &&
                std::string(field->data(), static_cast<std::size_t>(field->size())).find(method) != std::string::npos)
                return true;
        }
        return false;
    }

    krel::message_pump pump;
    krel::shared_ptr<ll::communicator> communicator;
    FakeEnvironment environment;
    RecordingSink sink;
    std::int32_t error = -1;
    std::unique_ptr<UdpSocket> socket;
};

TEST_F(CoturnTest, AllocationChannelDataChecksAndKeepAlive) {
    if (::access(kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    Sip::test::kept_entries kept;
    Coturn server;
    ASSERT_TRUE(server.ready()) << server.log();
    startSocket(server);

    // Allocate: a 401 first (coturn always challenges), then the signed request.
    ASSERT_TRUE(drive([&] { return socket->gatheringFinished(); })) << server.log();
    const address relayed = socket->rowAddresses(0).relayed;
    ASSERT_EQ(relayed.ipv4, 0x7F000001u) << server.log();
    ASSERT_NE(relayed.port, 0);
    ASSERT_TRUE(kept.flush_through(pump));
    EXPECT_TRUE(logged(kept, "Authenticating with the STUN/TURN server."));
    EXPECT_FALSE(logged(kept, "Failed to authenticate"));

    // Media to a second local socket through a channel: the next ticks refresh the allocation and bind
    // the channel, after which ChannelData is relayed.
    UdpPeer peer(false);
    socket->start(relayed, peer.address());
    ASSERT_EQ(socket->state(), UdpSocket::State::Started);
    ASSERT_NE(socket->selectedChannel(), 0);
    std::vector<std::uint8_t> got;
    std::uint16_t from = 0;
    const bool relayedToPeer = drive([&] {
        socket->sendPacket(kRtp.data(), static_cast<std::int32_t>(kRtp.size()));
        return peer.receive(got, &from, 20);
    });
    ASSERT_TRUE(relayedToPeer) << server.log();
    EXPECT_EQ(got, kRtp);
    EXPECT_EQ(from, relayed.port) << "the peer sees the relayed address";

    // And back: the server wraps the peer's datagram in ChannelData, which the socket unwraps.
    ASSERT_TRUE(peer.sendTo(relayed, kRtp));
    ASSERT_TRUE(krel_test::wait_until([&] { return sink.count() >= 1; }));
    const Delivered back = sink.snapshot().back();
    EXPECT_EQ(back.data, kRtp);
    EXPECT_EQ(back.remote, peer.address());

    // A connectivity check from the relayed candidate to another peer: a CreatePermission, then the
    // check in a Send indication; the peer's answer comes back in a Data indication.
    UdpPeer checker(false);
    int posts = 0;
    socket->setIcePacketMessage(krel::make_message([&] { ++posts; }));
    auto packet = std::make_unique<IcePacket>();
    packet->localAddress = relayed;
    packet->remoteAddress = checker.address();
    packet->message.message_class = stun::message_class::request;
    stun::new_transaction_id(packet->message);
    stun::encode(packet->message, packet->bytes, true);
    const stun::message sentCheck = packet->message;
    socket->iceWritePacket(std::move(packet));
    std::vector<std::uint8_t> request;
    ASSERT_TRUE(drive([&] { return checker.receive(request, &from, 5); })) << server.log();
    EXPECT_EQ(from, relayed.port);
    stun::message m;
    krel::array<char> integrity;
    ASSERT_TRUE(stun::decode(m, integrity, reinterpret_cast<const char*>(request.data()), request.size()));
    ASSERT_TRUE(std::equal(m.transaction_id, m.transaction_id + 12, sentCheck.transaction_id));
    stun::message answer = m;
    answer.message_class = stun::message_class::success_response;
    answer.attributes.clear();
    krel::array<char> answerBytes;
    stun::encode(answer, answerBytes, true);
    ASSERT_TRUE(checker.sendTo(relayed, std::vector<std::uint8_t>(answerBytes.data(), answerBytes.data() + answerBytes.size())));
    std::deque<IcePacketPtr> taken;
    ASSERT_TRUE(drive([&] {
        pump.run_until_idle();
        socket->takeIcePackets(taken);
        return !taken.empty();
    }));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(taken[0]->failed);
    EXPECT_EQ(taken[0]->message.message_class, stun::message_class::success_response);
    EXPECT_EQ(taken[0]->localAddress, relayed);
    EXPECT_EQ(taken[0]->remoteAddress, checker.address());

    // The keep-alive round (a late tick runs the period out at once): Refresh, Binding, ChannelBind,
    // all answered, the allocation kept.
    ASSERT_TRUE(kept.flush_through(pump));
    const std::size_t mark = kept.got.size();
    socket->tick(Rtp::Private::StunTransaction::KeepAlivePeriod);
    (void)drive([] { return false; }, 20);
    ASSERT_TRUE(kept.flush_through(pump));
    EXPECT_TRUE(sent(kept, "Refresh", mark));
    EXPECT_TRUE(sent(kept, "Channel Bind", mark)) << dump(kept, mark);
    EXPECT_FALSE(logged(kept, "The TURN Refresh request failed.", mark));
    EXPECT_FALSE(logged(kept, "STUN request timed out.", mark));
    EXPECT_EQ(socket->rowAddresses(0).relayed, relayed);
    got.clear();
    socket->sendPacket(kRtp.data(), static_cast<std::int32_t>(kRtp.size()));
    ASSERT_TRUE(peer.receive(got)) << "the renewed channel still carries media";
    EXPECT_EQ(got, kRtp);
}

TEST_F(CoturnTest, AStaleNonceIsAnsweredDuringKeepAlive) {
    if (::access(kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed (scripts/install-deps.sh)";
    Sip::test::kept_entries kept;
    Coturn server(1); // nonces last one second on the server's own clock
    ASSERT_TRUE(server.ready()) << server.log();
    startSocket(server);
    ASSERT_TRUE(drive([&] { return socket->gatheringFinished(); })) << server.log();
    const address relayed = socket->rowAddresses(0).relayed;
    ASSERT_NE(relayed.port, 0) << server.log();
    // The server's nonce runs out on its own clock, which the test cannot move: keep the allocation
    // alive until the server calls the nonce stale, which it does once its second is up.
    const std::size_t first = kept.got.size();
    std::size_t mark = first;
    bool reauthenticated = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !reauthenticated && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(kept.flush_through(pump));
        mark = kept.got.size();
        socket->tick(Rtp::Private::StunTransaction::KeepAlivePeriod);
        (void)drive([] { return false; }, 20);
        ASSERT_TRUE(kept.flush_through(pump));
        reauthenticated = logged(kept, "Authenticating with the STUN/TURN server.", mark);
        ASSERT_FALSE(logged(kept, "The TURN Refresh request failed.", mark)) << dump(kept, first) << server.log();
    }
    EXPECT_TRUE(reauthenticated) << "the 438 is taken up" << dump(kept, first) << server.log();
    EXPECT_FALSE(logged(kept, "The TURN Refresh request failed.", mark)) << server.log();
    EXPECT_EQ(socket->rowAddresses(0).relayed, relayed);
}

} // namespace
