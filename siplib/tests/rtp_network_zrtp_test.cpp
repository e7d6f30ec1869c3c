// ZRTP between two network paths over the memory sockets, each path owning its endpoint behind the
// key-exchange seam: whole exchanges (DH3k, EC25) to equal SAS with RTP and RTCP both ways under the
// keys; a required exchange that never finishes lets nothing but its Hellos out; the rank rule
// against DTLS-SRTP in either order; ZRTP datagrams forged or rewritten in flight that move no keys;
// the protocol timer on the loop's fake clock.

#include "Rtp_NetworkZrtpExchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "krel_message_pump.h"
#include "krel_time.h"
#include "rtp_network_dtls_test_support.h"
#include "rtp_network_test_support.h"
#include "rtp_network_zrtp_test_support.h"
#include "tests/zrtp_endpoint_support.h"

namespace {

using namespace Rtp::test;
using Rtp::Private::DatagramKind;
using Rtp::Private::NetworkDtls;
using Rtp::Private::NetworkKeyExchange;
using Rtp::Private::NetworkZrtpExchange;
using Rtp::Private::classifyDatagram;
using Mode = Rtp::Settings::SecurityMode;
using ZState = NetworkZrtpExchange::State;
using ZMessage = Rtp::test::zrtp::Z::MessageType;
namespace zt = Rtp::test::zrtp;

Bytes payloadOf(int i) {
    Bytes p(24);
    for (std::size_t k = 0; k < p.size(); ++k)
        p[k] = static_cast<std::uint8_t>(0x31 + i * 5 + k);
    return p;
}

void write(PathEnd& end, int i) {
    const Bytes p = payloadOf(i);
    end.network->payloadSink().payloadSinkWrite(false, 160u * static_cast<std::uint32_t>(i), p.data(),
                                                static_cast<std::int32_t>(p.size()));
}

using Options = ZrtpPairOptions;

// A pair on a loop of its own; with DTLS, the shared test identities.
struct ZrtpCall : FakeClockLoop, ZrtpPair {
    explicit ZrtpCall(const Options& o) : ZrtpPair(withIdentities(o), static_cast<FakeClockLoop&>(*this)) {}
    using ZrtpPair::clock;
    using ZrtpPair::pump;
    static Options withIdentities(Options o) {
        if (o.dtls != Mode::Disabled) {
            o.aliceDtls = settingsWith(sharedIdentity(0));
            o.bobDtls = settingsWith(sharedIdentity(1));
            o.aliceFingerprint = sharedIdentity(0).fingerprint;
            o.bobFingerprint = sharedIdentity(1).fingerprint;
        }
        return o;
    }
};

// Both ways: each side writes payloads, and the other's media stream gets exactly those, in order,
// while nothing on the wire carries their plaintext.
void expectMediaBothWays(ZrtpCall& call, int first) {
    const std::size_t before[2] = {call.link->bob.sink.got.size(), call.link->alice.sink.got.size()};
    call.aliceWire.clear();
    call.bobWire.clear();
    for (int i = first; i < first + 4; ++i) {
        write(call.link->alice, i);
        write(call.link->bob, 100 + i);
    }
    call.carry();
    call.pump.run_until_idle();
    const std::vector<DeliveredPacket>* got[2] = {&call.link->bob.sink.got, &call.link->alice.sink.got};
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "Alice to Bob" : "Bob to Alice");
        ASSERT_EQ(got[side]->size(), before[side] + 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ((*got[side])[before[side] + i].payload, payloadOf((side == 0 ? 0 : 100) + first + i));
    }
    for (const auto* wire : {&call.aliceWire, &call.bobWire})
        for (const Bytes& d : *wire)
            for (int i = first; i < first + 4; ++i)
                for (const Bytes& p : {payloadOf(i), payloadOf(100 + i)})
                    EXPECT_EQ(std::search(d.begin(), d.end(), p.begin(), p.end()), d.end());
}

