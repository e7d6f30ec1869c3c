// The network path of a media stream, two paths joined by memory sockets: RTP and RTCP plain, under
// SDES keys and under DTLS-SRTP; the refusal to send without required keys; forged, replayed and
// truncated datagrams; the bounded queues; the packet-bytes log switch; the port choice; the receive
// rules (probation, jumps, padding, address learning, loss simulation) and telephone events.

#include "Rtp_Network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "krel_message_pump.h"
#include "rtp_network_dtls_test_support.h"
#include "rtp_network_test_support.h"
#include "sip_log_capture.h"

namespace {

using namespace Rtp::test;
using Rtp::Private::DatagramKind;
using Rtp::Private::classifyDatagram;
using Rtp::Private::NetworkDtls;
using Rtp::Private::NetworkSrtpTestPeer;
using State = Network::State;
using Mode = Rtp::Settings::SecurityMode;

Bytes payloadOf(int i, std::size_t n = 20) {
    Bytes p(n);
    for (std::size_t k = 0; k < n; ++k)
        p[k] = static_cast<std::uint8_t>(i * 7 + k);
    return p;
}

// Both paths Ready and then Started towards each other.
void bringUp(krel::message_pump& pump, LinkedPaths& link, bool mux, int sdesProfile = 0,
             NetworkDtls::Mode aliceDtls = NetworkDtls::Mode::Unspecified,
             NetworkDtls::Mode bobDtls = NetworkDtls::Mode::Unspecified) {
    pump.run_until_idle();
    ASSERT_EQ(link.alice.network->state(), State::Ready);
    ASSERT_EQ(link.bob.network->state(), State::Ready);
    auto a = link.parametersFor(link.alice, link.bob, mux);
    auto b = link.parametersFor(link.bob, link.alice, mux);
    a.dtlsMode = aliceDtls;
    b.dtlsMode = bobDtls;
    a.remoteFingerprint = sharedIdentity(1).fingerprint;
    b.remoteFingerprint = sharedIdentity(0).fingerprint;
    if (sdesProfile != 0) {
        a.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(sdesProfile, true));
        b.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(sdesProfile, false));
    }
    link.alice.network->start(std::move(a));
    link.bob.network->start(std::move(b));
    ASSERT_EQ(link.alice.network->state(), State::Started);
    ASSERT_EQ(link.bob.network->state(), State::Started);
}

