// The receiver statistics behind the RTCP reports: sequence-number validation (RFC 3550 appendix A.1),
// expected and lost packets and the fraction lost (A.3), interarrival jitter (A.8), and the VoIP
// Metrics loss history with its burst/gap model (RFC 3611 section 4.7).
#include "Rtp_RtcpStats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace Rtp::Private::Rtcp;
using Status = Xr::VoipMetricsReportBlock::ReceiverStats::PacketStatus;
using XrStats = Xr::VoipMetricsReportBlock::ReceiverStats;

struct SequenceStep {
    std::uint16_t sequence;
    bool counts;
    std::uint32_t extendedMax;
    std::uint32_t received;
    std::uint32_t badSequence;
};

struct SequenceCase {
    const char* name;
    std::uint16_t first;
    std::vector<SequenceStep> steps;
    std::uint32_t base; // after the last step
};

constexpr std::uint32_t None = ReceptionStats::NoBadSequence;

TEST(RtcpReceptionStats, SequenceValidation) {
    const SequenceCase cases[] = {
        {"in order: the second packet ends probation", 100, {{101, true, 101, 2, None}, {102, true, 102, 3, None}}, 100},
        {"wrap counts a cycle",
         65534,
         {{65535, true, 65535, 2, None}, {0, true, 65536, 3, None}, {1, true, 65537, 4, None}},
         65534},
        {"loss leaves a gap", 0, {{1, true, 1, 2, None}, {5, true, 5, 3, None}}, 0},
        {"reordered and duplicated packets count as received",
         10,
         {{11, true, 11, 2, None}, {13, true, 13, 3, None}, {12, true, 13, 4, None}, {12, true, 13, 5, None}},
         10},
        {"the largest step taken as loss", 1, {{2, true, 2, 2, None}, {3001, true, 3001, 3, None}}, 1},
        {"one more is a jump waiting for its successor",
         1,
         {{2, true, 2, 2, None}, {3002, false, 2, 2, 3003}, {3003, true, 3003, 2, None}, {3004, true, 3004, 3, None}},
         3002},
        {"99 behind is reordering, 100 behind a jump",
         5000,
         {{5001, true, 5001, 2, None}, {4902, true, 5001, 3, None}, {4901, false, 5001, 3, 4902}},
         5000},
        {"stray packets between in-order ones leave the record alone",
         0,
         {{1, true, 1, 2, None},
          {2, true, 2, 3, None},
          {30000, false, 2, 3, 30001},
          {40000, false, 2, 3, 40001},
          {3, true, 3, 4, None}},
         0},
        {"resynchronising across the wrap",
         30000,
         {{30001, true, 30001, 2, None}, {65535, false, 30001, 2, 0}, {0, true, 65536, 2, None}},
         65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceptionStats stats;
        stats.reset(c.first, 0);
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.sequence);
            EXPECT_EQ(stats.update(step.sequence, 0), step.counts);
            EXPECT_EQ(stats.extendedMaxSequence, step.extendedMax);
            EXPECT_EQ(stats.received, step.received);
            EXPECT_EQ(stats.badSequence, step.badSequence);
        }
        EXPECT_EQ(stats.baseSequence, c.base);
    }
}