// A whole exchange between two paths for each key agreement, RTCP multiplexed or not, ZRTP required:
// until a side is confirmed nothing but ZRTP leaves it, though media is written all along; then both
// hold the same SAS, the security records name ZRTP and its key agreement, media flows both ways
// under the keys, and RTCP (started by the confirmation) is read on both sides.
TEST(RtpNetworkZrtp, TwoPathsReachSecureAndCarryRtpAndRtcp) {
    struct {
        const char* keyAgreement;
        const char* shortName;
        bool mux;
    } cases[] = {{"DH_P3072", "DH3k", false}, {"ECDH_P256", "EC25", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyAgreement);
        Options o;
        o.keyAgreement = c.keyAgreement;
        ZrtpCall call(o);
        ASSERT_TRUE(call.bringUp(c.mux));
        ASSERT_TRUE(call.exchanges[0] && call.exchanges[1]);
        int step = 0;
        for (; step < 600 && !call.secure(); ++step) {
            write(call.link->alice, step);
            write(call.link->bob, step);
            for (int side = 0; side < 2; ++side) {
                PathEnd& end = side == 0 ? call.link->alice : call.link->bob;
                if (zrtpConfirmed(call.exchanges[side]->state()))
                    continue;
                for (const Bytes& d : end.data().sent)
                    EXPECT_TRUE(isZrtp(d));
                EXPECT_TRUE(end.control().sent.empty());
            }
            call.step();
        }
        ASSERT_TRUE(call.secure()) << Rtp::test::zrtp::Z::stateName(call.exchanges[0]->state()) << " / "
                                   << Rtp::test::zrtp::Z::stateName(call.exchanges[1]->state());
        call.pump.run_until_idle();

        // The default settings offer Base256 first: two words of the PGP list.
        const std::string sas = call.exchanges[0]->sas();
        const auto space = sas.find(' ');
        ASSERT_NE(space, std::string::npos) << sas;
        bool evenWord = false, oddWord = false;
        for (int b = 0; b < 256; ++b) {
            evenWord |= sas.substr(0, space) == Rtp::test::zrtp::Z::pgpEvenWord(static_cast<std::uint8_t>(b));
            oddWord |= sas.substr(space + 1) == Rtp::test::zrtp::Z::pgpOddWord(static_cast<std::uint8_t>(b));
        }
        EXPECT_TRUE(evenWord && oddWord) << sas;
        EXPECT_EQ(sas, call.exchanges[1]->sas());
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side == 0 ? "Alice" : "Bob");
            const NetworkShared& shared = call.shared(side);
            ASSERT_TRUE(shared.srtp && shared.srtp->hasTransform());
            EXPECT_EQ(shared.security.securityState, NetworkDtls::SecurityStatus::SecurityState::Encrypted);
            EXPECT_EQ(shared.security.keyExchange, NetworkDtls::KeyExchange::Zrtp);
            const std::string description(shared.security.outgoingDescription.data(),
                                          static_cast<std::size_t>(shared.security.outgoingDescription.size()));
            EXPECT_NE(description.find(std::string(", ZRTP ") + c.shortName), std::string::npos) << description;
            const auto details = call.exchanges[side]->securityStatus();
            EXPECT_TRUE(details.sas[0].valid);
            EXPECT_EQ(details.sas[0].text, sas);
            EXPECT_EQ(details.peerZid, call.caches[1 - side].ourZid());
        }

        // RTCP started with the confirmation; both sides have read the other's first report.
        call.carry();
        call.pump.run_until_idle();
        EXPECT_GE(call.link->alice.network->counters().rtcpRead, 1u);
        EXPECT_GE(call.link->bob.network->counters().rtcpRead, 1u);

        expectMediaBothWays(call, 1000);
        NetworkTestPeer::ctrlWrite(*call.link->alice.network, Rtp::Private::NetworkRtcp::Request::Periodic);
        NetworkTestPeer::ctrlWrite(*call.link->bob.network, Rtp::Private::NetworkRtcp::Request::Periodic);
        const std::uint64_t read[2] = {call.link->alice.network->counters().rtcpRead,
                                       call.link->bob.network->counters().rtcpRead};
        call.carry();
        call.pump.run_until_idle();
        EXPECT_EQ(call.link->alice.network->counters().rtcpRead, read[0] + 1);
        EXPECT_EQ(call.link->bob.network->counters().rtcpRead, read[1] + 1);
        for (auto* end : {&call.link->alice, &call.link->bob}) {
            EXPECT_EQ(end->network->counters().rtcpRejected, 0u);
            EXPECT_EQ(end->network->counters().receiver.srtpRejected, 0u);
        }
    }
}