void sendFromAlice(LinkedPaths& link, int count, int first = 0) {
    for (int i = first; i < first + count; ++i) {
        const Bytes p = payloadOf(i);
        link.alice.network->payloadSink().payloadSinkWrite(false, 160u * static_cast<std::uint32_t>(i), p.data(),
                                                           static_cast<std::int32_t>(p.size()));
    }
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Plain and under SDES keys of a counter-mode and a GCM profile, RTCP multiplexed or on its own
// socket: every payload Alice writes reaches Bob's media stream in order with its own bytes and
// extended sequence number (the first held until the second confirms the source), the first three
// carry the marker, protected datagrams never carry the plaintext, and each side reads the other's
// RTCP and learns its address.
TEST(RtpNetwork, TwoPathsCarryRtpAndRtcp) {
    for (const int profile : {0, 1, 7})
        for (const bool mux : {false, true}) {
            SCOPED_TRACE("profile " + std::to_string(profile) + (mux ? ", rtcp-mux" : ", separate RTCP"));
            krel::message_pump pump;
            LinkedPaths link;
            bringUp(pump, link, mux, profile);
            ASSERT_EQ(link.alice.network->payloadSink().payloadSinkReady(), true);
            sendFromAlice(link, 30);
            std::vector<Bytes> wire;
            link.carry(&wire);
            pump.run_until_idle();
            link.carry(&wire);
            pump.run_until_idle();

            const auto& got = link.bob.sink.got;
            ASSERT_EQ(got.size(), 30u);
            for (int i = 0; i < 30; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(got[i].payload, payloadOf(i));
                EXPECT_EQ(got[i].extendedSequence, 1001u + i);
                EXPECT_EQ(got[i].timestamp, 160u * i);
                EXPECT_EQ(got[i].ssrc, 0xA11CE001u);
                EXPECT_EQ(got[i].marker, i < 3);
            }
            for (int i = 0; i < 30; ++i) {
                bool seen = false;
                for (const Bytes& d : wire)
                    seen |= contains(d, payloadOf(i));
                EXPECT_EQ(seen, profile == 0) << i;
            }

            const auto aliceCounters = link.alice.network->counters();
            const auto bobCounters = link.bob.network->counters();
            EXPECT_GE(aliceCounters.rtcpRead, 1u);
            EXPECT_GE(bobCounters.rtcpRead, 1u);
            EXPECT_EQ(bobCounters.rtcpRejected, 0u);
            EXPECT_EQ(bobCounters.receiver.srtpRejected, 0u);
            krel::network::address rtp, rtcp;
            link.bob.network->learnedRemoteAddresses(rtp, rtcp);
            EXPECT_EQ(rtp, link.alice.data().local); // 10 packets from one address
            EXPECT_EQ(rtcp, mux ? link.alice.data().local : link.alice.control().local);
            EXPECT_EQ(NetworkTestPeer::shared(*link.bob.network).remoteSsrc, 0xA11CE001u);
        }
}

// DTLS-SRTP between two paths over the memory sockets, Required on both sides, the datagrams arriving
// on another thread: nothing but handshake datagrams leaves before the keys are in place (no RTP, no
// RTCP), then media flows under the exported keys, which match on the two sides.
TEST(RtpNetwork, DtlsSrtpBetweenTwoPaths) {
    ASSERT_TRUE(sharedIdentity(0).ok && sharedIdentity(1).ok);
    for (const bool mux : {true, false}) {
        SCOPED_TRACE(mux ? "rtcp-mux" : "separate RTCP");
        auto aliceSettings = defaultNetworkSettings();
        auto bobSettings = defaultNetworkSettings();
        aliceSettings->Srtp_.Outgoing.Dtls_.Mode = Mode::Required;
        bobSettings->Srtp_.Outgoing.Dtls_.Mode = Mode::Required;
        krel::message_pump pump;
        LinkedPaths link(aliceSettings, bobSettings, settingsWith(sharedIdentity(0)), settingsWith(sharedIdentity(1)));
        bringUp(pump, link, mux, 0, NetworkDtls::Mode::Active, NetworkDtls::Mode::Passive);

        std::vector<Bytes> wire;
        int rounds = 0;
        auto& aliceShared = NetworkTestPeer::shared(*link.alice.network);
        auto& bobShared = NetworkTestPeer::shared(*link.bob.network);
        while (rounds++ < 4000 && !(link.alice.network->dtls().state() == NetworkDtls::State::Finished &&
                                    link.bob.network->dtls().state() == NetworkDtls::State::Finished)) {
            // Media written during the handshake must not leave while the writer has no keys.
            const bool aliceKeyed = aliceShared.srtp != nullptr;
            const bool bobKeyed = bobShared.srtp != nullptr;
            sendFromAlice(link, 1, 0);
            for (auto* end : {&link.alice, &link.bob})
                for (auto* socket : {&end->data(), &end->control()})
                    for (const Bytes& d : socket->sent) {
                        if (!(end == &link.alice ? aliceKeyed : bobKeyed)) {
                            EXPECT_EQ(classifyDatagram(krel::array_const_ref<unsigned char>(d.data(), static_cast<std::int32_t>(d.size())), mux),
                                      DatagramKind::Dtls);
                        }
                    }
            // Datagrams arrive on a socket thread of their own, as they do in the program.
            bool moved = false;
            std::thread socketThread([&] { moved = link.carry(&wire); });
            socketThread.join();
            pump.run_once(moved ? 0 : 2);
        }
        ASSERT_EQ(link.alice.network->dtls().state(), NetworkDtls::State::Finished);
        ASSERT_EQ(link.bob.network->dtls().state(), NetworkDtls::State::Finished);
        EXPECT_TRUE(link.bob.sink.got.empty());
        pump.run_until_idle();
        ASSERT_TRUE(aliceShared.srtp && bobShared.srtp);
        EXPECT_EQ(aliceShared.security.keyExchange, NetworkDtls::KeyExchange::Dtls);
        const InstalledKeys a = installedKeys(*aliceShared.srtp);
        const InstalledKeys b = installedKeys(*bobShared.srtp);
        EXPECT_EQ(a.localKey, b.remoteKey);
        EXPECT_EQ(a.remoteKey, b.localKey);

        wire.clear();
        sendFromAlice(link, 5, 100);
        link.carry(&wire);
        pump.run_until_idle();
        link.carry(&wire);
        pump.run_until_idle();
        ASSERT_EQ(link.bob.sink.got.size(), 5u);
        EXPECT_EQ(link.bob.sink.got.back().payload, payloadOf(104));
        // RTCP started once DTLS finished, protected: each side reads the other's reports.
        NetworkTestPeer::ctrlWrite(*link.alice.network, Rtp::Private::NetworkRtcp::Request::Periodic);
        NetworkTestPeer::ctrlWrite(*link.bob.network, Rtp::Private::NetworkRtcp::Request::Periodic);
        link.carry();
        pump.run_until_idle();
        EXPECT_GE(link.bob.network->counters().rtcpRead, 1u);
        EXPECT_GE(link.alice.network->counters().rtcpRead, 1u);
    }
}

// With SRTP required and no keys installed nothing leaves the path: no media, no keep-alive, no
// telephone event, no key-frame request, no RTCP. Plain RTP and RTCP that arrive are refused too.
TEST(RtpNetwork, RequiredSrtpWithoutKeysSendsNothing) {
    for (const bool zrtp : {false, true}) {
        SCOPED_TRACE(zrtp ? "ZRTP required" : "DTLS required");
        auto settings = defaultNetworkSettings();
        (zrtp ? settings->Srtp_.Outgoing.Zrtp_.Mode : settings->Srtp_.Outgoing.Dtls_.Mode) = Mode::Required;
        krel::message_pump pump;
        LinkedPaths link(settings, defaultNetworkSettings());
        // No DTLS role asked for: the exchange never runs, so keys never come.
        bringUp(pump, link, true);
        auto& sink = link.alice.network->payloadSink();
        EXPECT_FALSE(sink.payloadSinkReady());
        sendFromAlice(link, 3);
        const Bytes p = payloadOf(1);
        sink.payloadSinkTick(false, 99999, p.data(), static_cast<std::int32_t>(p.size()), true);
        EXPECT_EQ(sink.payloadSinkWriteDTMF(1000, 5, false), 0);
        NetworkTestPeer::shared(*link.alice.network).firPending = true;
        link.alice.network->tick(false, 123456, p.data(), static_cast<std::int32_t>(p.size()), true);
        NetworkTestPeer::ctrlWrite(*link.alice.network, Rtp::Private::NetworkRtcp::Request::KeyFrame);
        pump.run_until_idle();
        EXPECT_TRUE(link.alice.data().sent.empty());
        EXPECT_TRUE(link.alice.control().sent.empty());
        EXPECT_EQ(NetworkTestPeer::shared(*link.alice.network).packetsSent, 0u);

        // Bob (plain) sends to Alice, who requires SRTP: refused, nothing delivered, no source.
        const Bytes q = payloadOf(2);
        for (int i = 0; i < 5; ++i)
            link.bob.network->payloadSink().payloadSinkWrite(false, 160u * i, q.data(), static_cast<std::int32_t>(q.size()));
        link.carry();
        pump.run_until_idle();
        EXPECT_TRUE(link.alice.sink.got.empty());
        EXPECT_EQ(link.alice.network->counters().receiver.plainRefused, 5u);
        EXPECT_FALSE(NetworkTestPeer::shared(*link.alice.network).remoteSource.has_value());
        EXPECT_EQ(link.alice.network->counters().rtcpRead, 0u);
    }
}

// What the receiving stream state looks like from outside, for "nothing moved" checks.
struct ReceiveState {
    NetworkSrtpTestPeer::Snapshot srtp;
    bool hasSource = false;
    std::uint32_t sourceSsrc = 0, maxSequence = 0, received = 0, badSequence = 0, remoteSsrc = 0;
    std::uint32_t reportsAboutUs = 0;
    bool keyFrameRequested = false;
    std::size_t delivered = 0;
    krel::network::address learnedRtp, learnedRtcp;
    std::uint64_t rtcpRead = 0;
    bool operator==(const ReceiveState&) const = default;
};
ReceiveState receiveState(PathEnd& end) {
    ReceiveState s;
    auto& shared = NetworkTestPeer::shared(*end.network);
    if (shared.srtp)
        s.srtp = NetworkSrtpTestPeer::snapshot(*shared.srtp);
    if (shared.remoteSource) {
        s.hasSource = true;
        s.sourceSsrc = shared.remoteSource->ssrc;
        s.maxSequence = shared.remoteSource->maxSequence;
        s.received = shared.remoteSource->received;
        s.badSequence = shared.remoteSource->badSequence;
    }
    s.remoteSsrc = shared.remoteSsrc;
    s.reportsAboutUs = shared.peer.reportsAboutUs;
    s.keyFrameRequested = shared.peer.keyFrameRequested;
    s.delivered = end.sink.got.size();
    end.network->learnedRemoteAddresses(s.learnedRtp, s.learnedRtcp);
    s.rtcpRead = end.network->counters().rtcpRead;
    return s;
}

// Under SDES keys, after a run of good packets: forged, replayed, truncated and junk datagrams move
// nothing (keys' state, replay windows, the remote source, the remote SSRC, learned addresses, RTCP
// results) and deliver nothing; a good packet afterwards still flows.
TEST(RtpNetwork, ForgedDatagramsMoveNothing) {
    for (const int profile : {1, 8})
        for (const bool mux : {true, false}) {
            SCOPED_TRACE("profile " + std::to_string(profile) + (mux ? ", rtcp-mux" : ", separate RTCP"));
            krel::message_pump pump;
            LinkedPaths link;
            bringUp(pump, link, mux, profile);
            sendFromAlice(link, 12);
            std::vector<Bytes> wire;
            link.carry(&wire);
            pump.run_until_idle();
            link.carry(&wire);
            pump.run_until_idle();
            ASSERT_EQ(link.bob.sink.got.size(), 12u);
            // The last RTP and the last RTCP datagram Alice sent.
            Bytes rtp, rtcp;
            for (const Bytes& d : wire) {
                const auto kind = classifyDatagram(krel::array_const_ref<unsigned char>(d.data(), static_cast<std::int32_t>(d.size())), true);
                (kind == DatagramKind::Rtcp ? rtcp : rtp) = d;
            }
            ASSERT_FALSE(rtp.empty());
            ASSERT_FALSE(rtcp.empty());

            const auto flip = [](Bytes d, std::size_t at) {
                d[at < d.size() ? at : d.size() - 1] ^= 0x01;
                return d;
            };
            Bytes plainNewSsrc = {0x80, 0x00, 0x12, 0x34, 0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
            Bytes wrongSsrc = rtp;
            wrongSsrc[11] ^= 0x55;
            Bytes extensionPastEnd = {0x90, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0xA1, 0x1C, 0xE0, 0x01, 0xBE, 0xDE, 0x00, 0x40, 1};
            const struct {
                const char* name;
                Bytes datagram;
                bool rtcpSocket; // arrives on the control socket (only without multiplexing)
            } cases[] = {
                {"replayed RTP", rtp, false},
                {"RTP tag flipped", flip(rtp, rtp.size() - 1), false},
                {"RTP ciphertext flipped", flip(rtp, 14), false},
                {"RTP sequence changed", flip(rtp, 3), false},
                {"RTP wrong SSRC", wrongSsrc, false},
                {"RTP tag cut", Bytes(rtp.begin(), rtp.end() - 4), false},
                {"RTP truncated to 11 bytes", Bytes(rtp.begin(), rtp.begin() + 11), false},
                {"RTP header only", Bytes(rtp.begin(), rtp.begin() + 12), false},
                {"plain RTP, new SSRC", plainNewSsrc, false},
                {"extension past the end", extensionPastEnd, false},
                {"junk DTLS first byte", Bytes{22, 0xFE, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}, false},
                {"ZRTP-looking", Bytes{0x10, 0, 0, 1, 'Z', 'R', 'T', 'P', 0, 0, 0, 1, 0x50, 0x5A, 0, 3}, false},
                {"STUN-looking", Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
                {"unknown first byte", Bytes{0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, false},
                {"replayed SRTCP", rtcp, !mux},
                {"SRTCP tag flipped", flip(rtcp, rtcp.size() - 1), !mux},
                {"SRTCP index flipped", flip(rtcp, rtcp.size() - (profile == 8 ? 17 : 11)), !mux},
                {"SRTCP truncated", Bytes(rtcp.begin(), rtcp.begin() + 8), !mux},
                {"plain RTCP receiver report", Bytes{0x81, 201, 0, 7, 0xDE, 0xAD, 0xBE, 0xEF, 0xB0, 0xB0, 0, 2, 0, 0, 0, 5,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                 !mux},
                {"empty-ish", Bytes{0x80}, false},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                const ReceiveState before = receiveState(link.bob);
                MemorySocket& socket = c.rtcpSocket ? link.bob.control() : link.bob.data();
                socket.receive(c.datagram, testAddress(66, 6666));
                pump.run_until_idle();
                EXPECT_EQ(receiveState(link.bob), before);
            }
            // A valid packet still goes through after all that.
            sendFromAlice(link, 1, 50);
            link.carry();
            pump.run_until_idle();
            ASSERT_EQ(link.bob.sink.got.size(), 13u);
            EXPECT_EQ(link.bob.sink.got.back().payload, payloadOf(50));
        }
}

// The cross-thread queues are bounded: RTCP datagrams beyond 256 and write requests beyond 16 that
// arrive before the main loop runs are dropped and counted; what was kept is read in arrival order.
TEST(RtpNetwork, QueuesAreBounded) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, true);
    pump.run_until_idle();
    link.carry();
    pump.run_until_idle();
    const std::uint64_t readBefore = link.bob.network->counters().rtcpRead;
    const std::uint64_t queuedBefore = link.bob.network->counters().receiver.rtcpQueued;
    // Sender reports from Alice's SSRC with rising RTP timestamps: the last one read gives the value.
    for (std::uint32_t i = 0; i < 300; ++i) {
        Bytes sr = {0x80, 200, 0, 6, 0xA1, 0x1C, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        sr[16] = static_cast<std::uint8_t>(i >> 24);
        sr[17] = static_cast<std::uint8_t>(i >> 16);
        sr[18] = static_cast<std::uint8_t>(i >> 8);
        sr[19] = static_cast<std::uint8_t>(i);
        link.bob.data().receive(sr, link.alice.data().local);
    }
    auto counters = link.bob.network->counters();
    EXPECT_EQ(counters.rtcpQueueDropped, 300u - Network::maxQueuedRtcpPackets);
    EXPECT_EQ(counters.receiver.rtcpQueued - queuedBefore, Network::maxQueuedRtcpPackets);
    pump.run_until_idle();
    counters = link.bob.network->counters();
    EXPECT_EQ(counters.rtcpRead - readBefore, Network::maxQueuedRtcpPackets);
    EXPECT_EQ(NetworkTestPeer::shared(*link.bob.network).peer.remoteRtpTimestamp, Network::maxQueuedRtcpPackets - 1);

    // Key-frame requests from a media thread's ticks: 20 before the main loop runs.
    const Bytes p = payloadOf(0);
    for (int i = 0; i < 20; ++i) {
        NetworkTestPeer::shared(*link.alice.network).firPending = true;
        link.alice.network->tick(false, 0, p.data(), static_cast<std::int32_t>(p.size()), false);
    }
    EXPECT_EQ(link.alice.network->counters().writeRequestsDropped, 20u - Network::maxQueuedWriteRequests);
    const std::uint64_t sentBefore = link.alice.network->counters().rtcpSent;
    pump.run_until_idle();
    EXPECT_EQ(link.alice.network->counters().rtcpSent - sentBefore, Network::maxQueuedWriteRequests);
}

// Packet log entries carry headers and sizes; the bytes (plain or protected) appear only with the
// diagnostic switch on.
TEST(RtpNetwork, PacketBytesOnlyBehindTheLogSwitch) {
    for (const bool logBytes : {false, true}) {
        SCOPED_TRACE(logBytes ? "switch on" : "switch off");
        krel::message_pump pump;
        Sip::test::kept_entries kept;
        LinkedPaths link(defaultNetworkSettings(), defaultNetworkSettings(), {}, {}, logBytes);
        bringUp(pump, link, true, 1);
        sendFromAlice(link, 3);
        link.carry();
        pump.run_until_idle();
        ASSERT_EQ(link.bob.sink.got.size(), 3u);
        ASSERT_TRUE(kept.flush_through(pump));
        int encrypted = 0, decrypted = 0;
        std::string hexPayload;
        for (std::uint8_t b : payloadOf(1)) {
            const char* digits = "0123456789ABCDEF";
            hexPayload += digits[b >> 4];
            hexPayload += digits[b & 15];
        }
        for (const auto& e : kept.got) {
            const std::string details(e->details.data(), static_cast<std::size_t>(e->details.size()));
            const bool enc = details.find("Encrypted SRTP packet #") != std::string::npos;
            const bool dec = details.find("Decrypted SRTP packet #") != std::string::npos;
            encrypted += enc;
            decrypted += dec;
            if (!enc && !dec)
                continue;
            EXPECT_NE(e->find("SRTP Packet Size"), nullptr);
            EXPECT_NE(e->find("Sequence Number"), nullptr);
            EXPECT_EQ(e->find("SRTP Packet") != nullptr, logBytes);
            EXPECT_EQ(e->find(enc ? "RTP Packet" : "Decrypted Payload") != nullptr, logBytes);
        }
        EXPECT_EQ(encrypted, 3);
        EXPECT_EQ(decrypted, 3);
        // Without the switch no entry holds a payload's bytes in any form.
        if (!logBytes)
            for (const auto& e : kept.got)
                for (const auto* node : e->data) {
                    const std::string text(node->value.data(), static_cast<std::size_t>(node->value.size()));
                    EXPECT_EQ(text.find(hexPayload), std::string::npos);
                }
    }
}

} // namespace

namespace {

using Result = NetworkSocketFactory::Result;

// Construction draws a port pair in the settings' range and retries only while the ports are in use:
// ten retries, so eleven refusals leave the path in Error with no notification.
TEST(RtpNetwork, PortPairsAndBindRetries) {
    krel::message_pump pump;
    {
        // Every draw lands on an even RTP port in 4000..4998 with RTCP one above.
        auto settings = defaultNetworkSettings();
        for (const std::uint32_t r : {0u, 1u, 2u, 500u, 997u}) {
            EXPECT_EQ(Network::rtpPortFor(4000, 4999, r), (4001 + r) & ~1u) << r;
        }
        std::uint32_t seen = 0;
        for (int i = 0; i < 40; ++i) {
            PathEnd end(1, 1, settings);
            ASSERT_EQ(end.factory.ports.size(), 2u);
            const std::uint16_t rtp = end.factory.ports[0];
            EXPECT_EQ(rtp % 2, 0);
            EXPECT_GE(rtp, 4000);
            EXPECT_LE(rtp, 4998);
            EXPECT_EQ(end.factory.ports[1], rtp + 1);
            EXPECT_EQ(end.factory.kinds[0], Rtp::Private::SocketKind::AudioRtp);
            EXPECT_EQ(end.factory.kinds[1], Rtp::Private::SocketKind::AudioRtcp);
            seen |= rtp != end.factory.ports[0] ? 0 : 1u << (rtp % 32 / 2);
        }
        EXPECT_GT(__builtin_popcount(seen), 1);
    }
    const struct {
        const char* name;
        std::vector<Result> script;
        State expected;
        std::size_t creations;
    } cases[] = {
        {"bound at once", {}, State::Ready, 2},
        {"ten data refusals", std::vector<Result>(10, Result::AddressInUse), State::Ready, 12},
        {"eleven data refusals", std::vector<Result>(11, Result::AddressInUse), State::Error, 11},
        {"control in use once", {Result::Bound, Result::AddressInUse}, State::Ready, 4},
        {"other failure", {Result::Failed}, State::Error, 1},
        {"control fails otherwise", {Result::Bound, Result::Failed}, State::Error, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySocketFactory factory(1);
        factory.script.assign(c.script.begin(), c.script.end());
        NetworkShared shared;
        RecordingPacketSink sink;
        Network::Options o;
        o.settings = defaultNetworkSettings();
        Network network(std::move(o), shared, sink, factory);
        int notified = 0;
        network.setStateChangedCallback(krel::callback<void()>([&] { ++notified; }));
        pump.run_until_idle();
        EXPECT_EQ(network.state(), c.expected);
        EXPECT_EQ(factory.ports.size(), c.creations);
        EXPECT_EQ(notified, c.expected == State::Ready ? 1 : 0);
        EXPECT_TRUE(network.errors().empty());
    }
}

// A socket failure fails the path once, with the sockets' own errors (a "Network Unreachable" one
// picks that socket's list); later failures are ignored; start does nothing outside Ready.
TEST(RtpNetwork, SocketFailureAndStartOutsideReady) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, false);
    pump.run_until_idle();
    int notified = 0;
    link.alice.network->setStateChangedCallback(krel::callback<void()>([&] { ++notified; }));
    link.alice.control().ownErrors.push(
        krel::error_value(krel::network::socket_error::network_unreachable, krel::network::socket_error::domain()),
        KREL_LOCATION);
    link.alice.data().ownErrors.push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION);
    link.alice.data().setState(NetworkSocket::State::Error);
    pump.run_until_idle();
    EXPECT_EQ(link.alice.network->state(), State::Error);
    const krel::error_stack errors = link.alice.network->errors();
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(std::string(errors[0].note.view()), "RTP socket failure.");
    EXPECT_TRUE(errors.contains(
        krel::error_value(krel::network::socket_error::network_unreachable, krel::network::socket_error::domain())));
    link.alice.control().setState(NetworkSocket::State::Error);
    pump.run_until_idle();
    EXPECT_EQ(link.alice.network->errors().size(), 2);
    EXPECT_EQ(notified, 1);

    // start in Error releases the keys and does nothing.
    auto p = link.parametersFor(link.alice, link.bob, false);
    p.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(1, true));
    link.alice.network->start(std::move(p));
    EXPECT_EQ(link.alice.network->state(), State::Error);
    EXPECT_FALSE(NetworkTestPeer::shared(*link.alice.network).srtp);
}

// stop clears what belongs to one start (sender-report counts, the remote source, learned addresses,
// the DTMF event); startOrUpdate on a Started path updates the sockets instead of starting them again.
TEST(RtpNetwork, StopAndUpdate) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, true);
    sendFromAlice(link, 12);
    link.carry();
    pump.run_until_idle();
    auto& aliceShared = NetworkTestPeer::shared(*link.alice.network);
    auto& bobShared = NetworkTestPeer::shared(*link.bob.network);
    EXPECT_EQ(aliceShared.srPacketCount, 12u);
    ASSERT_TRUE(bobShared.remoteSource);
    krel::network::address rtp, rtcp;
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_FALSE(rtp == krel::network::address{});

    // The session's look-up of a local address asks the data socket, then the control socket.
    link.alice.data().cellular = 2;
    link.alice.control().cellular = 1;
    link.alice.control().local = testAddress(77, 7);
    EXPECT_EQ(link.alice.network->localAddressInfo(link.alice.data().local), 2);
    EXPECT_EQ(link.alice.network->localAddressInfo(testAddress(77, 7)), 1);
    EXPECT_EQ(link.alice.network->localAddressInfo(testAddress(99, 1)), 0);

    link.alice.network->startOrUpdate(link.parametersFor(link.alice, link.bob, true));
    EXPECT_EQ(link.alice.data().starts, 1);
    EXPECT_EQ(link.alice.data().updates, 1);

    link.alice.network->stop();
    link.bob.network->stop();
    EXPECT_EQ(link.alice.network->state(), State::Ready);
    EXPECT_EQ(aliceShared.srPacketCount, 0u);
    EXPECT_EQ(aliceShared.srOctetCount, 0u);
    EXPECT_FALSE(bobShared.remoteSource);
    EXPECT_EQ(bobShared.remoteSsrc, 0u);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_TRUE(rtp == krel::network::address{});
    EXPECT_TRUE(rtcp == krel::network::address{});
    // Nothing leaves a stopped path.
    link.alice.data().sent.clear();
    sendFromAlice(link, 1, 20);
    EXPECT_TRUE(link.alice.data().sent.empty());
}

