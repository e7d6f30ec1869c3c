// The network path of a media stream, two paths joined by memory sockets: RTP and RTCP plain, under
// SDES keys and under DTLS-SRTP; the refusal to send without required keys; forged, replayed and
// truncated datagrams; the bounded queues; the packet-bytes log switch; the port choice; the receive
// rules (probation, jumps, padding, address learning, loss simulation) and telephone events.

#include "Rtp_Network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

// DTLS-SRTP between two paths over the memory sockets, Required on both sides: nothing but handshake
// datagrams leaves before the keys are in place (no RTP, no RTCP), then media flows under the
// exported keys, which match on the two sides.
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
            const bool moved = link.carry(&wire);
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
