// The media clocks on the fake clock: audio readings between frames and their one-frame cap, frame and
// unit advances, wrap of the 32-bit timestamp, calls longer than 24.8 days (2^31 ms, where a 32-bit
// millisecond count used to throw "Integer overflow") and pauses longer than 71.6 minutes (2^32 µs, where
// the 32-bit product of the elapsed time used to wrap and carry the reading backwards), the video
// clock's free run and tick, the wall-clock sample, copies, random starts and a reader on another
// thread.
#include "Rtp_MediaClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>

#include "krel_exception.h"
#include "krel_time.h"

namespace {

using Rtp::Private::IMediaClock;
using Rtp::Private::MediaClock;
using Rtp::Private::MediaClock2;

// Serial-number distance from a to b (RFC 1982): how far b is ahead of a.
std::int32_t ahead(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(b - a);
}

// Puts the clock's base at target: advances carry it there modulo 2^32.
std::uint32_t moveBaseTo(MediaClock& clock, std::uint32_t target) {
    const std::uint32_t base = clock.mediaClockAdvance(0);
    return clock.mediaClockAdvance(target - base);
}

TEST(MediaClockTest, ReadingsBetweenFramesStopAtTheNextBoundary) {
    struct Case {
        const char* name;
        std::uint32_t clockRate, sampleRate, frameSize;
        std::int32_t ticksPerMs;
        std::int64_t afterMs;
        std::uint32_t expected; // ahead of the base
    };
    const Case cases[] = {
        {"narrowband at the boundary", 8000, 8000, 160, 8, 0, 0},
        {"narrowband 5 ms in", 8000, 8000, 160, 8, 5, 40},
        {"narrowband 19 ms in", 8000, 8000, 160, 8, 19, 152},
        {"narrowband at the next boundary", 8000, 8000, 160, 8, 20, 160},
        {"narrowband 30 ms in, one frame at most", 8000, 8000, 160, 8, 30, 160},
        {"narrowband a minute late", 8000, 8000, 160, 8, 60'000, 160},
        // 2^32 / 1000 ms: one more millisecond and the microseconds no longer fit 32 bits.
        {"narrowband 71.6 minutes late", 8000, 8000, 160, 8, 4'294'968, 160},
        {"narrowband 25 days late", 8000, 8000, 160, 8, 25LL * 86'400'000, 160},
        // G.722 samples at 16 kHz but stamps at 8 kHz.
        {"G.722 5 ms in", 8000, 16000, 320, 8, 5, 40},
        {"G.722 late", 8000, 16000, 320, 8, 45, 160},
        {"Opus 48 kHz 5 ms in", 48000, 48000, 960, 48, 5, 240},
        {"30 ms frames 7 ms in", 8000, 8000, 240, 8, 7, 56},
        {"30 ms frames late", 8000, 8000, 240, 8, 31, 240},
        {"10 ms wideband 3 ms in", 16000, 16000, 160, 16, 3, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krel::time::fake_clock time;
        const MediaClock clock = MediaClock::forFrames(c.clockRate, c.sampleRate, c.frameSize);
        EXPECT_EQ(clock.ticksPerMillisecond(), c.ticksPerMs);
        const std::uint32_t base = clock.mediaClockTimestamp();
        time.advance_ms(c.afterMs);
        EXPECT_EQ(clock.mediaClockTimestamp(), base + c.expected);
    }
}

TEST(MediaClockTest, AdvancesMoveByWholeFramesWhateverTheTimeBetween) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    const std::uint32_t base = clock.mediaClockTimestamp();
    // Early, on time, late and very late frames: each moves the clock by exactly one frame and the
    // reading right after is the new boundary.
    const std::int64_t gapsMs[] = {20, 20, 3, 0, 300, 20, 1, 86'400'000};
    std::uint32_t frames = 0;
    for (const std::int64_t gap : gapsMs) {
        SCOPED_TRACE(gap);
        time.advance_ms(gap);
        ++frames;
        EXPECT_EQ(clock.mediaClockAdvanceFrame(), base + 160 * frames);
        EXPECT_EQ(clock.mediaClockTimestamp(), base + 160 * frames);
        time.advance_ms(5);
        EXPECT_EQ(clock.mediaClockTimestamp(), base + 160 * frames + 40);
    }
}

TEST(MediaClockTest, AdvanceByUnitsReanchors) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    const std::uint32_t base = clock.mediaClockTimestamp();
    time.advance_ms(15);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 120);
    EXPECT_EQ(clock.mediaClockAdvance(1), base + 1);
    // Re-anchored: the 15 ms before no longer count.
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 1);
    time.advance_ms(5);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 1 + 40);
    time.advance_ms(100);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 1 + 160);
}