// SDES keys replace keys of no higher rank (none, SDES) and never DTLS or ZRTP keys.
TEST(RtpNetwork, SdesRankRule) {
    const struct {
        NetworkDtls::KeyExchange installed;
        bool replaced;
    } cases[] = {
        {NetworkDtls::KeyExchange::None, true},
        {NetworkDtls::KeyExchange::Sdes, true},
        {NetworkDtls::KeyExchange::Dtls, false},
        {NetworkDtls::KeyExchange::Zrtp, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(NetworkDtls::keyExchangeName(c.installed));
        krel::message_pump pump;
        LinkedPaths link;
        pump.run_until_idle();
        auto& shared = NetworkTestPeer::shared(*link.alice.network);
        shared.security.keyExchange = c.installed;
        shared.srtp = std::make_unique<NetworkSrtp>(sdesKeys(7, true), krel::optional<NetworkSrtp::KeyMaterial>(), false,
                                                    krel::string_ref("old"));
        const NetworkSrtp* old = shared.srtp.get();
        auto p = link.parametersFor(link.alice, link.bob, true);
        p.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(1, true));
        link.alice.network->start(std::move(p));
        EXPECT_EQ(shared.srtp.get() != old, c.replaced);
        if (c.replaced) {
            EXPECT_EQ(std::string(shared.security.outgoingDescription.view()), "AES_CM_128_HMAC_SHA1_80, SDES");
            EXPECT_EQ(shared.security.keyExchange, NetworkDtls::KeyExchange::Sdes);
        }
    }
}

