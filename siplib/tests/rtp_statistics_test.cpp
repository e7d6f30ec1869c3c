// The statistics helpers on small tables of inputs, with the edges a peer's numbers can reach:
// empty series, counters near 2^32, sequence numbers that go backwards, media times at the ends of
// 64 bits.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "Rtp_Statistics.h"

namespace Rtp::Private {
namespace {

TEST(RtpStatistics, RunningStatistics) {
    struct Case {
        std::vector<double> samples;
        double maximum;
        double mean;
    } cases[] = {
        {{}, 0, 0},
        {{5}, 5, 5},
        // The first sample sets the maximum even below zero.
        {{-3, -7}, -3, -5},
        {{1, 2, 3, 4}, 4, 2.5},
        {{10, 0, 0, 0, 0}, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples.size());
        RunningStatistics stats;
        for (double x : c.samples)
            stats.add(x);
        EXPECT_EQ(stats.Count, static_cast<double>(c.samples.size()));
        const auto taken = stats.takeAndReset();
        EXPECT_DOUBLE_EQ(taken.Maximum, c.maximum);
        EXPECT_DOUBLE_EQ(taken.Mean, c.mean);
        EXPECT_EQ(stats.Count, 0);
        EXPECT_EQ(stats.Maximum, 0);
        EXPECT_EQ(stats.Mean, 0);
    }
}

// Each row: packets added, then the percentage the next query reports.
TEST(RtpStatistics, IntervalLoss) {
    struct Step {
        std::vector<std::uint32_t> packets;
        std::uint32_t percent;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"never started", {{{}, 0}, {{}, 0}}},
        {"10, 11, 13 then nothing", {{{10, 11, 13}, 25}, {{}, 0}}},
        {"no loss", {{{1, 2, 3, 4}, 0}, {{5, 6}, 0}}},
        {"half of the next interval lost", {{{1}, 0}, {{3, 5}, 50}}},
        {"duplicates: more received than expected", {{{7, 7, 7}, 0}}},
        // A late packet neither wraps `expected` to four billion nor makes the next interval count
        // packets already received as lost.
        {"late packet after a query", {{{100, 101, 102}, 0}, {{99}, 0}, {{103, 104}, 0}}},
        {"late packet inside an interval", {{{100, 102, 101}, 0}, {{103}, 0}, {{105}, 50}}},
        // Extended numbers crossing 2^32 keep counting.
        {"across the 32-bit wrap", {{{0xFFFFFFFEu, 0xFFFFFFFFu}, 0}, {{0x00000001u}, 50}}},
        // (expected - received) x 100 needs more than 32 bits here.
        {"huge gap", {{{1}, 0}, {{0x7FFFFFFFu}, 99}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalLoss loss;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            for (std::uint32_t p : c.steps[i].packets)
                loss.add(p);
            EXPECT_EQ(loss.takeLossPercent(), c.steps[i].percent);
        }
    }
}

TEST(RtpStatistics, PairPercent) {
    struct Case {
        std::uint32_t total, good, percent;
    } cases[] = {
        {0, 0, 0},
        {0, 5, 0},
        {4, 3, 25},
        {10, 10, 0},
        // More good than total (counters from two sources out of step) is no loss, not a wrap.
        {3, 9, 0},
        {0xFFFFFFFFu, 0, 100},
        {0xFFFFFFFFu, 0xFFFFFFFEu, 0},
        {0xFFFFFFFFu, 0x7FFFFFFFu, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << "/" << c.good);
        std::uint32_t total = c.total, good = c.good;
        EXPECT_EQ(takePairPercent(total, good), c.percent);
        EXPECT_EQ(total, 0u);
        EXPECT_EQ(good, 0u);
    }
}

TEST(RtpStatistics, RoundTripTimeWindow) {
    RoundTripTimeWindow window;
    EXPECT_EQ(window.averageSeconds(), 0);
    window.add(65536);
    EXPECT_DOUBLE_EQ(window.averageSeconds(), 1.0);
    // Eleven more of 0: twelve held, mean 1/12 s.
    for (int i = 0; i < 11; ++i)
        window.add(0);
    EXPECT_EQ(window.count(), 12);
    EXPECT_DOUBLE_EQ(window.averageSeconds(), 1.0 / 12);
    // The thirteenth pushes out the first.
    window.add(0);
    EXPECT_EQ(window.count(), 12);
    EXPECT_DOUBLE_EQ(window.averageSeconds(), 0);
    // The largest values a report can carry neither overflow the sum nor lose the mean.
    for (int i = 0; i < 12; ++i)
        window.add(0xFFFFFFFFu);
    EXPECT_DOUBLE_EQ(window.averageSeconds(), 0xFFFFFFFFu / 65536.0);
}

constexpr std::int64_t ms = 1000;

// A steady stream: 20 ms packets whose media time runs with the arrival clock plus a jitter table.
TEST(RtpStatistics, ArrivalOffsetLargestDeviationInTheWindow) {
    ArrivalOffsetTracker tracker(10000, 3000, false);
    std::int64_t deviation = -1;
    const std::int64_t start = 5'000'000;
    tracker.add(start, 0);
    EXPECT_FALSE(tracker.query(deviation)); // one sample
    // Deviations of the following samples, one every 20 ms.
    const std::int64_t jitter[] = {1 * ms, -4 * ms, 2 * ms, 0};
    for (int i = 0; i < 4; ++i)
        tracker.add(start + (i + 1) * 20 * ms, (i + 1) * 20 * ms + jitter[i]);
    // Five samples spanning 80 ms: still too short a span.
    EXPECT_FALSE(tracker.query(deviation));
    tracker.add(start + 100 * ms, 100 * ms);
    ASSERT_TRUE(tracker.query(deviation));
    EXPECT_EQ(deviation, 4 * ms);
    // Ten seconds later the -4 ms sample has left the window: the largest is recomputed.
    for (int i = 6; i <= 520; ++i)
        tracker.add(start + i * 20 * ms, i * 20 * ms + (i == 300 ? 2500 : 0));
    ASSERT_TRUE(tracker.query(deviation));
    EXPECT_EQ(deviation, 2500);
    EXPECT_LE(tracker.sampleCount(), 502u);
}

TEST(RtpStatistics, ArrivalOffsetResetsAboveTheLimit) {
    ArrivalOffsetTracker tracker(10000, 3000, false);
    for (int i = 0; i < 20; ++i)
        tracker.add(1'000'000 + i * 20 * ms, i * 20 * ms);
    EXPECT_EQ(tracker.sampleCount(), 20u);
    // One jump of the media clock beyond 3 s empties it.
    tracker.add(1'000'000 + 20 * 20 * ms, 20 * 20 * ms + 3001 * ms);
    EXPECT_EQ(tracker.sampleCount(), 0u);
    std::int64_t deviation;
    EXPECT_FALSE(tracker.query(deviation));
    // The next sample starts afresh from its own bases.
    tracker.add(9'000'000, 777);
    EXPECT_EQ(tracker.sampleCount(), 1u);
    EXPECT_EQ(tracker.baseMediaUs(), 777);
}

// However many samples arrive within 50 ms of the first, the query fails.
TEST(RtpStatistics, ArrivalOffsetQueryNeedsAHundredMilliseconds) {
    ArrivalOffsetTracker tracker(10000, 3000, false);
    for (int i = 0; i <= 500; ++i)
        tracker.add(1'000'000 + i * 100, i * 100);
    std::int64_t deviation;
    EXPECT_FALSE(tracker.query(deviation));
    tracker.add(1'000'000 + 100 * ms, 100 * ms);
    EXPECT_TRUE(tracker.query(deviation));
}

// A media clock with a constant offset of 40 ms: once its steps have been equal for more than 50
// samples, the re-centring tracker takes the offset as its new zero; the other keeps reporting it.
TEST(RtpStatistics, ArrivalOffsetRecentring) {
    ArrivalOffsetTracker plain(10000, 10000, false);
    ArrivalOffsetTracker recentring(10000, 10000, true);
    const std::int64_t start = 2'000'000;
    for (ArrivalOffsetTracker* t : {&plain, &recentring}) {
        t->add(start, 0);
        for (int i = 1; i <= 60; ++i)
            t->add(start + i * 20 * ms, i * 20 * ms + 40 * ms);
    }
    std::int64_t deviation;
    ASSERT_TRUE(plain.query(deviation));
    EXPECT_EQ(deviation, 40 * ms);
    ASSERT_TRUE(recentring.query(deviation));
    EXPECT_EQ(deviation, 0);
    EXPECT_EQ(recentring.baseMediaUs(), 40 * ms);
    EXPECT_EQ(recentring.sampleCount(), 50u);

    // Deviations that disagree by more than an eighth of their mean are not re-centred.
    ArrivalOffsetTracker noisy(10000, 10000, true);
    noisy.add(start, 0);
    for (int i = 1; i <= 60; ++i) {
        const std::int64_t arrival = start + i * 20 * ms + (i % 2 ? 10 * ms : 0);
        noisy.add(arrival, i * 20 * ms + 40 * ms);
    }
    EXPECT_EQ(noisy.baseMediaUs(), 0);
    EXPECT_EQ(noisy.sampleCount(), 61u);
}

// Media times are the peer's numbers: times at the ends of 64 bits give a huge deviation and a
// reset, never a wrapped one (the sanitizer build traps the undefined arithmetic otherwise).
TEST(RtpStatistics, ArrivalOffsetHostileMediaTimes) {
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t small = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t first, second;
    } cases[] = {{small, big}, {big, small}, {0, small}, {small, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        ArrivalOffsetTracker tracker(10000, 3000, true);
        tracker.add(1'000'000, c.first);
        tracker.add(1'020'000, c.second);
        EXPECT_EQ(tracker.sampleCount(), 0u);
    }
}

// The samples a window holds are bounded even when the arrival clock stands still.
TEST(RtpStatistics, ArrivalOffsetBoundedSamples) {
    ArrivalOffsetTracker tracker(10000, 3000, false);
    for (std::size_t i = 0; i < ArrivalOffsetTracker::maxSamples + 100; ++i)
        tracker.add(1'000'000, 0);
    EXPECT_EQ(tracker.sampleCount(), ArrivalOffsetTracker::maxSamples);
}

} // namespace
} // namespace Rtp::Private
