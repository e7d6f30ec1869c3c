// A call between two accounts of the glue layer (diriziv_call_media_test_support.h) whose media cross
// a bad network: the caller's signalling goes through the SIP pipe of a UDP relay
// (udp_impairment_relay.h), which points both SDP bodies at media pipes of its own, so every RTP and
// RTCP datagram of the call crosses the relay, which drops 5 % of them, delays each by up to 40 ms
// and holds some back behind later ones. The call stays up, each side still hears the other's tone,
// and what the receiving paths count (lost packets, interarrival jitter), what the session's
// statistics give and what the peer's RTCP reports say agree with what the relay did. Plain RTP, and
// ZRTP, whose own exchange crosses the same bad network (both ends then show one SAS).
//
// The sockets and the relay run on the real clock, so the devices are stepped in 20 ms steps of real
// time; every wait is bounded.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "Rtp_Network.h"
#include "Rtp_NetworkZrtp.h"
#include "diriziv_call_media_test_support.h"
#include "udp_impairment_relay.h"

namespace {

using namespace Diriziv::test;

struct Reception {
    std::int64_t expected = 0;
    std::int64_t lost = 0;
    double jitterMs = 0;
    std::uint32_t reportsAboutUs = 0;
    std::uint32_t reportedLossPercent = 0;
};

// What the session's audio path counted of the peer's stream, and what the peer's RTCP said of ours.
Reception receptionOf(Rtp::Session& session) {
    Reception out;
    Rtp::NetworkHolder* holder = Rtp::test::inside(session).audioStream().network();
    if (!holder || !holder->Network)
        return out;
    Rtp::Private::NetworkShared& shared = holder->Network->sharedRecord();
    const std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.remoteSource) {
        const auto& s = *shared.remoteSource;
        out.expected = static_cast<std::int64_t>(s.extendedMaxSequence) - s.baseSequence + 1;
        out.lost = out.expected - s.received;
        // PCMU: 8 timestamp units a millisecond.
        out.jitterMs = s.jitter / 8.0;
    }
    out.reportsAboutUs = shared.peer.reportsAboutUs;
    out.reportedLossPercent = shared.peer.fractionLostPercent;
    return out;
}

// The packets each direction's path has to have counted before its loss and jitter figures are read:
// six seconds of 20 ms packets, at 5 % some fifteen lost, a figure that cannot round to nothing.
constexpr std::int64_t mediaForTheFigures = 300;

// Plain RTP, or ZRTP (whose own messages then cross the same losses and are sent again).
enum class Keys { Plain, Zrtp };

class DirizivCallImpairment : public TwoAccountsTest, public testing::WithParamInterface<Keys> {
protected:
    DirizivCallImpairment() {
        Rtp::test::Impairment media;
        media.lossPercent = 5;
        media.maxDelayMs = 40;
        media.reorderPercent = 2;
        media.seed = 20261220;
        const std::uint16_t sipFront = relay.addSipPipe(bobPort, media);
        // A reaches B only through the relay; B answers through it too (the responses follow the Via's
        // received port), and B's own requests go to A directly, which carries no media.
        AccountOptions options;
        if (GetParam() == Keys::Zrtp)
            options.media.zrtp = Rtp::Settings::SecurityMode::Required;
        AccountOptions alice = options, bob = options;
        if (GetParam() == Keys::Zrtp) {
            alice.zrtpCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
            bob.zrtpCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
        }
        makeAccounts(alice, bob, sipFront);
    }
    // The accounts go while the relay still carries their last messages.
    ~DirizivCallImpairment() override { dropAccounts(); }

    Rtp::test::UdpImpairmentRelay relay;
};