Bytes rtpPacket(std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t timestamp, const Bytes& payload,
                std::uint8_t firstByte = 0x80) {
    Bytes p = {firstByte, 0x08, static_cast<std::uint8_t>(sequence >> 8), static_cast<std::uint8_t>(sequence),
               static_cast<std::uint8_t>(timestamp >> 24), static_cast<std::uint8_t>(timestamp >> 16),
               static_cast<std::uint8_t>(timestamp >> 8), static_cast<std::uint8_t>(timestamp),
               static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
               static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// The receive rules on plain RTP, packet by packet: what each step delivers (as extended sequence
// numbers), with probation of a new source, a confirmed jump, a source change while one is held,
// reordering, padding, short and overlong packets.
TEST(RtpNetwork, ReceiveRules) {
    const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes padded3 = body;
    padded3.back() = 3;
    Bytes padded4 = body;
    padded4.back() = 4;
    Bytes extension = rtpPacket(7, 11, 0, {0xBE, 0xDE, 0x00, 0x01, 9, 9, 9, 9, 1, 2}, 0x90);
    Bytes extensionPastEnd = rtpPacket(7, 11, 0, {0xBE, 0xDE, 0x00, 0x09, 9, 9}, 0x90);
    struct Step {
        Bytes datagram;
        std::vector<std::uint32_t> delivered; // extended sequence numbers, in delivery order
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"new source: first held, second delivers both",
         {{rtpPacket(7, 10, 0, body), {}}, {rtpPacket(7, 11, 160, body), {10, 11}}, {rtpPacket(7, 12, 320, body), {12}}}},
        {"another source in between discards the held packet",
         {{rtpPacket(7, 10, 0, body), {}}, {rtpPacket(8, 500, 0, body), {}}, {rtpPacket(8, 501, 0, body), {500, 501}}}},
        {"a jump of 5000 is held until the next in sequence",
         {{rtpPacket(7, 10, 0, body), {}},
          {rtpPacket(7, 11, 0, body), {10, 11}},
          {rtpPacket(7, 5011, 0, body), {}},
          {rtpPacket(7, 5012, 0, body), {5011, 5012}},
          {rtpPacket(7, 5013, 0, body), {5013}}}},
        {"wrap and late packet",
         {{rtpPacket(7, 65534, 0, body), {}},
          {rtpPacket(7, 65535, 0, body), {65534, 65535}},
          {rtpPacket(7, 1, 0, body), {65537}},
          {rtpPacket(7, 0, 0, body), {65536}}}},
        {"padding of 3 kept, 4 dropped",
         {{rtpPacket(7, 10, 0, padded3, 0xA0), {}}, {rtpPacket(7, 11, 0, padded3, 0xA0), {10, 11}},
          {rtpPacket(7, 12, 0, padded4, 0xA0), {}}}},
        {"short, empty and overlong packets dropped",
         {{rtpPacket(7, 10, 0, body), {}},
          {rtpPacket(7, 11, 0, {}), {}},
          {Bytes{0x80, 0, 0, 11, 0, 0, 0, 0, 0, 0, 0}, {}},
          {rtpPacket(7, 11, 0, {}, 0x81), {}}, // a CSRC the datagram does not hold
          {extensionPastEnd, {}},
          {extension, {10, 11}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        LinkedPaths link;
        bringUp(pump, link, false);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const std::size_t before = link.bob.sink.got.size();
            link.bob.data().receive(c.steps[i].datagram, link.alice.data().local);
            std::vector<std::uint32_t> got;
            for (std::size_t k = before; k < link.bob.sink.got.size(); ++k)
                got.push_back(link.bob.sink.got[k].extendedSequence);
            EXPECT_EQ(got, c.steps[i].delivered);
        }
        if (std::string(c.name).rfind("padding", 0) == 0) {
            ASSERT_EQ(link.bob.sink.got.size(), 2u);
            EXPECT_EQ(link.bob.sink.got[0].paddingLength, 3);
        }
        if (std::string(c.name).rfind("short", 0) == 0) {
            ASSERT_EQ(link.bob.sink.got.size(), 2u);
            EXPECT_EQ(link.bob.sink.got[1].extensionLength, 4);
            EXPECT_EQ(link.bob.sink.got[1].payload, (Bytes{1, 2}));
        }
    }
}

// The peer's address is learned from ten packets of the stream's source. A packet of the same SSRC
// from elsewhere is no packet of that source: it neither counts nor restarts the count. The learned
// address moves only with a source that passed probation and took the stream over.
TEST(RtpNetwork, AddressLearning) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, false);
    const auto good = testAddress(9, 9000);
    const auto other = testAddress(10, 9002);
    std::uint16_t sequence = 100;
    const auto send = [&](const krel::network::address& from) {
        link.bob.data().receive(rtpPacket(7, sequence, 0, {1, 2, 3}), from);
        ++sequence;
    };
    krel::network::address rtp, rtcp;
    for (int i = 0; i < 9; ++i)
        send(good);
    send(other);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_TRUE(rtp == krel::network::address{});
    send(good);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_EQ(rtp, good);
    send(other);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_EQ(rtp, good);

    // The source falls silent; the next from elsewhere, in sequence with the one held there, takes
    // the stream over and, at the tenth of its packets, the learned address.
    link.bob.clock.us += Rtp::Private::NetworkReceiver::sourceTimeoutUs;
    for (int i = 0; i < 8; ++i)
        send(other);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_EQ(rtp, good);
    send(other);
    link.bob.network->learnedRemoteAddresses(rtp, rtcp);
    EXPECT_EQ(rtp, other);
}

// Plain RTCP carries no proof of its sender, so the learned RTCP address (where the session may aim
// our RTCP) follows only the peer: a report from the negotiated RTCP address, or from the host the
// stream's RTP source was accepted from on its RTCP port (the source's own port with rtcp-mux, the
// negotiated one without). A stranger's sender report, before or after the peer's, moves nothing, nor
// does one from the source's host on another port or from a stranger whose RTP was kept out.
TEST(RtpNetwork, PlainRtcpAddressLearning) {
    const auto stranger = testAddress(66, 6666);
    const auto moved = testAddress(9, 9000); // the peer's RTP source, elsewhere than negotiated
    enum class From { Negotiated, Stranger, Moved, MovedOtherPort };
    struct Step {
        bool rtcp;
        From from;
        bool learnedAfter; // the learned RTCP address is the expected one after the step (else none/unchanged)
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        From learnedFrom; // what "the expected one" is
    } cases[] = {
        {"the peer's report from the negotiated address", {{true, From::Negotiated, true}}, From::Negotiated},
        {"a stranger's report first", {{true, From::Stranger, false}, {true, From::Negotiated, true}}, From::Negotiated},
        {"a stranger's report after the peer's",
         {{true, From::Negotiated, true}, {true, From::Stranger, true}, {false, From::Negotiated, true}},
         From::Negotiated},
        {"the RTP source's host on its RTCP port",
         {{false, From::Moved, false}, {false, From::Moved, false}, {true, From::Moved, true}, {true, From::Stranger, true}},
         From::Moved},
        {"the RTP source's host on another port",
         {{false, From::Moved, false}, {false, From::Moved, false}, {true, From::MovedOtherPort, false}},
         From::Moved},
        {"a stranger whose RTP the stream's source keeps out",
         {{false, From::Negotiated, false},
          {false, From::Negotiated, false},
          {false, From::Stranger, false},
          {false, From::Stranger, false},
          {true, From::Stranger, false}},
         From::Negotiated},
    };
    const Bytes senderReport = {0x80, 200, 0, 6, 0xA1, 0x1C, 0xE0, 0x01, 0, 0, 0, 1, 0, 0, 0, 0,
                                0,    0,   0, 0, 0,    0,    0,    0,    0, 0, 0, 0};
    for (const bool mux : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mux ? ", rtcp-mux" : ", separate RTCP"));
            krel::message_pump pump;
            LinkedPaths link;
            bringUp(pump, link, mux);
            const std::uint16_t rtcpPort = (mux ? link.alice.data() : link.alice.control()).local.port;
            const auto addressOf = [&](From from, bool rtcp) {
                krel::network::address a;
                switch (from) {
                case From::Negotiated:
                    return rtcp && !mux ? link.alice.control().local : link.alice.data().local;
                case From::Stranger:
                    return stranger;
                case From::Moved:
                    a = moved;
                    if (rtcp && !mux)
                        a.port = rtcpPort;
                    return a;
                case From::MovedOtherPort:
                    a = moved;
                    a.port = 1234;
                    return a;
                }
                return a;
            };
            std::uint16_t sequence = 100;
            const std::uint32_t strangerSsrc = 0x5000;
            for (std::size_t i = 0; i < c.steps.size(); ++i) {
                SCOPED_TRACE(i);
                const Step& step = c.steps[i];
                const auto from = addressOf(step.from, step.rtcp);
                if (step.rtcp) {
                    const std::uint64_t read = link.bob.network->counters().rtcpRead;
                    (mux ? link.bob.data() : link.bob.control()).receive(senderReport, from);
                    pump.run_until_idle();
                    if (step.from == From::Negotiated) {
                        EXPECT_EQ(link.bob.network->counters().rtcpRead, read + 1);
                    }
                } else {
                    const bool strange = step.from == From::Stranger;
                    const std::uint16_t n = strange ? static_cast<std::uint16_t>(1 + i) : sequence++;
                    link.bob.data().receive(rtpPacket(strange ? strangerSsrc : 7, n, 0, {1, 2, 3}), from);
                }
                krel::network::address rtp, rtcp;
                link.bob.network->learnedRemoteAddresses(rtp, rtcp);
                if (step.learnedAfter)
                    EXPECT_EQ(rtcp, addressOf(c.learnedFrom, true));
                else
                    EXPECT_EQ(rtcp, krel::network::address{});
            }
        }
}

