// The adaptive jitter buffer: the playback gate, loss answers, late packets, target-delay updates, both
// shrink modes, the end of a stream, the bounds on hostile input (packet and byte caps, repeated,
// wrapping and jumping timestamps), and network traces (delay, loss, reorder, clock drift) played on the
// fake clock beside speexdsp's jitter buffer.
#include "Rtp_AdaptiveJitterBuffer2.h"

#include <gtest/gtest.h>
#include <speex/speex_jitter.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <vector>

#include "krel_exception.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "jitter_buffer_cases.h"
#include "sip_log_capture.h"

namespace {

using Rtp::AdaptiveJitterBuffer2;
using PlayState = AdaptiveJitterBuffer2::PlayState;
using Status = AdaptiveJitterBuffer2::PacketStatus;

class TestOwner final : public AdaptiveJitterBuffer2::Owner {
public:
    krel::string_ref jitterBufferLogOrigin() const noexcept override { return "AudioIo[1]/"; }
    bool jitterBufferLoggingEnabled() const noexcept override { return trace; }
    bool trace = true;
};

struct Report {
    std::uint32_t sequence;
    Status status;
    friend bool operator==(const Report&, const Report&) = default;
};

// 8000 Hz, 20 ms packets (160 units), limits 30 and 900 ms unless a test says otherwise.
class JitterBufferTest : public ::testing::Test {
protected:
    static AdaptiveJitterBuffer2::Parameters narrowband(std::uint32_t shrinkMode = 1) {
        return AdaptiveJitterBuffer2::Parameters::fromAccountSettings(8000, 8000, 30, 900, shrinkMode != 1);
    }
    void make(const AdaptiveJitterBuffer2::Parameters& p) {
        jb.reset();
        reports.clear();
        jb = std::make_unique<AdaptiveJitterBuffer2>(
            owner, p, [this](const AdaptiveJitterBuffer2&, unsigned int seq, Status s) { reports.push_back({seq, s}); });
    }
    void put(std::uint32_t seq, std::uint32_t duration = 160) { put(seq, seq * 160, duration); }
    void put(std::uint32_t seq, std::uint32_t timestamp, std::uint32_t duration) {
        const std::uint8_t payload[4] = {1, 2, 3, 4};
        jb->put(payload, krel::time::current_clock().realtime_us(), timestamp, duration, seq);
    }
    // get, returning the sequence number played or -1, with the state.
    std::int64_t get(PlayState& state) {
        clock.advance_ms(20);
        const auto* p = jb->get(state);
        return p ? std::int64_t(p->sequenceNumber) : -1;
    }
    std::vector<Report> takeReports() { return std::exchange(reports, {}); }

    krel::time::fake_clock clock;
    TestOwner owner;
    std::vector<Report> reports;
    std::unique_ptr<AdaptiveJitterBuffer2> jb;
};

TEST_F(JitterBufferTest, BufferingGateAndFirstPacket) {
    make(narrowband());
    EXPECT_EQ(jb->targetDelay(), 1980u); // 240 + (7200 - 240) / 4
    PlayState state;
    // 1485 units (max(1980 - 495, 240)) open the gate: 9 packets of 160 are 1440, 10 are 1600.
    for (std::uint32_t seq = 1000; seq < 1009; ++seq) {
        put(seq);
        EXPECT_EQ(get(state), -1);
        EXPECT_EQ(state, PlayState::Buffering);
    }
    EXPECT_EQ(jb->peek(state), nullptr);
    EXPECT_EQ(state, PlayState::Buffering);
    put(1009);
    // The first packet plays without loss reports although its number is not 1; 1600 < 1980 - 660
    // is false and 1600 > 1980 + 660 is false, so the state is Normal.
    EXPECT_EQ(get(state), 1000);
    EXPECT_EQ(state, PlayState::Normal);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{1000, Status::Received}}));
}