TEST_P(DirizivCallImpairment, CallSurvivesLossAndJitterAndTheStatisticsShowThem) {
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(establishCall());

    if (GetParam() == Keys::Zrtp) {
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 8000));
        EXPECT_EQ(Rtp::test::text(a->session()->securityStatus().Audio.Sases[0].Text.view()),
                  Rtp::test::text(b->session()->securityStatus().Audio.Sases[0].Text.view()));
    }

    // Both media addresses were replaced, so both directions cross the relay.
    const auto rewritten = relay.rewrittenPorts();
    ASSERT_EQ(rewritten.size(), 2u) << "an SDP body did not pass the relay";

    // Both sides' RTCP reports have come and some seconds of media. The first report is due within 2.5 to
    // 7.5 s, but the relay may lose it like any packet, and then the next one is another interval away:
    // the wait allows for a few lost reports, so only a call that sends none waits it out.
    Rtp::Private::StreamStatistics first;
    a->session()->updateStats(first);
    ASSERT_TRUE(runUntil(
        [&] {
            return receptionOf(*a->session()).reportsAboutUs > 0 && receptionOf(*b->session()).reportsAboutUs > 0;
        },
        30000))
        << "no RTCP report crossed";
    // Enough media for a loss figure, counted rather than timed: a report can cross within the first
    // seconds, and a loaded machine sends fewer packets in a fixed stretch than the cadence promises.
    ASSERT_TRUE(runUntil(
        [&] {
            return receptionOf(*a->session()).expected >= mediaForTheFigures &&
                   receptionOf(*b->session()).expected >= mediaForTheFigures;
        },
        30000))
        << "the media stopped: A expected " << receptionOf(*a->session()).expected << ", B "
        << receptionOf(*b->session()).expected;
    EXPECT_EQ(a->state(), State::Established);
    EXPECT_EQ(b->state(), State::Established);

    for (const auto& [name, self, other] : {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
        SCOPED_TRACE(name);
        // The tone still comes through, a little lower where the decoder conceals the gaps.
        const double heard = self->device.heard(other->device.frequency(), 400);
        EXPECT_GT(heard, other->device.level() * 0.3) << "the peer's tone is missing";

        const Reception r = receptionOf(*self->session());
        const std::uint16_t ourRtp = [&] {
            const Rtp::NetworkHolder* h = Rtp::test::inside(*self->session()).audioStream().network();
            return h ? h->LocalRtp.port : std::uint16_t{0};
        }();
        const Rtp::test::RelayCounts* toUs = relay.towards(ourRtp);
        ASSERT_NE(toUs, nullptr) << "our RTP port is no relay target";
        const std::int64_t dropped = static_cast<std::int64_t>(toUs->mediaDropped.load());
        ASSERT_GE(r.expected, mediaForTheFigures) << "too few packets for a loss figure";
        // The relay's media drops are the path's losses: at most the few in flight when the counts were
        // read apart and the first packets (before the source was valid) differ.
        EXPECT_NEAR(static_cast<double>(r.lost), static_cast<double>(dropped), 4.0)
            << "expected " << r.expected << ", relay received " << toUs->received.load();
        // Some 300 packets or more at 5 % each: the count drawn varies by a few packets from run to run (the
        // pattern is seeded, the packets' timing is not), so the bounds are wide; the relay's own count
        // above is the exact check.
        const double lossPercent = 100.0 * static_cast<double>(r.lost) / static_cast<double>(r.expected);
        EXPECT_GT(lossPercent, 1.0);
        EXPECT_LT(lossPercent, 10.0);
        // Delays uniform over 0 to 40 ms on a 20 ms cadence, some held back 65 ms more: the RFC 3550
        // estimate settles near the mean transit difference, about 15 ms.
        EXPECT_GT(r.jitterMs, 6.0);
        EXPECT_LT(r.jitterMs, 35.0);
        // The peer's receiver report on our stream: its fraction lost covers the interval since its
        // previous report, a few seconds or the whole call so far; a short one may have lost nothing.
        EXPECT_LE(r.reportedLossPercent, 12u);
    }

    // The session's own statistics update: the incoming loss since the first update.
    Rtp::Private::StreamStatistics second;
    a->session()->updateStats(second);
    EXPECT_GE(second.LossPercent, 1u);
    EXPECT_LE(second.LossPercent, 11u);
    EXPECT_GT(second.Counters[2], first.Counters[2]) << "datagrams received";

    a->hangUp(*a->call());
    EXPECT_TRUE(runUntil([&] { return b->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(b->state());
}

INSTANTIATE_TEST_SUITE_P(Keys, DirizivCallImpairment, testing::Values(Keys::Plain, Keys::Zrtp),
                         [](const testing::TestParamInfo<Keys>& info) {
                             return std::string(info.param == Keys::Plain ? "Plain" : "Zrtp");
                         });

} // namespace