TEST(MediaClockTest, NeverMoreThanOneFrameAheadAndNeverBackwards) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    std::uint32_t lastBase = clock.mediaClockTimestamp();
    std::uint32_t lastReading = lastBase;
    // A sender whose frames come irregularly (bursts, stalls, a long mute), read every millisecond.
    const std::int64_t gapsMs[] = {20, 20, 25, 15, 0, 0, 60, 1, 19, 21, 500, 20, 2, 38, 20};
    for (const std::int64_t gap : gapsMs) {
        for (std::int64_t ms = 0; ms < gap; ++ms) {
            time.advance_ms(1);
            const std::uint32_t reading = clock.mediaClockTimestamp();
            ASSERT_GE(ahead(lastReading, reading), 0) << "went backwards";
            ASSERT_LE(ahead(lastBase, reading), 160) << "ran past the next frame boundary";
            lastReading = reading;
        }
        lastBase = clock.mediaClockAdvanceFrame();
        ASSERT_GE(ahead(lastReading, lastBase), 0) << "an advance went backwards";
        lastReading = lastBase;
    }
}

TEST(MediaClockTest, TimestampsWrapAt32Bits) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    EXPECT_EQ(moveBaseTo(clock, 0xFFFFFF9Cu), 0xFFFFFF9Cu); // 100 below 2^32
    time.advance_ms(10);
    EXPECT_EQ(clock.mediaClockTimestamp(), 0xFFFFFFECu);
    time.advance_ms(10);
    EXPECT_EQ(clock.mediaClockTimestamp(), 60u); // the boundary lies past the wrap
    EXPECT_EQ(clock.mediaClockAdvanceFrame(), 60u);
    time.advance_ms(5);
    EXPECT_EQ(clock.mediaClockTimestamp(), 100u);
    EXPECT_EQ(clock.mediaClockAdvance(0xFFFFFFFFu), 59u); // one short of a whole turn
}

// Elapsed milliseconds since the clock's start pass 2^31 after 24.8 days. Kept in 32 bits they threw
// "Integer overflow" from every reading and advance, which would end the stream (and take RTCP down
// with it) in a call left open that long; in 64 bits the clock goes on.
TEST(MediaClockTest, KeepsRunningPast24Point8Days) {
    const std::int64_t int32Limit = 2'147'483'647;
    const std::int64_t startsMs[] = {int32Limit - 10, int32Limit, int32Limit + 1, 2 * int32Limit + 2,
                                     50LL * 86'400'000};
    for (const std::int64_t startMs : startsMs) {
        SCOPED_TRACE(startMs);
        krel::time::fake_clock time;
        MediaClock audio(160, 20000);
        MediaClock2 video(90);
        const std::uint32_t audioBase = audio.mediaClockTimestamp();
        const std::uint32_t videoBase = video.mediaClockTimestamp();
        // Frames every 20 ms up to just before the mark, then a stream that carries on across it.
        time.advance_ms(startMs - 40);
        const std::uint32_t boundary = audio.mediaClockAdvanceFrame();
        EXPECT_EQ(boundary, audioBase + 160);
        EXPECT_EQ(video.mediaClockTick(),
                  videoBase + static_cast<std::uint32_t>(static_cast<std::uint64_t>(startMs - 40) * 90));
        const std::uint32_t videoTick = video.mediaClockTimestamp();
        for (int frame = 1; frame <= 4; ++frame) {
            time.advance_ms(5);
            EXPECT_EQ(audio.mediaClockTimestamp(), boundary + 160 * (frame - 1) + 40);
            time.advance_ms(15);
            EXPECT_EQ(audio.mediaClockAdvanceFrame(), boundary + 160 * frame);
            EXPECT_EQ(video.mediaClockTimestamp(), videoTick + 90 * 20 * frame);
        }
        krel::time::ntp_timestamp wall;
        EXPECT_EQ(audio.mediaClockSample(wall), boundary + 4 * 160);
    }
}