// Alice's peer has no ZRTP endpoint, so her exchange never gets past its Hellos. Required: nothing but
// those Hellos leaves her (no media, keep-alive, telephone event, key-frame request or RTCP), and when
// they are exhausted the path fails with the endpoint's error. Best effort: plain media flows all
// along, and the failed exchange leaves the path Started with the endpoint listening, passive, for a
// Hello that may still come.
TEST(RtpNetworkZrtp, UnfinishedExchange) {
    for (const Mode mode : {Mode::Required, Mode::BestEffort}) {
        SCOPED_TRACE(Rtp::Settings::securityModeName(mode));
        Options o;
        o.zrtp = mode;
        o.bobHasZrtp = false;
        o.maxRetransmissions = 3; // six Hellos
        ZrtpCall call(o);
        ASSERT_TRUE(call.bringUp(true));
        auto& alice = call.link->alice;
        auto& sink = alice.network->payloadSink();
        EXPECT_EQ(sink.payloadSinkReady(), mode != Mode::Required);
        int hellos = 0, others = 0;
        for (int step = 0; step < 60; ++step) {
            write(alice, step);
            const Bytes p = payloadOf(step);
            sink.payloadSinkTick(false, 90000u + step, p.data(), static_cast<std::int32_t>(p.size()), true);
            (void)sink.payloadSinkWriteDTMF(1000u + step, 5, false);
            NetworkTestPeer::shared(*alice.network).firPending = true;
            alice.network->tick(false, 123456u + step, p.data(), static_cast<std::int32_t>(p.size()), true);
            NetworkTestPeer::ctrlWrite(*alice.network, Rtp::Private::NetworkRtcp::Request::KeyFrame);
            call.step();
        }
        // Everything Alice sent went over the wire.
        for (const Bytes& d : call.aliceWire)
            ++(isZrtp(d) && zt::typeOf(d) == ZMessage::Hello ? hellos : others);
        EXPECT_EQ(hellos, 6);
        if (mode == Mode::Required) {
            EXPECT_EQ(others, 0);
            EXPECT_EQ(NetworkTestPeer::shared(*alice.network).packetsSent, 0u);
            EXPECT_TRUE(call.link->bob.sink.got.empty());
            ASSERT_EQ(alice.network->state(), Network::State::Error);
            const auto errors = alice.network->errors();
            ASSERT_EQ(errors.size(), 1);
            EXPECT_EQ(std::string(errors[0].note.data(), static_cast<std::size_t>(errors[0].note.size())),
                      "No response to ZRTP Hello packet.");
            EXPECT_EQ(errors[0].error.code(), 0xB0);
        } else {
            EXPECT_GT(others, 0);
            EXPECT_FALSE(call.link->bob.sink.got.empty());
            EXPECT_EQ(alice.network->state(), Network::State::Started);
            EXPECT_EQ(call.exchanges[0]->state(), ZState::WaitingForHelloOrHelloAck);
            EXPECT_EQ(NetworkTestPeer::shared(*alice.network).security.securityState,
                      NetworkDtls::SecurityStatus::SecurityState::Unencrypted);
            EXPECT_FALSE(NetworkTestPeer::shared(*alice.network).srtp);
            // Passive now: no Hello leaves however long it waits.
            const std::size_t before = call.aliceWire.size();
            for (int step = 0; step < 40; ++step)
                call.step();
            EXPECT_TRUE(std::none_of(call.aliceWire.begin() + static_cast<std::ptrdiff_t>(before), call.aliceWire.end(),
                                     [](const Bytes& d) { return isZrtp(d); }));
        }
    }
}