TEST_F(JitterBufferTest, ThresholdsAtTheWorkedExample) {
    // minDelay 240 and a target of 480: playback starts at 360, Faster above 640, Slower below 320.
    make(narrowband());
    jb->update(40);
    ASSERT_EQ(jb->targetDelay(), 480u);
    PlayState state;
    put(1);
    put(2);
    EXPECT_EQ(get(state), -1); // 320 < 360
    EXPECT_EQ(state, PlayState::Buffering);
    put(3);
    EXPECT_EQ(get(state), 1); // 480: gate opens
    EXPECT_EQ(state, PlayState::Normal);
    for (std::uint32_t seq = 4; seq <= 6; ++seq)
        put(seq);
    EXPECT_EQ(get(state), 2); // 2..6 = 800 > 640
    EXPECT_EQ(state, PlayState::Faster);
    EXPECT_EQ(get(state), 3); // 640: not above
    EXPECT_EQ(state, PlayState::Normal);
    EXPECT_EQ(get(state), 4); // 480
    EXPECT_EQ(state, PlayState::Normal);
    EXPECT_EQ(get(state), 5); // 320: not below 320
    EXPECT_EQ(state, PlayState::Normal);
    EXPECT_EQ(get(state), 6); // 160 < 320
    EXPECT_EQ(state, PlayState::Slower);
    EXPECT_EQ(get(state), -1); // underrun
    EXPECT_EQ(state, PlayState::Slower);
    EXPECT_EQ(get(state), -1); // buffering again
    EXPECT_EQ(state, PlayState::Buffering);
}

TEST_F(JitterBufferTest, GapsLatePacketsAndDuplicates) {
    make(narrowband());
    jb->update(0); // target 240: the gate opens at 240
    PlayState state;
    put(10);
    put(11);
    EXPECT_EQ(get(state), 10);
    EXPECT_EQ(get(state), 11);
    takeReports();

    // A gap of three: three Lost answers, one number each, then the packet after the gap.
    put(15);
    put(16);
    for (std::uint32_t lost = 12; lost <= 14; ++lost) {
        SCOPED_TRACE(lost);
        EXPECT_EQ(get(state), -1);
        EXPECT_EQ(state, PlayState::Lost);
        // peek shows the head once the numbers before it are accounted for.
        EXPECT_EQ(jb->peek(state) != nullptr, lost == 14);
    }
    EXPECT_EQ(get(state), 15);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{12, Status::Lost}, {13, Status::Lost}, {14, Status::Lost},
                                                  {15, Status::Received}}));

    // A late packet already reported lost rewinds playback to it; the run clears on the next contiguous
    // play, after which an old number is discarded.
    put(19);
    EXPECT_EQ(get(state), 16);
    EXPECT_EQ(get(state), -1); // 17 lost
    EXPECT_EQ(state, PlayState::Lost);
    put(17);
    EXPECT_EQ(get(state), 17);
    put(18);
    EXPECT_EQ(get(state), 18);
    EXPECT_EQ(get(state), 19);
    put(17);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{16, Status::Received}, {17, Status::Lost}, {17, Status::Received},
                                                  {18, Status::Received}, {19, Status::Received},
                                                  {17, Status::Discarded}}));

    // A duplicate of a queued packet changes nothing and reports nothing.
    put(20);
    put(21);
    put(21);
    EXPECT_EQ(jb->queueLength(), 2);
    EXPECT_TRUE(takeReports().empty());
}

// A sender interleaving its telephone events with its audio (one numbering, RFC 4733 section 2.1)
// leaves the audio with every other number: no frame of it is lost, so none is concealed, and a real
// loss among such packets (the timestamps jump too) is still answered.
TEST_F(JitterBufferTest, NumbersTakenByInterleavedEventsAreNotLost) {
    make(narrowband());
    jb->update(0);
    PlayState state;
    put(10);
    put(11);
    EXPECT_EQ(get(state), 10);
    EXPECT_EQ(get(state), 11);
    takeReports();

    // Audio 13, 15, 17 (12, 14, 16 were events), timestamps one frame apart.
    for (std::uint32_t i = 0; i < 3; ++i)
        put(13 + 2 * i, (12 + i) * 160, 160);
    EXPECT_NE(jb->peek(state), nullptr);
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(get(state), 13 + 2 * i);
        EXPECT_NE(state, PlayState::Lost);
    }
    EXPECT_EQ(takeReports(),
              (std::vector<Report>{{13, Status::Received}, {15, Status::Received}, {17, Status::Received}}));

    // The audio of 19 (timestamp 15 x 160) is lost and 20 was an event: one frame is missing, so one
    // Lost answer, and the frame after it follows the concealed one.
    put(21, 16 * 160, 160);
    put(22, 17 * 160, 160);
    EXPECT_EQ(get(state), -1);
    EXPECT_EQ(state, PlayState::Lost);
    EXPECT_EQ(get(state), 21);
    EXPECT_NE(state, PlayState::Lost);
    EXPECT_EQ(get(state), 22);
    EXPECT_EQ(takeReports(),
              (std::vector<Report>{{18, Status::Lost}, {21, Status::Received}, {22, Status::Received}}));
}