TEST(MediaClockTest, SampleWritesTheWallClockWithTheReading) {
    krel::time::fake_clock time;
    time.set_realtime_us(1'700'000'000'250'000); // 2023-11-14 22:13:20.25 UTC
    MediaClock audio(160, 20000);
    MediaClock2 video(90);
    const std::uint32_t audioBase = audio.mediaClockTimestamp();
    const std::uint32_t videoBase = video.mediaClockTimestamp();
    time.advance_ms(5);
    const IMediaClock* clocks[] = {&audio, &video};
    for (const IMediaClock* clock : clocks) {
        krel::time::ntp_timestamp wall;
        const std::uint32_t reading = clock->mediaClockSample(wall);
        EXPECT_EQ(reading, clock->mediaClockTimestamp());
        // 2208988800 s from 1900 to 1970; a quarter second plus 5 ms as a 32-bit fraction.
        EXPECT_EQ(wall.value >> 32, 1'700'000'000u + 2'208'988'800u);
        EXPECT_EQ(wall.value & 0xFFFFFFFFu, (std::uint64_t{255'000} << 32) / 1'000'000);
    }
    krel::time::ntp_timestamp wall;
    EXPECT_EQ(audio.mediaClockSample(wall), audioBase + 40);
    EXPECT_EQ(video.mediaClockSample(wall), videoBase + 450);
}

TEST(MediaClockTest, CopyKeepsPositionAndGoesItsOwnWay) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    time.advance_ms(20);
    const std::uint32_t boundary = clock.mediaClockAdvanceFrame();
    time.advance_ms(10);
    const MediaClock copy(clock);
    EXPECT_EQ(copy.ticksPerMillisecond(), 8);
    EXPECT_EQ(copy.samplesPerFrame(), 160u);
    EXPECT_EQ(copy.frameDurationUs(), 20000u);
    EXPECT_EQ(copy.mediaClockTimestamp(), boundary + 80);
    clock.mediaClockAdvanceFrame();
    time.advance_ms(5);
    EXPECT_EQ(copy.mediaClockTimestamp(), boundary + 120);
    EXPECT_EQ(clock.mediaClockTimestamp(), boundary + 160 + 40);
}

TEST(MediaClockTest, StartsAtARandomTimestamp) {
    krel::time::fake_clock time;
    // 32 draws of 32 bits collide with a chance of about 10^-7.
    std::set<std::uint32_t> audioStarts, videoStarts;
    for (int i = 0; i < 32; ++i) {
        audioStarts.insert(MediaClock(160, 20000).mediaClockTimestamp());
        videoStarts.insert(MediaClock2(90).mediaClockTimestamp());
    }
    EXPECT_EQ(audioStarts.size(), 32u);
    EXPECT_EQ(videoStarts.size(), 32u);
}

TEST(MediaClockTest, RefusesImpossibleRates) {
    EXPECT_THROW(MediaClock(160, 0), krel::general_exception);
    EXPECT_THROW(MediaClock::forFrames(8000, 0, 160), krel::general_exception);
    EXPECT_THROW(MediaClock2(-90), krel::general_exception);
    // A frame of 5 samples at 8 kHz is shorter than a millisecond: 0 ticks per ms, but still a clock.
    krel::time::fake_clock time;
    const MediaClock tiny = MediaClock::forFrames(8000, 8000, 5);
    EXPECT_EQ(tiny.frameDurationUs(), 625u);
    const std::uint32_t base = tiny.mediaClockTimestamp();
    time.advance_ms(1);
    EXPECT_EQ(tiny.mediaClockTimestamp(), base + 5);
}

// RTCP reads the clock on the network thread while the encoder advances it on the audio thread.
TEST(MediaClockTest, ReaderOnAnotherThreadSeesAMonotoneClock) {
    krel::time::fake_clock time;
    MediaClock clock(160, 20000);
    const std::uint32_t start = clock.mediaClockTimestamp();
    std::atomic<bool> done{false};
    std::atomic<bool> backwards{false};
    std::atomic<bool> tooFar{false};
    std::thread reader([&] {
        std::uint32_t last = start;
        while (!done.load(std::memory_order_acquire)) {
            const std::uint32_t reading = clock.mediaClockTimestamp();
            if (ahead(last, reading) < 0)
                backwards = true;
            if (ahead(start, reading) > 2000 * 160 + 160)
                tooFar = true;
            last = reading;
        }
    });
    for (int frame = 0; frame < 2000; ++frame) {
        time.advance_ms(7);
        time.advance_ms(13);
        clock.mediaClockAdvanceFrame();
    }
    done = true;
    reader.join();
    EXPECT_FALSE(backwards.load());
    EXPECT_FALSE(tooFar.load());
    EXPECT_EQ(clock.mediaClockTimestamp(), start + 2000 * 160);
}

TEST(MediaClock2Test, RunsFreelyAndTicksStoreTheReading) {
    krel::time::fake_clock time;
    MediaClock2 clock(90);
    EXPECT_EQ(clock.ticksPerMillisecond(), 90);
    const std::uint32_t base = clock.mediaClockTimestamp();
    time.advance_ms(100);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 9000);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 9000); // reading changes nothing
    EXPECT_EQ(clock.mediaClockTick(), base + 9000);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 9000);
    time.advance_ms(33);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 9000 + 2970);
    EXPECT_EQ(clock.mediaClockTick(), base + 9000 + 2970);
    EXPECT_EQ(clock.mediaClockTick(), base + 9000 + 2970); // two ticks at once: no time passed
    // Sub-millisecond time counts only once it makes a whole millisecond since the last tick.
    time.advance_us(600);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 11970);
    time.advance_us(600);
    EXPECT_EQ(clock.mediaClockTimestamp(), base + 11970 + 90);
}