TEST(RtcpReceptionStats, ExpectedLostAndFraction) {
    struct Interval {
        std::vector<std::uint16_t> sequences; // received after the previous report
        std::uint32_t fraction;
        std::int32_t cumulative;
        std::uint32_t highest;
    };
    const struct {
        const char* name;
        std::uint16_t first;
        std::vector<Interval> intervals;
    } cases[] = {
        {"no loss", 0, {{{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 0, 9}}},
        {"one of five lost, then a clean interval", 0, {{{1, 2, 4}, 51, 1, 4}, {{5, 6, 7, 8}, 0, 1, 8}}},
        {"five of eight lost", 0, {{{1, 7}, 160, 5, 7}}},
        {"duplicates make the cumulative count negative and the fraction 0", 0, {{{1, 1, 1}, 0, -2, 1}}},
        {"late packets of an earlier interval", 0, {{{1, 3}, 64, 1, 3}, {{2, 4}, 0, 0, 4}}},
        {"loss across the wrap", 65530, {{{65531, 2}, 170, 6, 65538}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceptionStats stats;
        stats.ssrc = 0x1234;
        stats.reset(c.first, 0);
        for (const auto& interval : c.intervals) {
            for (const std::uint16_t s : interval.sequences)
                stats.update(s, 0);
            const ReportBlock block = ReportBlock::fromReceptionStats(stats, 0);
            EXPECT_EQ(block.ssrc, 0x1234u);
            EXPECT_EQ(block.fractionLost, interval.fraction);
            EXPECT_EQ(static_cast<std::int32_t>(block.cumulativeLost), interval.cumulative);
            EXPECT_EQ(block.extendedHighestSequence, interval.highest);
            EXPECT_EQ(block.lastSr, 0u);
            EXPECT_EQ(block.delaySinceLastSr, 0u);
        }
    }
}

// Counts the record can reach only by running for a very long time, set directly.
TEST(RtcpReceptionStats, ReportFieldsStayInTheirWireRange) {
    const struct {
        const char* name;
        std::uint32_t extendedMax, base, received, priorExtendedMax, priorReceived;
        std::uint32_t fraction;
        std::int32_t cumulative;
    } cases[] = {
        // 256/256 would not fit the 8-bit field and wrap to "no loss".
        {"nothing received in the interval", 1000, 0, 500, 900, 500, 255, 501},
        {"loss beyond 24 bits", 0x2000000, 0, 1, 0x2000000, 1, 0, 0x7FFFFF},
        {"duplicates beyond 24 bits", 10, 0, 0x1000000, 10, 0x1000000, 0, -0x800000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceptionStats stats;
        stats.extendedMaxSequence = c.extendedMax;
        stats.baseSequence = c.base;
        stats.received = c.received;
        stats.priorExtendedMaxSequence = c.priorExtendedMax;
        stats.priorReceived = c.priorReceived;
        const ReportBlock block = ReportBlock::fromReceptionStats(stats, 0);
        EXPECT_EQ(block.fractionLost, c.fraction);
        EXPECT_EQ(static_cast<std::int32_t>(block.cumulativeLost), c.cumulative);
        // The written block reads back the same.
        Buffer out;
        block.write(out);
        ReportBlock back;
        ASSERT_TRUE(back.parse(out.view()));
        EXPECT_EQ(back, block);
    }
}

TEST(RtcpReceptionStats, Jitter) {
    const struct {
        double transit;
        double jitter;
        std::uint32_t reported;
    } steps[] = {
        {10, 0.625, 0},
        {30, 1.8359375, 1},
        {20, 2.34619140625, 2},
        {20, 2.199554443359375, 2},
        {2020, 2.199554443359375, 2}, // a step of 1000 or more is left out
        {2030, 2.687082290649414, 2},
        {1500, 35.644139647483826, 35},
    };
    ReceptionStats stats;
    stats.reset(0, 0);
    std::uint16_t sequence = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.transit);
        stats.update(++sequence, step.transit);
        EXPECT_DOUBLE_EQ(stats.jitter, step.jitter);
        EXPECT_EQ(ReportBlock::fromReceptionStats(stats, 0).jitter, step.reported);
    }
    // An estimate outside the field's range is never converted as it is.
    for (const double estimate : {std::nan(""), -1.0, 1e12}) {
        SCOPED_TRACE(estimate);
        stats.jitter = estimate;
        EXPECT_EQ(ReportBlock::fromReceptionStats(stats, 0).jitter, estimate > 0 ? 0xFFFFFFFFu : 0u);
    }
}

TEST(RtcpReceptionStats, LastSenderReportAndItsDelay) {
    ReceptionStats stats;
    stats.reset(0, 0);
    stats.senderReportReceived(0xE1B2C3D412345678u, 1'000'000);
    EXPECT_EQ(stats.senderReportCount, 1u);
    const struct {
        std::int64_t nowUs;
        std::uint32_t delay;
    } cases[] = {{1'000'000, 0}, {2'500'000, 98304}, {1'000'015, 0}, {1'000'016, 1}, {500'000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nowUs);
        const ReportBlock block = ReportBlock::fromReceptionStats(stats, c.nowUs);
        EXPECT_EQ(block.lastSr, 0xC3D41234u);
        EXPECT_EQ(block.delaySinceLastSr, c.delay);
    }
    // Days later the delay saturates rather than wraps.
    EXPECT_EQ(ReportBlock::fromReceptionStats(stats, 1'000'000 + 86'400'000'000LL).delaySinceLastSr, 0xFFFFFFFFu);
}

std::uint32_t countSlots(const XrStats& s, std::uint32_t from, std::uint32_t to, Status status) {
    std::uint32_t n = 0;
    for (std::uint32_t i = from; i < to; ++i)
        n += s.slotStatus(i) == static_cast<std::uint32_t>(status);
    return n;
}

TEST(RtcpXrReceiverStats, WindowStartAndSlide) {
    for (const Status first : {Status::Received, Status::Lost, Status::Discarded}) {
        SCOPED_TRACE(static_cast<int>(first));
        XrStats s;
        s.reset();
        s.update(1000, first);
        EXPECT_TRUE(s.started);
        EXPECT_EQ(s.windowStart, 745u);
        EXPECT_EQ(countSlots(s, 0, 255, Status::Received), 255u);
        // The first report keeps its own status, Discarded included.
        EXPECT_EQ(s.slotStatus(255), static_cast<std::uint32_t>(first));
        EXPECT_EQ(countSlots(s, 256, 1024, Status::Lost), 768u);
    }

    XrStats s;
    s.reset();
    s.update(1000, Status::Received);
    s.update(1768, Status::Received); // ahead 1023: no slide yet
    EXPECT_EQ(s.processed, 0u);
    s.update(1769, Status::Discarded);
    EXPECT_EQ(s.processed, 512u);
    EXPECT_EQ(s.windowStart, 1257u);
    EXPECT_EQ(s.slotStatus(511), static_cast<std::uint32_t>(Status::Received)); // 1768
    EXPECT_EQ(s.slotStatus(512), static_cast<std::uint32_t>(Status::Discarded));
    EXPECT_EQ(countSlots(s, 513, 1024, Status::Lost), 511u);
    // Sequences 745 to 1256 left the window: 1001 to 1256 were never reported.
    EXPECT_EQ(s.lost, 256u);
    EXPECT_EQ(s.discarded, 0u);
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.gapCount, 1u);
    EXPECT_EQ(s.gapLengthSum, 256u);
    EXPECT_EQ(s.burstLosses, 256u);
    EXPECT_EQ(s.length, 256u);

    // 1743 past the middle: the window starts over and the counters stay.
    XrStats jump = s;
    jump.update(3500, Status::Received);
    EXPECT_EQ(jump.windowStart, 3245u);
    EXPECT_EQ(jump.processed, 512u);
    EXPECT_EQ(jump.lost, 256u);
    EXPECT_EQ(jump.gapCount, 0u);
    EXPECT_EQ(jump.mode, 0u);
    EXPECT_EQ(jump.run, 16u);

    XrStats restart;
    restart.reset();
    restart.update(1000, Status::Received);
    restart.update(3000, Status::Received);
    EXPECT_EQ(restart.windowStart, 2745u);
}

TEST(RtcpXrReceiverStats, ReportsAtOrBeforeTheWindowStartChangeNothing) {
    XrStats s;
    s.reset();
    s.update(1000, Status::Received);
    for (const std::uint32_t sequence : {745u, 744u, 300u}) {
        SCOPED_TRACE(sequence);
        XrStats before = s;
        s.update(sequence, Status::Discarded);
        EXPECT_EQ(std::memcmp(&before.window, &s.window, sizeof s.window), 0);
        EXPECT_EQ(before.windowStart, s.windowStart);
    }
}

TEST(RtcpXrReceiverStats, DiscardedNeverHidesReceived) {
    XrStats s;
    s.reset();
    s.update(1000, Status::Received);
    s.update(1001, Status::Received);
    s.update(1001, Status::Discarded);
    EXPECT_EQ(s.slotStatus(256), static_cast<std::uint32_t>(Status::Received));
    s.update(1002, Status::Discarded);
    s.update(1002, Status::Received);
    EXPECT_EQ(s.slotStatus(257), static_cast<std::uint32_t>(Status::Received));
    s.update(1003, Status::Discarded);
    s.update(1003, Status::Lost);
    EXPECT_EQ(s.slotStatus(258), static_cast<std::uint32_t>(Status::Lost));
}

// The burst/gap model fed: 255 received, lost, 3 received, lost, 20 received, then received to the end
// of the first half of the window.
TEST(RtcpXrReceiverStats, BurstAndGapModel) {
    XrStats s;
    s.reset();
    s.update(255, Status::Lost); // window start 0
    for (std::uint32_t q = 256; q < 512; ++q)
        if (q != 259)
            s.update(q, Status::Received);
    s.update(1024, Status::Received); // slides the first 512 slots through the model
    EXPECT_EQ(s.processed, 512u);
    EXPECT_EQ(s.lost, 2u);
    EXPECT_EQ(s.gapCount, 1u);
    EXPECT_EQ(s.gapLengthSum, 255u); // the slots before the burst, which began with the first loss
    EXPECT_EQ(s.gapLosses, 0u);      // the first loss moved into the burst
    EXPECT_EQ(s.burstLosses, 2u);
    EXPECT_EQ(s.burstCount, 1u);
    EXPECT_EQ(s.burstLengthSum, 5u);
    EXPECT_EQ(s.mode, 0u);
    EXPECT_EQ(s.run, 16u);
    EXPECT_EQ(s.length, 20u + 232u);

    Xr::VoipMetricsReportBlock block;
    block.rFactor = 127;
    block.roundTripDelay = 33;
    block.fromReceiverStats(0xABCD, 20, s);
    EXPECT_EQ(block.ssrc, 0xABCDu);
    EXPECT_EQ(block.lossRate, 1u);         // 2 × 256 / 512
    EXPECT_EQ(block.discardRate, 0u);
    EXPECT_EQ(block.burstDensity, 102u);   // 2 × 256 / 5
    EXPECT_EQ(block.gapDensity, 0u);
    EXPECT_EQ(block.burstDuration, 100u);  // 20 ms × 5 / 1
    EXPECT_EQ(block.gapDuration, 5070u);   // (255 + 252) × 20 ms / (1 + the open gap)
    EXPECT_EQ(block.gmin, 16u);
    EXPECT_EQ(block.signalLevel, 127u);
    EXPECT_EQ(block.noiseLevel, 127u);
    EXPECT_EQ(block.residualEchoReturnLoss, 127u);
    EXPECT_EQ(block.endSystemDelay, 0u);
    EXPECT_EQ(block.rFactor, 127u);       // left as the caller set it
    EXPECT_EQ(block.roundTripDelay, 33u);
}

TEST(RtcpXrReceiverStats, MetricsFromCounts) {
    const struct {
        const char* name;
        XrStats stats;
        std::uint32_t packetMs;
        std::uint32_t loss, discard, burstDensity, gapDensity, burstDuration, gapDuration;
    } cases[] = {
        {"nothing processed", [] { XrStats s; s.reset(); return s; }(), 20, 0, 0, 0, 0, 0, 0},
        {"every packet lost saturates at 255",
         [] {
             XrStats s;
             s.processed = 512;
             s.lost = 512;
             s.discarded = 300;
             return s;
         }(),
         20, 255, 150, 0, 0, 0, 0},
        {"inside a burst the open gap is left out",
         [] {
             XrStats s;
             s.mode = 1;
             s.length = 40;
             s.gapCount = 2;
             s.gapLengthSum = 100;
             s.gapLosses = 3;
             s.burstCount = 1;
             s.burstLengthSum = 10;
             s.burstLosses = 30; // the open burst's losses are counted already
             return s;
         }(),
         30, 0, 0, 255, 7, 300, 1500},
        {"durations saturate",
         [] {
             XrStats s;
             s.burstCount = 1;
             s.burstLengthSum = 100000;
             s.length = 100000;
             return s;
         }(),
         20, 0, 0, 0, 0, 65535, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Xr::VoipMetricsReportBlock block;
        block.fromReceiverStats(1, c.packetMs, c.stats);
        EXPECT_EQ(block.lossRate, c.loss);
        EXPECT_EQ(block.discardRate, c.discard);
        EXPECT_EQ(block.burstDensity, c.burstDensity);
        EXPECT_EQ(block.gapDensity, c.gapDensity);
        EXPECT_EQ(block.burstDuration, c.burstDuration);
        EXPECT_EQ(block.gapDuration, c.gapDuration);
    }
}

} // namespace