TEST_F(JitterBufferTest, HundredLostAnswersStartOver) {
    make(narrowband());
    jb->update(0);
    PlayState state;
    put(1);
    put(2);
    EXPECT_EQ(get(state), 1);
    EXPECT_EQ(get(state), 2);
    put(500);
    put(501);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(get(state), -1);
        ASSERT_EQ(state, PlayState::Lost);
    }
    EXPECT_EQ(get(state), 500);
    // A late copy of a number the restart left behind does not replay.
    takeReports();
    put(50);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{50, Status::Discarded}}));
    EXPECT_EQ(get(state), 501);
}

TEST_F(JitterBufferTest, StaleCopyAfterUnderrunIsDiscarded) {
    // Regression: an underrun used to forget the last number played, so a late copy of an old packet
    // was queued ahead of the new audio, replayed, and followed by Lost answers for numbers that had
    // played already.
    make(narrowband());
    jb->update(0);
    PlayState state;
    put(1);
    put(2);
    EXPECT_EQ(get(state), 1);
    EXPECT_EQ(get(state), 2);
    EXPECT_EQ(get(state), -1); // underrun
    takeReports();
    put(1);
    put(3);
    put(4);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{1, Status::Discarded}}));
    EXPECT_EQ(get(state), 3);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{3, Status::Received}}));
}

TEST_F(JitterBufferTest, UpdateTargetDelay) {
    struct Case {
        std::int32_t delayMs;
        std::uint32_t target;
    } cases[] = {
        {100, 1000},       // 800 + max(200, 160)
        {40, 480},         // 320 + 160
        {0, 240},          // 160 raised to the minimum
        {-5, 240},         // max(minDelay, clockRate / 50)
        {2000000000, 7200}, // above 0xFFFFFFFF / clockRate ms: the maximum
        {900, 7200},
    };
    make(narrowband());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delayMs);
        jb->update(c.delayMs);
        EXPECT_EQ(jb->targetDelay(), c.target);
    }
}

TEST_F(JitterBufferTest, ParametersAreMadeSafe) {
    EXPECT_THROW(make({0, 8000, 240, 7200, 1}), krel::general_exception);
    // A maximum below the minimum is raised to it (the thresholds would otherwise wrap around).
    make({8000, 8000, 800, 100, 1});
    EXPECT_EQ(jb->parameters().maxDelay, 800u);
    EXPECT_EQ(jb->targetDelay(), 800u);
    // Limits near 2^32 keep every threshold from wrapping: a small span is Slower, never Faster.
    make({8000, 8000, 0, 0xFFFFFFF0u, 1});
    jb->setStreamEnded();
    put(1);
    PlayState state;
    EXPECT_EQ(get(state), 1);
    EXPECT_EQ(state, PlayState::Slower);
    // Account settings: 0 means the defaults, negative counts as 0, the legacy switch picks thinning.
    const auto p = AdaptiveJitterBuffer2::Parameters::fromAccountSettings(16000, 16000, 0, -1, true);
    EXPECT_EQ(p.minDelay, 480u);
    EXPECT_EQ(p.maxDelay, 14400u);
    EXPECT_EQ(p.shrinkMode, 0u);
    EXPECT_EQ(AdaptiveJitterBuffer2::Parameters::fromAccountSettings(8000, 8000, 60, 200, false).shrinkMode, 1u);
}