TEST(MediaClock2Test, TimestampsWrapAt32Bits) {
    krel::time::fake_clock time;
    MediaClock2 clock(90);
    const std::uint32_t base = clock.mediaClockTimestamp();
    // Run to within one millisecond's ticks below 2^32, then across it. (Counting to 2^32 - 1, not
    // 2^32: a base 2^32 - 90k below the wrap would otherwise land exactly on it.)
    const std::uint32_t toWrap = (0u - base - 1u) / 90;
    time.advance_ms(toWrap);
    const std::uint32_t beforeWrap = clock.mediaClockTick();
    EXPECT_EQ(beforeWrap, base + toWrap * 90);
    EXPECT_GE(beforeWrap, 0xFFFFFFFFu - 90 + 1);
    time.advance_ms(1);
    const std::uint32_t afterWrap = clock.mediaClockTimestamp();
    EXPECT_LT(afterWrap, 90u);
    EXPECT_EQ(ahead(beforeWrap, afterWrap), 90);
    // A wrap of the whole 32-bit range: 2^32 / 90 ms (about 13.25 hours) later.
    time.advance_ms(47'721'858);
    EXPECT_EQ(clock.mediaClockTimestamp(), static_cast<std::uint32_t>(afterWrap + 47'721'858ull * 90));
}

} // namespace