// Which source a stream hears: a new one only after two packets in sequence from one SSRC and one
// address, and one from elsewhere than the expected address (the peer's, given at start) only while
// the stream's source has been silent; strangers sending a new SSRC in every packet are never heard.
TEST(RtpNetwork, NewSourcesAndStrangers) {
    const Bytes body = {1, 2, 3, 4};
    const auto stranger = testAddress(66, 40000);
    struct Step {
        bool fromStranger;
        std::uint32_t ssrc;
        std::uint16_t sequence;
        std::vector<std::uint32_t> delivered; // extended sequence numbers, in delivery order
        std::int64_t advanceUs = 0;           // before the packet
    };
    const std::int64_t silence = Rtp::Private::NetworkReceiver::sourceTimeoutUs;
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a new SSRC from the peer takes over after two in sequence",
         {{false, 7, 10, {}}, {false, 7, 11, {10, 11}}, {false, 8, 500, {}}, {false, 7, 12, {12}},
          {false, 8, 501, {500, 501}}, {false, 7, 13, {}}}},
        {"strangers with a new SSRC each are not heard and the peer goes on",
         {{false, 7, 10, {}}, {false, 7, 11, {10, 11}}, {true, 100, 1, {}}, {false, 7, 12, {12}},
          {true, 101, 2, {}}, {true, 102, 3, {}}, {false, 7, 13, {13}}}},
        {"a stranger in sequence waits while the peer is live",
         {{false, 7, 10, {}}, {false, 7, 11, {10, 11}}, {true, 9, 1, {}}, {true, 9, 2, {}}, {true, 9, 3, {}},
          {false, 7, 12, {12}}, {true, 9, 4, {}, silence - 1}}},
        {"after the peer's silence a stranger in sequence takes over, and the peer takes it back",
         {{false, 7, 10, {}}, {false, 7, 11, {10, 11}}, {true, 9, 1, {}, silence}, {true, 9, 2, {1, 2}},
          {false, 7, 12, {}}, {false, 7, 13, {12, 13}}, {true, 9, 3, {}}}},
        {"a stranger does not push out the peer's packet in probation",
         {{false, 7, 10, {}}, {true, 9, 1, {}}, {false, 7, 11, {10, 11}}}},
        {"the first source may be a stranger; the peer takes the stream from it",
         {{true, 9, 1, {}}, {true, 9, 2, {1, 2}}, {false, 7, 10, {}}, {false, 7, 11, {10, 11}}}},
        {"a wrap during probation", {{false, 7, 65535, {}}, {false, 7, 0, {65535, 65536}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::message_pump pump;
        LinkedPaths link;
        bringUp(pump, link, false);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            link.bob.clock.us += step.advanceUs;
            const std::size_t before = link.bob.sink.got.size();
            link.bob.data().receive(rtpPacket(step.ssrc, step.sequence, 0, body),
                                    step.fromStranger ? stranger : link.alice.data().local);
            std::vector<std::uint32_t> got;
            for (std::size_t k = before; k < link.bob.sink.got.size(); ++k)
                got.push_back(link.bob.sink.got[k].extendedSequence);
            EXPECT_EQ(got, step.delivered);
        }
    }
}