TEST_F(JitterBufferTest, Thinning) {
    struct Case {
        std::vector<std::uint32_t> queued;
        std::vector<std::uint32_t> after;
        std::uint32_t currentAfter;
    } cases[] = {
        {{11}, {}, 11},                     // k = 1: the one packet goes, the current number rises by 1
        {{11, 12, 13, 14}, {13, 14}, 12},   // k = 2: the first and the fourth go
        {{11, 12, 13, 14, 15, 16, 17}, {14, 15, 16, 17}, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued.size());
        make(narrowband(0));
        jb->update(0);
        put(9);
        put(10);
        PlayState state;
        ASSERT_EQ(get(state), 9);
        ASSERT_EQ(get(state), 10);
        for (auto seq : c.queued)
            put(seq);
        takeReports();
        jb->forceShrinkJitterBuffer(0);
        EXPECT_TRUE(takeReports().empty()); // thinning reports nothing
        std::vector<std::uint32_t> played;
        while (!jb->isEmpty()) {
            const auto got = get(state);
            ASSERT_NE(got, -1) << "thinning left a gap";
            played.push_back(std::uint32_t(got));
        }
        EXPECT_EQ(played, c.after);
        if (c.after.empty()) {
            // The next packet after the one-packet case follows the raised number.
            put(c.currentAfter + 1);
            put(c.currentAfter + 2);
            EXPECT_EQ(get(state), c.currentAfter + 1);
        }
    }
}

TEST_F(JitterBufferTest, FrontDroppingKeepsTwoPackets) {
    make(narrowband(1));
    jb->update(0);
    for (std::uint32_t seq = 1; seq <= 6; ++seq)
        put(seq);
    jb->forceShrinkJitterBuffer(0);
    EXPECT_EQ(jb->queueLength(), 2);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{1, Status::Discarded}, {2, Status::Discarded}, {3, Status::Discarded},
                                                  {4, Status::Discarded}}));
    PlayState state;
    EXPECT_EQ(get(state), 5);
    EXPECT_EQ(get(state), 6);
    // A late packet from before the drop does not replay.
    put(3);
    EXPECT_EQ(takeReports(), (std::vector<Report>{{5, Status::Received}, {6, Status::Received}, {3, Status::Discarded}}));

    // Forced at put: the span is far above 7200 + 870 after 60 packets of 160.
    make(narrowband(1));
    for (std::uint32_t seq = 1; seq <= 60; ++seq)
        put(seq);
    EXPECT_LE(jb->span(), 8070u + 160u);
}

TEST_F(JitterBufferTest, EndedStreamPlaysOut) {
    make(narrowband());
    put(1);
    put(2);
    jb->setStreamEnded();
    PlayState state;
    EXPECT_EQ(get(state), 1); // below the buffering threshold, played anyway
    EXPECT_EQ(get(state), 2);
    EXPECT_TRUE(jb->isEmpty());
    EXPECT_EQ(get(state), -1);
    EXPECT_EQ(state, PlayState::Slower);
    EXPECT_EQ(jb->peek(state), nullptr);
    EXPECT_EQ(state, PlayState::Slower);
}

TEST_F(JitterBufferTest, LogEntries) {
    // The construction entry and the parameters entry of every hundredth number are written with the
    // trace switch off; the per-packet trace only with it on. Every entry carries the buffer's origin.
    for (bool trace : {false, true}) {
        SCOPED_TRACE(trace);
        Sip::test::kept_entries kept;
        krel::message_pump pump;
        owner.trace = trace;
        make({8000, 16000, 240, 7200, 1});
        put(99);
        put(100);
        PlayState state;
        get(state);
        jb.reset();
        ASSERT_TRUE(kept.flush_through(pump));
        auto text = [](const krel::stable_array<char>* v) { return v ? std::string(v->data(), v->size()) : "<none>"; };
        std::vector<std::string> messages;
        for (const auto& e : kept.got) {
            const std::string correlation(e->correlation.data(), e->correlation.size());
            if (correlation.rfind("AudioIo[1]/JitterBuffer[", 0) != 0)
                continue;
            EXPECT_EQ(e->level, 1);
            const std::string message(e->message.data(), e->message.size());
            messages.push_back(message.substr(0, message.find(": "))); // a trace line up to its values
            if (message == "Rtp::AdaptiveJitterBuffer2::AdaptiveJitterBuffer2") {
                EXPECT_EQ(text(e->find("Clock Rate")), "8000 Hz");
                EXPECT_EQ(text(e->find("Bandwidth")), "Wideband");
                EXPECT_EQ(text(e->find("Min Delay")), "30 ms");
                EXPECT_EQ(text(e->find("Max Delay")), "900 ms");
            }
            if (message == "Rtp::AdaptiveJitterBuffer2::put\nJitter buffer parameters") {
                EXPECT_EQ(text(e->find("Span")), "20 ms");
                EXPECT_EQ(text(e->find("Optimum")), "247 ms");
                EXPECT_EQ(text(e->find("Packet Count")), "1");
                EXPECT_EQ(text(e->find("Packet Seqs")), "99");
                EXPECT_EQ(text(e->find("Lost Sequence")), "0,0");
            }
        }
        std::vector<std::string> expected = {"Rtp::AdaptiveJitterBuffer2::AdaptiveJitterBuffer2"};
        if (trace)
            expected.push_back("Rtp::AdaptiveJitterBuffer2::put");
        expected.push_back("Rtp::AdaptiveJitterBuffer2::put\nJitter buffer parameters");
        if (trace) {
            expected.push_back("Rtp::AdaptiveJitterBuffer2::put");
            expected.push_back("Rtp::AdaptiveJitterBuffer2::get");
        }
        EXPECT_EQ(messages, expected);
    }
}