// DTLS-SRTP and ZRTP both run on the same pair of paths; whichever finishes first, the ZRTP keys are
// the ones in use at the end (ZRTP ranks above DTLS): DTLS keys in place are replaced when ZRTP
// confirms (and while ZRTP is between its Commit and its confirmation, no media leaves under the DTLS
// keys about to go), and DTLS finishing after ZRTP leaves the ZRTP keys and record alone. Each exchange
// is held back (its datagrams lost) until the other has finished.
TEST(RtpNetworkZrtp, ZrtpOutranksDtls) {
    ASSERT_TRUE(sharedIdentity(0).ok && sharedIdentity(1).ok);
    for (const bool dtlsFirst : {true, false}) {
        SCOPED_TRACE(dtlsFirst ? "DTLS finishes first" : "ZRTP finishes first");
        Options o;
        o.zrtp = Mode::BestEffort;
        o.dtls = Mode::BestEffort;
        // Enough Hellos to outlast a DTLS handshake whose first flights may be resent.
        o.maxRetransmissions = 200;
        ZrtpCall call(o);
        const auto dtlsDone = [&] {
            return call.link->alice.network->dtls().state() == NetworkDtls::State::Finished &&
                   call.link->bob.network->dtls().state() == NetworkDtls::State::Finished;
        };
        call.filter = [&](bool, Bytes& d) {
            const auto kind = classifyDatagram(refOf(d), true);
            if (dtlsFirst)
                return kind != DatagramKind::Zrtp || dtlsDone();
            return kind != DatagramKind::Dtls || call.secure();
        };
        ASSERT_TRUE(call.bringUp(true));
        const Rtp::Private::NetworkSrtp* first[2] = {};
        if (dtlsFirst) {
            for (int step = 0; step < 3000 && !dtlsDone(); ++step)
                call.stepWithBackgroundWork();
            ASSERT_TRUE(dtlsDone());
            call.pump.run_until_idle();
            for (int side = 0; side < 2; ++side) {
                ASSERT_TRUE(call.shared(side).srtp);
                EXPECT_EQ(call.shared(side).security.keyExchange, NetworkDtls::KeyExchange::Dtls);
                first[side] = call.shared(side).srtp.get();
            }
            EXPECT_FALSE(call.secure());
            // Media goes on under the DTLS keys, but not while ZRTP is about to replace them.
            int held = 0;
            for (int step = 0; step < 600 && !call.secure(); ++step) {
                write(call.link->alice, 3000 + step);
                write(call.link->bob, 3000 + step);
                for (int side = 0; side < 2; ++side) {
                    if (!NetworkZrtpExchange::inProgress(call.exchanges[side]->state()))
                        continue;
                    ++held;
                    for (const Bytes& d : (side == 0 ? call.link->alice : call.link->bob).data().sent)
                        EXPECT_TRUE(isZrtp(d));
                }
                call.step();
            }
            EXPECT_GT(held, 0);
            ASSERT_TRUE(call.runUntilSecure());
        } else {
            ASSERT_TRUE(call.runUntilSecure());
            EXPECT_FALSE(dtlsDone());
            for (int side = 0; side < 2; ++side)
                first[side] = call.shared(side).srtp.get();
            for (int step = 0; step < 3000 && !dtlsDone(); ++step)
                call.stepWithBackgroundWork();
            ASSERT_TRUE(dtlsDone());
        }
        call.pump.run_until_idle();
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(side == 0 ? "Alice" : "Bob");
            const NetworkShared& shared = call.shared(side);
            ASSERT_TRUE(shared.srtp);
            EXPECT_EQ(shared.security.keyExchange, NetworkDtls::KeyExchange::Zrtp);
            EXPECT_EQ(shared.security.securityState, NetworkDtls::SecurityStatus::SecurityState::Encrypted);
            if (dtlsFirst)
                EXPECT_NE(shared.srtp.get(), first[side]);
            else
                EXPECT_EQ(shared.srtp.get(), first[side]);
        }
        EXPECT_EQ(call.exchanges[0]->sas(), call.exchanges[1]->sas());
        expectMediaBothWays(call, 2000);
        EXPECT_EQ(call.link->alice.network->state(), Network::State::Started);
        EXPECT_EQ(call.link->bob.network->state(), Network::State::Started);
    }
}