// Probability 1 with bursts of exactly 3 drops every packet and counts it; probability 0 (or a
// simulator that is off) delivers everything.
TEST(RtpNetwork, PacketLossSimulator) {
    for (const float probability : {1.0f, 0.0f}) {
        SCOPED_TRACE(probability);
        auto settings = defaultNetworkSettings();
        settings->PacketLossSimulator_.Enabled = true;
        settings->PacketLossSimulator_.Probability = probability;
        settings->PacketLossSimulator_.MinBurstSize = 3;
        settings->PacketLossSimulator_.MaxBurstSize = 3;
        krel::message_pump pump;
        LinkedPaths link(defaultNetworkSettings(), settings);
        bringUp(pump, link, true);
        sendFromAlice(link, 10);
        link.carry();
        pump.run_until_idle();
        EXPECT_EQ(link.bob.sink.got.size(), probability > 0 ? 0u : 10u);
        EXPECT_EQ(link.bob.network->counters().receiver.simulatedLoss, probability > 0 ? 10u : 0u);
    }
}

struct DtmfPacket {
    bool marker;
    std::uint32_t timestamp;
    std::uint8_t code;
    bool end;
    std::uint32_t duration;
};
DtmfPacket dtmfOf(const Bytes& d) {
    return {(d[1] & 0x80) != 0, std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7],
            d[12], (d[13] & 0x80) != 0, std::uint32_t{d[14]} << 8 | d[15]};
}

// Telephone events (RFC 4733): the first packet of an event carries the marker, every packet the
// event's start timestamp; the duration is in 8 kHz units when the setting asks and the clock differs,
// clamped to 1..65535; end packets after the first keep its duration; refusals send nothing.
TEST(RtpNetwork, TelephoneEvents) {
    const struct {
        std::uint32_t clockKhz;
        bool enforce8k;
        std::uint32_t lasted;
        std::uint32_t expected;
    } cases[] = {
        {16, true, 1600, 800}, {16, false, 1600, 1600}, {8, true, 1600, 1600},
        {8, false, 100000, 65535}, {8, false, 0, 1}, {48, true, 4800, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.clockKhz) + " kHz, " + std::to_string(c.lasted));
        auto settings = defaultNetworkSettings();
        settings->DtmfRfc2833_.EnforceDurationIn8kHzTimestampUnits = c.enforce8k;
        krel::message_pump pump;
        LinkedPaths link(settings, defaultNetworkSettings());
        bringUp(pump, link, true);
        NetworkTestPeer::shared(*link.alice.network).clockRateKhz = c.clockKhz;
        auto& sink = link.alice.network->payloadSink();
        auto& sent = link.alice.data().sent;
        sent.clear();
        EXPECT_EQ(sink.payloadSinkWriteDTMF(5000, 7, false), 16);
        EXPECT_EQ(sink.payloadSinkWriteDTMF(5000 + c.lasted / 2, 7, false), 16);
        EXPECT_EQ(sink.payloadSinkWriteDTMF(5000 + c.lasted, 7, true), 16);
        EXPECT_EQ(sink.payloadSinkWriteDTMF(5000 + c.lasted + 500, 7, true), 16);
        ASSERT_EQ(sent.size(), 4u);
        const DtmfPacket first = dtmfOf(sent[0]), second = dtmfOf(sent[1]), end1 = dtmfOf(sent[2]), end2 = dtmfOf(sent[3]);
        EXPECT_TRUE(first.marker);
        EXPECT_FALSE(second.marker || end1.marker || end2.marker);
        for (const auto& p : {first, second, end1, end2}) {
            EXPECT_EQ(p.timestamp, 5000u);
            EXPECT_EQ(p.code, 7);
        }
        EXPECT_EQ(first.duration, 1u);
        EXPECT_FALSE(second.end);
        EXPECT_TRUE(end1.end && end2.end);
        EXPECT_EQ(end1.duration, c.expected);
        EXPECT_EQ(end2.duration, c.expected);
        EXPECT_EQ(sent[0][1] & 0x7F, 101);
    }
    // A session without telephone events sends none.
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, true);
    NetworkTestPeer::shared(*link.alice.network).telephoneEventPayloadType = -1;
    link.alice.data().sent.clear();
    EXPECT_EQ(link.alice.network->payloadSink().payloadSinkWriteDTMF(1, 1, false), 0);
    EXPECT_TRUE(link.alice.data().sent.empty());
}