// --- hostile input ---

TEST_F(JitterBufferTest, EqualTimestampsAreCapped) {
    // Regression: the span counted timestamps only, so packets with one timestamp never filled the
    // buffer, never triggered the shrink and grew the queue without bound.
    make(narrowband());
    for (std::uint32_t seq = 1; seq <= 5000; ++seq) {
        put(seq, 12345, 160);
        ASSERT_LE(jb->queueLength(), AdaptiveJitterBuffer2::MaxQueuedPackets);
    }
    // They fill the buffer by the audio they cover, so the forced shrink keeps it near the maximum.
    EXPECT_LE(jb->span(), 7200u + 870u + 160u);
    PlayState state;
    EXPECT_NE(get(state), -1);

    // Zero-length packets cover nothing: the packet cap holds them, dropping the oldest.
    make(narrowband());
    for (std::uint32_t seq = 1; seq <= 2000; ++seq)
        put(seq, 7, 0);
    EXPECT_EQ(jb->queueLength(), AdaptiveJitterBuffer2::MaxQueuedPackets);
    EXPECT_EQ(reports.size(), 2000u - AdaptiveJitterBuffer2::MaxQueuedPackets);
    EXPECT_EQ(reports.front(), (Report{1, Status::Discarded}));
    EXPECT_EQ(reports.back(), (Report{2000 - AdaptiveJitterBuffer2::MaxQueuedPackets, Status::Discarded}));
    // Once ended they still play out instead of holding the buffer forever.
    jb->setStreamEnded();
    std::int32_t played = 0;
    while (get(state) != -1)
        ++played;
    EXPECT_EQ(played, AdaptiveJitterBuffer2::MaxQueuedPackets);
}

TEST_F(JitterBufferTest, PayloadBytesAreCapped) {
    make(narrowband());
    std::vector<std::uint8_t> big(60000, 0x55);
    for (std::uint32_t seq = 1; seq <= 200; ++seq)
        jb->put(krel::array_const_ref<std::uint8_t>(big.data(), std::int32_t(big.size())), 0, 7, 0, seq);
    EXPECT_LE(std::int64_t(jb->queueLength()) * 60000, AdaptiveJitterBuffer2::MaxQueuedBytes);
    EXPECT_GT(jb->queueLength(), 1);
}