// ZRTP datagrams forged or rewritten on their way into the path. A message sealed again under a key
// the attacker made up breaks the hash chain, and a Hello that does not hash to the SDP's zrtp-hash is
// not the peer's: the receiver refuses the exchange (telling the peer why, Error 0x20); a datagram
// whose CRC fails is dropped unseen. None of them moves keys at any moment: no SRTP session, no
// "Encrypted" record, and the paths carry on (best effort). The zrtp-hash of the real Hellos lets the
// exchange through.
TEST(RtpNetworkZrtp, ForgedZrtpDatagramsMoveNoKeys) {
    using Edit = std::function<void(zt::Z::Message&)>;
    enum class Sdp { None, Real, Other };
    // One forged image for every resend, so that the peer sees one consistent message.
    static const zt::Z::Hash32 forged = zt::randomImage();
    struct {
        const char* name;
        std::optional<ZMessage> type; // rewritten in both directions
        Edit edit;                    // null: the CRC is broken instead
        Sdp sdp;
        bool keys;
    } cases[] = {
        {"Hello with another H3", ZMessage::Hello, [](zt::Z::Message& m) { std::get<zt::Z::HelloMessage>(m).info.h3 = forged; }, Sdp::None, false},
        {"Hello sealed under another H2", ZMessage::Hello, [](zt::Z::Message&) {}, Sdp::None, false},
        {"Commit with another H2", ZMessage::Commit, [](zt::Z::Message& m) { std::get<zt::Z::CommitMessage>(m).h2 = forged; }, Sdp::None, false},
        {"DHPart1 with another H1", ZMessage::DhPart1, [](zt::Z::Message& m) { std::get<zt::Z::DhPartMessage>(m).h1 = forged; }, Sdp::None, false},
        {"DHPart2 with another H1", ZMessage::DhPart2, [](zt::Z::Message& m) { std::get<zt::Z::DhPartMessage>(m).h1 = forged; }, Sdp::None, false},
        {"Commit with a broken CRC", ZMessage::Commit, nullptr, Sdp::None, false},
        {"Hello not the one the SDP announced", std::nullopt, nullptr, Sdp::Other, false},
        {"Hellos the SDP announced", std::nullopt, nullptr, Sdp::Real, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.zrtp = Mode::BestEffort;
        ZrtpCall call(o);
        if (c.type)
            call.filter = [&](bool, Bytes& d) {
                if (isZrtp(d) && zt::typeOf(d) == *c.type) {
                    if (c.edit)
                        EXPECT_TRUE(zt::rewrite(d, c.edit));
                    else
                        d[d.size() / 2] ^= 0x01;
                }
                return true;
            };
        ASSERT_TRUE(call.exchanges[0] && call.exchanges[1]);
        if (c.sdp == Sdp::Real) {
            EXPECT_TRUE(call.exchanges[0]->setPeerHelloHash(call.exchanges[1]->zrtpHashAttribute()));
            EXPECT_TRUE(call.exchanges[1]->setPeerHelloHash(call.exchanges[0]->zrtpHashAttribute()));
        } else if (c.sdp == Sdp::Other) {
            EXPECT_TRUE(call.exchanges[1]->setPeerHelloHash("zrtp-hash:1.10 " + std::string(64, 'A')));
        }
        ASSERT_TRUE(call.bringUp(true));
        bool keysSeen = false;
        for (int step = 0; step < 400 && !call.secure(); ++step) {
            call.step();
            for (int side = 0; side < 2; ++side) {
                const NetworkShared& shared = call.shared(side);
                const bool keyed = shared.srtp != nullptr ||
                                   shared.security.securityState == NetworkDtls::SecurityStatus::SecurityState::Encrypted;
                keysSeen |= keyed;
                if (!c.keys) {
                    ASSERT_FALSE(keyed) << "step " << step << (side == 0 ? " Alice" : " Bob");
                }
            }
        }
        EXPECT_EQ(keysSeen, c.keys);
        EXPECT_EQ(call.secure(), c.keys);
        EXPECT_EQ(call.link->alice.network->state(), Network::State::Started);
        EXPECT_EQ(call.link->bob.network->state(), Network::State::Started);
        if (c.keys)
            continue;
        auto told = zt::errorCodesIn(call.aliceWire);
        const auto bobTold = zt::errorCodesIn(call.bobWire);
        told.insert(told.end(), bobTold.begin(), bobTold.end());
        if (c.edit || c.sdp == Sdp::Other) {
            // Told before the refusing side went back to listening, which would have dropped it.
            ASSERT_FALSE(told.empty());
            EXPECT_EQ(told[0], 0x20u);
        } else {
            // Nothing readable arrived: the Commit's sender gives up on its own, telling nobody.
            EXPECT_TRUE(told.empty());
        }
    }
}

// The protocol timer runs on the path's loop and its clock alone: with the clock standing still no
// Hello is resent however often the loop turns, and tick by tick the unanswered Hello leaves on the
// schedule of its doubling interval (50 ms up to 200 ms).
TEST(RtpNetworkZrtp, ProtocolTimerRunsOnTheLoopsClock) {
    Options o;
    o.bobHasZrtp = false;
    ZrtpCall call(o);
    ASSERT_TRUE(call.bringUp(true));
    auto& sent = call.link->alice.data().sent;
    const auto hellos = [&] {
        const auto n = std::count_if(sent.begin(), sent.end(), [](const Bytes& d) { return zt::typeOf(d) == ZMessage::Hello; });
        sent.clear();
        return static_cast<int>(n);
    };
    // Sent at start, by the first tick.
    EXPECT_EQ(hellos(), 1);
    for (int i = 0; i < 20; ++i)
        call.pump.run_until_idle();
    EXPECT_EQ(hellos(), 0);
    std::vector<int> ticks;
    for (int tick = 1; tick <= 25; ++tick) {
        call.clock.advance_ms(Rtp::Private::NetworkZrtpEndpoint::TickMs - 1);
        call.pump.run_until_idle();
        EXPECT_EQ(hellos(), 0) << "tick " << tick << " came early";
        call.clock.advance_ms(1);
        call.pump.run_until_idle();
        for (int n = hellos(); n > 0; --n)
            ticks.push_back(tick);
    }
    EXPECT_EQ(ticks, (std::vector<int>{2, 5, 10, 15, 20, 25}));
}

// The audio and the video stream of one session between the same two ends: the video paths' endpoints
// offer only the multistream mode and wait, sending nothing, until the audio exchange is confirmed;
// then they key the video streams from its ZRTPSess, with no SAS of their own, and video flows both
// ways under keys of its own.
TEST(RtpNetworkZrtp, VideoStreamKeyedByMultistreamAfterAudio) {
    FakeClockLoop loop;
    const auto aliceSession = std::make_shared<Rtp::Private::NetworkZrtpEndpoint::SessionShared>();
    const auto bobSession = std::make_shared<Rtp::Private::NetworkZrtpEndpoint::SessionShared>();
    Options o;
    o.aliceSession = aliceSession;
    o.bobSession = bobSession;
    ZrtpPair audio(o, loop);
    o.firstStream = false;
    ZrtpPair video(o, loop);
    ASSERT_TRUE(video.bringUp(true));
    for (int step = 0; step < 20; ++step)
        video.step();
    EXPECT_TRUE(video.aliceWire.empty());
    EXPECT_TRUE(video.bobWire.empty());
    EXPECT_EQ(video.exchanges[0]->state(), ZState::WaitingForSessionSharedInfo);

    ASSERT_TRUE(audio.bringUp(true));
    for (int step = 0; step < 600 && !(audio.secure() && video.secure()); ++step) {
        audio.carry();
        video.step(); // advances the shared clock for both
    }
    audio.carry();
    video.step();
    ASSERT_TRUE(audio.secure());
    ASSERT_TRUE(video.secure());
    EXPECT_FALSE(audio.exchanges[0]->sas().empty());
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "Alice" : "Bob");
        const NetworkShared& shared = video.shared(side);
        ASSERT_TRUE(shared.srtp);
        EXPECT_EQ(shared.security.keyExchange, NetworkDtls::KeyExchange::Zrtp);
        const std::string description(shared.security.outgoingDescription.data(),
                                      static_cast<std::size_t>(shared.security.outgoingDescription.size()));
        EXPECT_NE(description.find("Multi-Stream"), std::string::npos) << description;
        EXPECT_FALSE(video.exchanges[side]->securityStatus().sas[0].valid);
        EXPECT_NE(shared.srtp.get(), audio.shared(side).srtp.get());
    }
    const std::size_t before = video.link->bob.sink.got.size();
    for (int i = 0; i < 4; ++i) {
        write(video.link->alice, 500 + i);
        write(video.link->bob, 600 + i);
    }
    video.carry();
    loop.pump.run_until_idle();
    ASSERT_EQ(video.link->bob.sink.got.size(), before + 4);
    EXPECT_EQ(video.link->bob.sink.got.back().payload, payloadOf(503));
    EXPECT_EQ(video.link->alice.sink.got.back().payload, payloadOf(603));
}