// The keep-alive tick sends only during silence (11 s without a packet) or when forced, never an empty
// payload or a timestamp already sent; the first three packets carry the marker, later ones on request.
TEST(RtpNetwork, KeepAliveTickAndMarker) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, true);
    auto& sink = link.alice.network->payloadSink();
    auto& sent = link.alice.data().sent;
    sent.clear();
    const Bytes p = payloadOf(3);
    const auto n = static_cast<std::int32_t>(p.size());
    for (int i = 0; i < 5; ++i)
        sink.payloadSinkWrite(i == 4, 160u * i, p.data(), n);
    ASSERT_EQ(sent.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ((sent[i][1] & 0x80) != 0, i < 3 || i == 4) << i;

    const struct {
        const char* name;
        std::int64_t advanceUs;
        std::uint32_t timestamp;
        std::int32_t length;
        bool force;
        bool sends;
    } steps[] = {
        {"empty payload", 20'000'000, 9000, 0, true, false},
        {"same timestamp", 20'000'000, 640, n, true, false},
        {"forced", 0, 9100, n, true, true},
        {"within 10 s", 10'000'000, 9000, n, false, false},
        {"10.9 s of silence", 900'000, 9200, n, false, false},
        {"11 s of silence", 100'000, 9300, n, false, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        link.alice.clock.us += s.advanceUs;
        const std::size_t before = sent.size();
        sink.payloadSinkTick(false, s.timestamp, p.data(), s.length, s.force);
        EXPECT_EQ(sent.size() - before, s.sends ? 1u : 0u);
    }
}

} // namespace

namespace {

using Rtp::Private::NetworkKeyExchange;

// A key exchange behind the seam, standing in for a ZRTP endpoint: on start it sends one ZRTP-framed
// datagram; the peer's datagram gives it its keys (the SDES test keys of profile 8), which it installs
// through the host. In progress from start until then.
struct ScriptedZrtp final : NetworkKeyExchange {
    ScriptedZrtp(Host& host, bool alice) : host(host), alice(alice) {}
    void keyExchangeStart() override {
        ++starts;
        running = true;
        const Bytes hello = {0x10, 0, 0, 1, 'Z', 'R', 'T', 'P', 0, 0, 0, static_cast<std::uint8_t>(alice), 0x50, 0x5A, 0, 3};
        host.keyExchangeSend(Channel::Rtp, krel::array_const_ref<unsigned char>(hello.data(), 16));
    }
    bool keyExchangeIncoming(Channel channel, krel::array_const_ref<unsigned char> datagram,
                             const krel::network::address*) override {
        EXPECT_EQ(channel, Channel::Rtp);
        received.emplace_back(datagram.begin(), datagram.end());
        if (running) {
            running = false;
            installed = host.keyExchangeInstallKeys(NetworkDtls::KeyExchange::Zrtp, sdesKeys(8, alice), {},
                                                    krel::string_ref("AEAD_AES_256_GCM, ZRTP"));
        }
        return true;
    }
    void keyExchangeProtectedPacketArrived(Channel channel) noexcept override {
        ++(channel == Channel::Rtp ? rtpConfirmations : rtcpConfirmations);
    }
    bool keyExchangeInProgress() const override { return running; }

    Host& host;
    bool alice;
    bool running = false;
    bool installed = false;
    int starts = 0, rtpConfirmations = 0, rtcpConfirmations = 0;
    std::vector<Bytes> received;
};

// A second exchange plugs into the same seam: ZRTP datagrams reach it before anything reads them as
// RTP, nothing is sent while it runs without keys, its keys are installed under the rank rule (later
// SDES keys do not replace them), RTCP waits for them when ZRTP is required, and protected packets are
// reported back to it. A failure after keys fails the path.
TEST(RtpNetwork, ZrtpExchangeBehindTheSeam) {
    ScriptedZrtp* exchanges[2] = {};
    const auto factory = [&](int which) {
        return [&, which](NetworkKeyExchange::Host& host) {
            auto e = std::make_unique<ScriptedZrtp>(host, which == 0);
            exchanges[which] = e.get();
            return std::unique_ptr<NetworkKeyExchange>(std::move(e));
        };
    };
    auto aliceSettings = defaultNetworkSettings();
    auto bobSettings = defaultNetworkSettings();
    aliceSettings->Srtp_.Outgoing.Zrtp_.Mode = Mode::Required;
    bobSettings->Srtp_.Outgoing.Zrtp_.Mode = Mode::Required;
    krel::message_pump pump;
    LinkedPaths link(aliceSettings, bobSettings, {}, {}, false, factory(0), factory(1));
    bringUp(pump, link, true);
    ASSERT_TRUE(exchanges[0] && exchanges[1]);
    EXPECT_EQ(exchanges[0]->starts, 1);
    // Only the two hellos left; media written now stays.
    sendFromAlice(link, 2);
    ASSERT_EQ(link.alice.data().sent.size(), 1u);
    EXPECT_EQ(link.alice.data().sent[0][4], 'Z');
    link.carry();
    pump.run_until_idle();
    ASSERT_TRUE(exchanges[0]->installed && exchanges[1]->installed);
    auto& aliceShared = NetworkTestPeer::shared(*link.alice.network);
    EXPECT_EQ(aliceShared.security.keyExchange, NetworkDtls::KeyExchange::Zrtp);
    EXPECT_EQ(std::string(aliceShared.security.incomingDescription.view()), "AEAD_AES_256_GCM, ZRTP");

    // Keys in place: RTCP has started, protected, and media flows.
    sendFromAlice(link, 4, 10);
    link.carry();
    pump.run_until_idle();
    link.carry();
    pump.run_until_idle();
    ASSERT_EQ(link.bob.sink.got.size(), 4u);
    EXPECT_EQ(link.bob.sink.got[0].payload, payloadOf(10));
    EXPECT_GE(link.bob.network->counters().rtcpRead, 1u);
    EXPECT_EQ(exchanges[1]->rtpConfirmations, 4);
    EXPECT_GE(exchanges[1]->rtcpConfirmations, 1);

    // SDES keys offered later are kept out by the rank rule, and ZRTP is not started again.
    const NetworkSrtp* zrtpKeys = aliceShared.srtp.get();
    auto p = link.parametersFor(link.alice, link.bob, true);
    p.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(sdesKeys(1, true));
    link.alice.network->startOrUpdate(std::move(p));
    EXPECT_EQ(aliceShared.srtp.get(), zrtpKeys);
    EXPECT_EQ(exchanges[0]->starts, 1);

    krel::error_stack failure;
    failure.push(krel::generic_error::make(krel::generic_error::protocol_error), KREL_LOCATION, krel::string_ref("zrtp"));
    exchanges[0]->host.keyExchangeFailed(std::move(failure));
    EXPECT_EQ(link.alice.network->state(), State::Error);
    EXPECT_EQ(link.alice.network->errors().size(), 1);
}

} // namespace

namespace {

// A data socket that fails while the control socket is still coming up is reported once the control
// socket has gathered, as the RTP socket's failure; nothing is reported before.
TEST(RtpNetwork, DataSocketFailsWhileControlInitializes) {
    krel::message_pump pump;
    MemorySocketFactory factory(1);
    factory.initialState = NetworkSocket::State::Initializing;
    NetworkShared shared;
    RecordingPacketSink sink;
    Network::Options o;
    o.settings = defaultNetworkSettings();
    Network network(std::move(o), shared, sink, factory);
    MemorySocket& data = *factory.data;
    MemorySocket& control = *factory.control;
    data.setState(NetworkSocket::State::Ready);
    pump.run_until_idle();
    EXPECT_EQ(data.gatherings, 1);
    data.setState(NetworkSocket::State::Error);
    pump.run_until_idle();
    EXPECT_EQ(network.state(), State::Initializing);
    EXPECT_TRUE(network.errors().empty());
    control.setState(NetworkSocket::State::Ready);
    pump.run_until_idle();
    EXPECT_EQ(control.gatherings, 1);
    ASSERT_EQ(network.state(), State::Error);
    const krel::error_stack errors = network.errors();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(std::string(errors[0].note.view()), "RTP socket failure.");
}

// The socket thread, a media thread and the main loop at once: datagrams (RTP and RTCP) arrive on
// another thread while Alice's media thread writes and the main loop reads RTCP; every packet is
// delivered and every report read, the RTCP hand-over posting across threads.
TEST(RtpNetwork, SocketThreadAndMainLoopTogether) {
    krel::message_pump pump;
    LinkedPaths link;
    bringUp(pump, link, true, 1);
    pump.run_until_idle();
    link.carry();
    pump.run_until_idle();
    // Alice's protected packets and reports, made first.
    sendFromAlice(link, 200);
    for (int i = 0; i < 100; ++i)
        NetworkTestPeer::ctrlWrite(*link.alice.network, Rtp::Private::NetworkRtcp::Request::Periodic);
    std::vector<Bytes> datagrams;
    datagrams.swap(link.alice.data().sent);
    const std::uint64_t readBefore = link.bob.network->counters().rtcpRead;
    const std::size_t deliveredBefore = link.bob.sink.got.size();

    std::thread socketThread([&] {
        for (const Bytes& d : datagrams)
            link.bob.data().receive(d, link.alice.data().local);
    });
    std::thread mediaThread([&] {
        const Bytes p = payloadOf(7);
        for (int i = 0; i < 200; ++i)
            link.bob.network->payloadSink().payloadSinkWrite(false, 160u * i, p.data(), static_cast<std::int32_t>(p.size()));
    });
    const bool done = pump.run_until(
        [&] {
            return link.bob.network->counters().rtcpRead - readBefore == 100 &&
                   link.bob.sink.got.size() - deliveredBefore == 200;
        },
        10000);
    socketThread.join();
    mediaThread.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(link.bob.network->counters().receiver.srtpRejected, 0u);
    EXPECT_EQ(NetworkTestPeer::shared(*link.bob.network).packetsSent, 200u);
}

} // namespace

namespace {

// A run of forged packets is reported at a bounded rate: the first failure after a success, every
// hundredth in a row and those whose packet number is logged anyway (every hundredth datagram); the
// next good packet says how many failed before it.
TEST(RtpNetwork, SrtpFailuresAreLoggedAtABoundedRate) {
    auto bobSettings = defaultNetworkSettings();
    bobSettings->DetailedLogging_.LoggedPacketsCount = 0;
    krel::message_pump pump;
    Sip::test::kept_entries kept;
    LinkedPaths link(defaultNetworkSettings(), bobSettings);
    bringUp(pump, link, false, 1);
    sendFromAlice(link, 3);
    link.carry();
    pump.run_until_idle();
    sendFromAlice(link, 1, 3);
    Bytes next = link.alice.data().sent.back();
    link.alice.data().sent.clear();
    Bytes forged = next;
    forged.back() ^= 0x01;
    for (int i = 0; i < 150; ++i)
        link.bob.data().receive(forged, link.alice.data().local);
    link.bob.data().receive(next, link.alice.data().local);
    ASSERT_EQ(link.bob.sink.got.size(), 4u);
    EXPECT_EQ(NetworkTestPeer::shared(*link.bob.network).successiveSrtpFailures, 0u);
    ASSERT_TRUE(kept.flush_through(pump));
    std::vector<std::string> failures;
    std::string recovered;
    for (const auto& e : kept.got) {
        const std::string details(e->details.data(), static_cast<std::size_t>(e->details.size()));
        if (details.find("Failed to decrypt SRTP packet #") != std::string::npos) {
            const auto* count = e->find("Successive Error Count");
            ASSERT_NE(count, nullptr);
            failures.emplace_back(count->data(), static_cast<std::size_t>(count->size()));
        }
        if (details.find("Successfully decrypted SRTP packet again") != std::string::npos)
            recovered = details;
    }
    // Datagram 100 is the 97th failure.
    EXPECT_EQ(failures, (std::vector<std::string>{"1", "97", "100"}));
    EXPECT_NE(recovered.find("after previous 150 decryption failure(s)."), std::string::npos) << recovered;
}

} // namespace

namespace {

// RFC 7983 section 7 by first byte, then RFC 5761 section 4 by packet type on a multiplexed socket.
TEST(RtpNetwork, DatagramClassification) {
    const auto zrtp = [](std::uint8_t first, bool cookie) {
        Bytes d = {first, 0, 0, 1, 'Z', 'R', 'T', cookie ? std::uint8_t('P') : std::uint8_t('X'), 0, 0, 0, 1, 0, 0, 0, 0};
        return d;
    };
    const auto withType = [](std::uint8_t first, std::uint8_t second) {
        return Bytes{first, second, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    };
    const struct {
        const char* name;
        Bytes datagram;
        DatagramKind multiplexed;
        DatagramKind alone;
    } cases[] = {
        {"empty", {}, DatagramKind::Unknown, DatagramKind::Unknown},
        {"STUN 0", withType(0x00, 0x01), DatagramKind::Stun, DatagramKind::Stun},
        {"STUN 3", withType(0x03, 0x01), DatagramKind::Stun, DatagramKind::Stun},
        {"4 is nobody's", withType(0x04, 0x01), DatagramKind::Unknown, DatagramKind::Unknown},
        {"ZRTP 16", zrtp(16, true), DatagramKind::Zrtp, DatagramKind::Zrtp},
        {"ZRTP 19", zrtp(19, true), DatagramKind::Zrtp, DatagramKind::Zrtp},
        {"ZRTP without cookie", zrtp(16, false), DatagramKind::Unknown, DatagramKind::Unknown},
        {"ZRTP too short", Bytes{16, 0, 0, 1, 'Z', 'R', 'T', 'P'}, DatagramKind::Unknown, DatagramKind::Unknown},
        {"DTLS 20", withType(20, 0xFE), DatagramKind::Dtls, DatagramKind::Dtls},
        {"DTLS 63", withType(63, 0xFE), DatagramKind::Dtls, DatagramKind::Dtls},
        {"TURN channel 64", withType(64, 0), DatagramKind::TurnChannel, DatagramKind::TurnChannel},
        {"TURN channel 79", withType(79, 0), DatagramKind::TurnChannel, DatagramKind::TurnChannel},
        {"80 is nobody's", withType(80, 0), DatagramKind::Unknown, DatagramKind::Unknown},
        {"127 is nobody's", withType(127, 0), DatagramKind::Unknown, DatagramKind::Unknown},
        {"RTP PT 0", withType(0x80, 0x00), DatagramKind::Rtp, DatagramKind::Rtp},
        {"RTP PT 96 with marker", withType(0x80, 0xE0), DatagramKind::Rtp, DatagramKind::Rtp},
        {"RTCP SR", withType(0x80, 200), DatagramKind::Rtcp, DatagramKind::Rtp},
        {"RTCP XR", withType(0x80, 207), DatagramKind::Rtcp, DatagramKind::Rtp},
        {"RTCP 209", withType(0x80, 209), DatagramKind::Rtcp, DatagramKind::Rtp},
        {"FIR 192", withType(0x80, 192), DatagramKind::Rtcp, DatagramKind::Rtp},
        {"195", withType(0x80, 195), DatagramKind::Rtcp, DatagramKind::Rtp},
        {"196 is RTP", withType(0x80, 196), DatagramKind::Rtp, DatagramKind::Rtp},
        {"210 is RTP", withType(0x80, 210), DatagramKind::Rtp, DatagramKind::Rtp},
        {"RTCP too short", Bytes{0x80, 200, 0}, DatagramKind::Rtp, DatagramKind::Rtp},
        {"191", withType(191, 0), DatagramKind::Rtp, DatagramKind::Rtp},
        {"192 first byte", withType(192, 0), DatagramKind::Unknown, DatagramKind::Unknown},
        {"255", withType(255, 0), DatagramKind::Unknown, DatagramKind::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const krel::array_const_ref<unsigned char> d(c.datagram.data(), static_cast<std::int32_t>(c.datagram.size()));
        EXPECT_EQ(classifyDatagram(d, true), c.multiplexed);
        EXPECT_EQ(classifyDatagram(d, false), c.alone);
    }
}

// An expired master key stops RTP and the full intra request until new keys come; the key-frame
// request still reaches the main loop.
TEST(RtpNetwork, ExpiredKeySendsNothing) {
    krel::message_pump pump;
    LinkedPaths link;
    pump.run_until_idle();
    auto a = link.parametersFor(link.alice, link.bob, true);
    auto keys = sdesKeys(1, true);
    keys.srtpLifetime = 3;
    a.sdes = std::make_unique<NetworkSrtp::KeyMaterial>(std::move(keys));
    link.alice.network->start(std::move(a));
    pump.run_until_idle();
    auto& sent = link.alice.data().sent;
    sent.clear();
    sendFromAlice(link, 5);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_TRUE(link.alice.network->payloadSink().payloadSinkReady()); // expiry is left to the write
    EXPECT_EQ(link.alice.network->payloadSink().payloadSinkWriteDTMF(1, 1, false), 0);
    sent.clear();
    const std::uint64_t dropped = link.alice.network->counters().writeRequestsDropped;
    NetworkTestPeer::shared(*link.alice.network).firPending = true;
    const Bytes p = payloadOf(1);
    link.alice.network->tick(false, 777, p.data(), static_cast<std::int32_t>(p.size()), true);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(link.alice.network->counters().writeRequestsDropped, dropped);
    EXPECT_FALSE(NetworkTestPeer::shared(*link.alice.network).firPending);
}

} // namespace