TEST_F(JitterBufferTest, HostileTimestampsStayBounded) {
    struct Case {
        const char* name;
        std::uint32_t (*timestamp)(std::uint32_t i);
    } cases[] = {
        {"wrap at 2^32", [](std::uint32_t i) { return 0xFFFFF000u + i * 160; }},
        {"jump by 2^31 every 7th", [](std::uint32_t i) { return i * 160 + (i / 7 % 2) * 0x80000000u; }},
        {"backwards", [](std::uint32_t i) { return 0x10000000u - i * 160; }},
        {"alternating far apart", [](std::uint32_t i) { return (i % 2) ? 0x7FFFFFFFu : 0u; }},
        {"random", [](std::uint32_t i) { return i * 2654435761u; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(mode);
            make(narrowband(mode));
            jb->update(60);
            std::int64_t lastPlayed = -1;
            std::uint32_t played = 0;
            PlayState state;
            for (std::uint32_t i = 0; i < 3000; ++i) {
                put(1000 + i, c.timestamp(i), 160);
                ASSERT_LE(jb->queueLength(), AdaptiveJitterBuffer2::MaxQueuedPackets);
                if (i % 2 == 0) {
                    const auto got = get(state);
                    if (got != -1) {
                        ASSERT_GT(got, lastPlayed) << "played out of order";
                        lastPlayed = got;
                        ++played;
                    }
                }
            }
            // Half as many gets as puts: the buffer must be shedding, not holding everything.
            EXPECT_LE(jb->queueLength(), 100);
            EXPECT_GT(played, 1000u);
        }
    }
    // Regression: a packet whose timestamp runs 2^31 or more behind the head made the span wrap to about
    // 2^32, so one forged packet answered Faster and flushed the queue down to two packets.
    for (std::uint32_t forged : {0x80000000u, 0xFFFFF000u}) {
        SCOPED_TRACE(forged);
        make(narrowband(1));
        for (std::uint32_t seq = 1; seq <= 10; ++seq)
            put(seq, 100000 + seq * 160, 160);
        put(11, 100000 + forged, 160);
        put(12, 100000 + 12 * 160, 160);
        EXPECT_EQ(jb->queueLength(), 12);
        EXPECT_TRUE(takeReports().empty());
        EXPECT_EQ(jb->span(), 12u * 160u);
    }
    // The wrap itself keeps an exact span.
    make(narrowband());
    put(1, 0xFFFFFF00u, 160);
    put(2, 0xFFFFFFA0u, 160);
    put(3, 0x00000040u, 160);
    EXPECT_EQ(jb->span(), 480u);
}

TEST(JitterBufferScripts, InvariantsHold) {
    // The fuzz target's seeds: every path keeps the queue under its cap, plays in ascending order,
    // reports each played packet and keeps the target within its limits.
    for (const auto& script : Rtp::test::jitterScripts()) {
        SCOPED_TRACE(testing::PrintToString(script));
        EXPECT_EQ(Rtp::test::runJitterScript(script.data(), script.size()), "");
    }
}

// --- network traces beside speexdsp ---

struct Sent {
    std::uint32_t seq;
    std::uint32_t timestamp;
    std::int64_t sendUs;
    std::int64_t arrivalUs; // -1: lost in the network
};

// A small deterministic generator, so that every run sees the same trace.
struct Lcg {
    std::uint32_t state;
    std::uint32_t next() { return state = state * 1664525u + 1013904223u; }
    double unit() { return (next() >> 8) / double(1 << 24); }
};

struct TraceSpec {
    const char* name;
    std::int64_t baseDelayMs;
    std::int64_t jitterMs;     // uniform extra delay 0..jitter
    double lossRate;           // independent network loss
    std::int32_t reorderEvery; // every n-th packet arrives 30 ms later (0: none)
    double senderClock;        // sender's clock against ours: 1.01 sends 1 % fast
    std::int64_t spikeAtMs;    // a network stall of spikeMs from here (-1: none)
    std::int64_t spikeMs;
    double maxExtraLateLoss;   // allowed late loss above speexdsp's, in percentage points
};

std::vector<Sent> makeTrace(const TraceSpec& t, std::int32_t packets) {
    Lcg rng{12345};
    std::vector<Sent> out;
    for (std::int32_t i = 0; i < packets; ++i) {
        Sent s;
        s.seq = std::uint32_t(i + 1);
        s.timestamp = std::uint32_t(i) * 160 + 4000;
        s.sendUs = std::int64_t(i * 20000.0 / t.senderClock);
        std::int64_t delay = t.baseDelayMs * 1000 + std::int64_t(rng.unit() * double(t.jitterMs * 1000));
        if (t.reorderEvery && i % t.reorderEvery == t.reorderEvery - 1)
            delay += 30000;
        // A stall: everything sent during it arrives together when it ends.
        if (t.spikeAtMs >= 0 && s.sendUs >= t.spikeAtMs * 1000 && s.sendUs < (t.spikeAtMs + t.spikeMs) * 1000)
            delay += (t.spikeAtMs + t.spikeMs) * 1000 - s.sendUs;
        s.arrivalUs = rng.unit() < t.lossRate ? -1 : s.sendUs + delay;
        out.push_back(s);
    }
    return out;
}

struct Outcome {
    double meanDelayMs = 0; // play time - send time, over played packets
    double lateLossPercent = 0;
    std::int32_t played = 0;
    std::int32_t arrived = 0;
};

// Packets counted in the figures: those sent before the last second, so that neither buffer is judged
// on what it still holds when the trace ends.
Outcome score(const std::vector<Sent>& trace, const std::map<std::uint32_t, std::int64_t>& playedAt,
              std::int64_t countBeforeUs) {
    Outcome o;
    double delaySum = 0;
    for (const auto& s : trace) {
        if (s.sendUs >= countBeforeUs || s.arrivalUs < 0)
            continue;
        ++o.arrived;
        auto it = playedAt.find(s.seq);
        if (it != playedAt.end()) {
            ++o.played;
            delaySum += double(it->second - s.sendUs) / 1000.0;
        }
    }
    o.meanDelayMs = o.played ? delaySum / o.played : 0;
    o.lateLossPercent = o.arrived ? 100.0 * (o.arrived - o.played) / o.arrived : 0;
    return o;
}

// Arrivals in time order.
std::vector<const Sent*> byArrival(const std::vector<Sent>& trace) {
    std::vector<const Sent*> order;
    for (const auto& s : trace)
        if (s.arrivalUs >= 0)
            order.push_back(&s);
    std::stable_sort(order.begin(), order.end(), [](const Sent* a, const Sent* b) { return a->arrivalUs < b->arrivalUs; });
    return order;
}

// Our buffer with its owner's estimate (the spread of transit times over the last 10 seconds) and a
// player that shortens a frame to 15 ms on Faster and stretches it to 25 ms on Slower, as time-scaling
// of the decoded audio would.
Outcome runOurs(const std::vector<Sent>& trace, std::int64_t endUs, std::int64_t countBeforeUs, std::uint32_t shrinkMode) {
    krel::time::fake_clock clock;
    TestOwner owner;
    owner.trace = false;
    std::map<std::uint32_t, std::int64_t> playedAt;
    std::int64_t nowUs = 0;
    AdaptiveJitterBuffer2 jb(owner, AdaptiveJitterBuffer2::Parameters::fromAccountSettings(8000, 8000, 30, 900, shrinkMode != 1),
                             [&](const AdaptiveJitterBuffer2&, unsigned int seq, Status s) {
                                 if (s == Status::Received)
                                     playedAt[seq] = nowUs;
                             });
    const auto arrivals = byArrival(trace);
    std::deque<std::pair<std::int64_t, double>> transits; // arrival, transit ms
    std::size_t next = 0;
    std::int64_t nextTickUs = 0;
    std::uint32_t lastPlayed = 0;
    for (; nowUs < endUs; nowUs += 1000, clock.advance_ms(1)) {
        while (next < arrivals.size() && arrivals[next]->arrivalUs <= nowUs) {
            const Sent& s = *arrivals[next++];
            transits.emplace_back(nowUs, double(nowUs) / 1000.0 - s.timestamp / 8.0);
            while (transits.front().first < nowUs - 10'000'000)
                transits.pop_front();
            if (transits.size() > 1) {
                auto [lo, hi] = std::minmax_element(transits.begin(), transits.end(),
                                                    [](auto& a, auto& b) { return a.second < b.second; });
                jb.update(std::int32_t(hi->second - lo->second));
            }
            const std::uint8_t payload[4] = {0};
            jb.put(payload, nowUs, s.timestamp, 160, s.seq);
            EXPECT_LE(jb.queueLength(), AdaptiveJitterBuffer2::MaxQueuedPackets);
        }
        if (nowUs >= nextTickUs) {
            PlayState state;
            const auto* p = jb.get(state);
            if (p) {
                EXPECT_GT(p->sequenceNumber, lastPlayed);
                lastPlayed = p->sequenceNumber;
            }
            nextTickUs += state == PlayState::Faster ? 15000 : state == PlayState::Slower ? 25000 : 20000;
        }
    }
    return score(trace, playedAt, countBeforeUs);
}

// speexdsp's buffer ticked every 20 ms, as its documentation prescribes.
Outcome runSpeex(const std::vector<Sent>& trace, std::int64_t endUs, std::int64_t countBeforeUs) {
    JitterBuffer* jb = jitter_buffer_init(160);
    std::map<std::uint32_t, std::int64_t> playedAt;
    const auto arrivals = byArrival(trace);
    std::size_t next = 0;
    for (std::int64_t nowUs = 0; nowUs < endUs; nowUs += 20000) {
        while (next < arrivals.size() && arrivals[next]->arrivalUs <= nowUs) {
            const Sent& s = *arrivals[next++];
            char payload[4] = {0};
            JitterBufferPacket p{payload, sizeof payload, s.timestamp, 160, std::uint16_t(s.seq), s.seq};
            jitter_buffer_put(jb, &p);
        }
        char out[64];
        JitterBufferPacket p{out, sizeof out, 0, 0, 0, 0};
        if (jitter_buffer_get(jb, &p, 160, nullptr) == JITTER_BUFFER_OK)
            playedAt[p.user_data] = nowUs;
        jitter_buffer_tick(jb);
    }
    jitter_buffer_destroy(jb);
    return score(trace, playedAt, countBeforeUs);
}

TEST(JitterBufferTraces, BesideSpeexdsp) {
    // The bound, on the same trace: our late loss may exceed speexdsp's by the case's allowance of a few
    // percentage points (ours cuts a swollen queue by dropping or thinning, where speexdsp shifts its
    // timing), and our mean play-out delay stays within twice speexdsp's plus 60 ms and under the 900 ms
    // maximum plus the network delay. Ours sits higher by design: its target is the spread of transit
    // times over ten seconds plus a quarter (at least 20 ms), and after a stall that spread holds the
    // target up for those ten seconds, where speexdsp tunes itself to a small late-loss rate.
    const TraceSpec traces[] = {
        {"steady 40 ms", 40, 0, 0, 0, 1.0, -1, 0, 2.0},
        {"jitter 0-60 ms", 40, 60, 0, 0, 1.0, -1, 0, 3.0},
        {"jitter 0-150 ms", 50, 150, 0, 0, 1.0, -1, 0, 5.0},
        {"5 % loss, jitter 0-40 ms", 40, 40, 0.05, 0, 1.0, -1, 0, 3.0},
        {"reorder every 10th", 40, 10, 0, 10, 1.0, -1, 0, 3.0},
        {"sender 1 % fast", 40, 20, 0, 0, 1.01, -1, 0, 3.0},
        {"sender 1 % slow", 40, 20, 0, 0, 0.99, -1, 0, 3.0},
        {"300 ms stall, then burst", 40, 20, 0, 0, 1.0, 20000, 300, 5.0},
        // A 1.5 s stall whose packets then arrive in a burst: far above the maximum, so the forced shrink
        // cuts the queue; both buffers lose what came too late.
        {"1.5 s stall, then burst", 40, 20, 0, 0, 1.0, 20000, 1500, 5.0},
    };
    constexpr std::int32_t packets = 3000; // 60 s
    for (const auto& t : traces) {
        SCOPED_TRACE(t.name);
        const auto trace = makeTrace(t, packets);
        const std::int64_t endUs = trace.back().sendUs + 2'000'000;
        const std::int64_t countBeforeUs = trace.back().sendUs - 1'000'000;
        const Outcome speex = runSpeex(trace, endUs, countBeforeUs);
        for (std::uint32_t mode : {0u, 1u}) {
            SCOPED_TRACE(mode);
            const Outcome ours = runOurs(trace, endUs, countBeforeUs, mode);
            std::printf("[ trace    ] %-28s %-9s ours: delay %6.1f ms, late loss %5.2f %%   speexdsp: delay %6.1f ms, "
                        "late loss %5.2f %%\n",
                        t.name, mode == 1 ? "drop" : "thin", ours.meanDelayMs, ours.lateLossPercent, speex.meanDelayMs,
                        speex.lateLossPercent);
            EXPECT_GT(ours.played, 0);
            EXPECT_LE(ours.lateLossPercent, speex.lateLossPercent + t.maxExtraLateLoss);
            EXPECT_LE(ours.meanDelayMs, 2.0 * speex.meanDelayMs + 60.0);
            EXPECT_LE(ours.meanDelayMs, double(t.baseDelayMs + t.jitterMs + t.spikeMs) + 900.0);
        }
    }
}

} // namespace