// Once the keys are in place, ZRTP messages from anyone but the peer the exchange ran with are not
// heard: an Error message (which ZRTP does not authenticate) from a stranger would otherwise end a
// confirmed exchange and with it the call. The same message from the peer's address still does.
TEST(RtpNetworkZrtp, StrangersErrorAfterConfirmationIsNotHeard) {
    for (const bool fromPeer : {false, true}) {
        SCOPED_TRACE(fromPeer ? "from the peer's address" : "from a stranger");
        ZrtpCall call(Options{});
        ASSERT_TRUE(call.bringUp(true));
        ASSERT_TRUE(call.runUntilSecure());
        const Bytes error = zt::Z::framePacket(4242, 0x22222222, zt::view(zt::Z::writeMessage(zt::Z::ErrorMessage{0x10})));
        const auto from = fromPeer ? call.link->alice.data().local : testAddress(66, 6666);
        call.link->bob.data().receive(error, from);
        call.pump.run_until_idle();
        if (fromPeer) {
            EXPECT_EQ(call.exchanges[1]->state(), ZState::Error);
            EXPECT_EQ(call.link->bob.network->state(), Network::State::Error);
        } else {
            EXPECT_TRUE(zrtpConfirmed(call.exchanges[1]->state()));
            EXPECT_EQ(call.link->bob.network->state(), Network::State::Started);
            expectMediaBothWays(call, 4000);
        }
    }
}

} // namespace
