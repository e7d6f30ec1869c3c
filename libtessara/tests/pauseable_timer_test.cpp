#include "shared/PauseableTimer.h"

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::PauseableTimer;
using ms = std::vector<std::int64_t>;

class TimerFixture : public ::testing::Test {
protected:
    std::unique_ptr<PauseableTimer> make(std::int32_t seconds) {
        return std::make_unique<PauseableTimer>(krel::callback<void()>([this] { fired.push_back(elapsedMs()); }), seconds);
    }
    std::int64_t elapsedMs() { return (clock.monotonic_ns() - origin) / 1'000'000; }
    // Moves both clocks to `atMs` since the start in steps of `stepMs`, running what falls due.
    void runTo(std::int64_t atMs, std::int64_t stepMs = 1000) {
        pump.run_until_idle();
        while (elapsedMs() < atMs) {
            clock.advance_ms(std::min(stepMs, atMs - elapsedMs()));
            pump.run_until_idle();
        }
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    std::int64_t origin = clock.monotonic_ns();
    ms fired;
};

TEST_F(TimerFixture, TimeSpentPausedCountsTowardTheInterval) {
    struct Case {
        std::int64_t resumeAtMs;
        ms expected; // up to 250 s
    } cases[] = {
        {100'000, {100'000, 160'000, 220'000}}, // past the interval: at once, then every 60 s
        {30'000, {60'000, 120'000, 180'000, 240'000}}, // as if never paused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resumeAtMs);
        fired.clear();
        origin = clock.monotonic_ns();
        auto timer = make(60);
        runTo(10'000);
        EXPECT_TRUE(timer->pause());
        runTo(c.resumeAtMs);
        EXPECT_TRUE(fired.empty());
        EXPECT_TRUE(timer->resume());
        runTo(250'000);
        EXPECT_EQ(fired, c.expected);
    }
}

TEST_F(TimerFixture, PauseAndResumeAnswerWhetherTheyChangedAnything) {
    auto timer = make(60);
    EXPECT_FALSE(timer->resume()); // running
    runTo(20'000);
    EXPECT_TRUE(timer->pause());
    EXPECT_FALSE(timer->pause());
    EXPECT_TRUE(timer->isPaused());
    runTo(50'000);
    EXPECT_TRUE(timer->resume());
    EXPECT_FALSE(timer->resume());
    runTo(130'000);
    EXPECT_EQ(fired, (ms{60'000, 120'000}));
}

TEST_F(TimerFixture, ANewIntervalCountsFromTheLastFiring) {
    auto timer = make(60);
    runTo(100'000);
    ASSERT_EQ(fired, (ms{60'000}));
    timer->setInterval(120); // 40 s since the firing: 80 s later
    runTo(220'000);
    EXPECT_EQ(fired, (ms{60'000, 180'000}));
    timer->setInterval(30); // 40 s since the firing: at once
    runTo(285'000);
    EXPECT_EQ(fired, (ms{60'000, 180'000, 220'000, 250'000, 280'000}));

    // While paused the value waits for resume.
    EXPECT_TRUE(timer->pause());
    timer->setInterval(10);
    runTo(300'000);
    EXPECT_EQ(fired.size(), 5u);
    EXPECT_TRUE(timer->resume()); // 20 s since the firing at 280 s, more than 10: at once
    runTo(325'000);
    EXPECT_EQ(fired, (ms{60'000, 180'000, 220'000, 250'000, 280'000, 300'000, 310'000, 320'000}));
}

TEST_F(TimerFixture, ARemainderIsPostedInWholeMilliseconds) {
    auto timer = make(60);
    EXPECT_TRUE(timer->pause());
    clock.advance_us(58'000'100); // 1.9999 s remain
    EXPECT_TRUE(timer->resume());
    runTo(58'000 + 1'998, 1);
    EXPECT_TRUE(fired.empty());
    runTo(58'000 + 1'999, 1);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(TimerFixture, AWallClockJumpNeitherStallsNorSkipsTheTimer) {
    auto timer = make(60);
    runTo(60'000);
    // Set back an hour while paused: the resume waits one interval from now at most, not an hour.
    EXPECT_TRUE(timer->pause());
    clock.set_realtime_us(clock.realtime_us() - 3'600'000'000LL);
    runTo(70'000);
    EXPECT_TRUE(timer->resume());
    runTo(135'000);
    EXPECT_EQ(fired, (ms{60'000, 130'000}));

    // Firings already posted run on the monotonic clock: a jump between them changes nothing.
    clock.set_realtime_us(clock.realtime_us() + 3'600'000'000LL);
    runTo(195'000);
    EXPECT_EQ(fired, (ms{60'000, 130'000, 190'000}));

    // Set forward an hour while paused: the interval looks long past, so one firing at once.
    EXPECT_TRUE(timer->pause());
    clock.set_realtime_us(clock.realtime_us() + 3'600'000'000LL);
    runTo(200'000);
    EXPECT_TRUE(timer->resume());
    runTo(261'000);
    EXPECT_EQ(fired, (ms{60'000, 130'000, 190'000, 200'000, 260'000}));
}

TEST_F(TimerFixture, DestroyingTheTimerWithdrawsItsFiringEvenFromItsOwnCallback) {
    auto timer = make(5);
    runTo(3'000);
    timer.reset();
    runTo(20'000);
    EXPECT_TRUE(fired.empty());

    int calls = 0;
    std::unique_ptr<PauseableTimer> self;
    self = std::make_unique<PauseableTimer>(krel::callback<void()>([&] {
                                                ++calls;
                                                self.reset();
                                            }),
                                            5);
    runTo(40'000);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(self);
}

TEST_F(TimerFixture, PostedCallbacksKeepTheirModeAndTag) {
    std::vector<std::string> ran;
    int tagA = 0, tagB = 0;
    auto note = [&](const char* what) { return krel::callback<void()>([&ran, what] { ran.push_back(what); }); };
    Rurezizer::postCallbackToMessageLoop(note("delayed"), 50, krel::message::mode::delayed, &tagA);
    Rurezizer::postCallbackToMessageLoop(note("immediate"), 5000, krel::message::mode::immediate, &tagA);
    Rurezizer::postCallbackToMessageLoop(note("withdrawn"), 10, krel::message::mode::delayed, &tagB);
    krel::message_loop::cancel_all(&tagB);
    pump.run_until_idle();
    EXPECT_EQ(ran, (std::vector<std::string>{"immediate"})); // the delay of an immediate post is ignored
    runTo(49, 1);
    EXPECT_EQ(ran.size(), 1u);
    runTo(50, 1);
    EXPECT_EQ(ran, (std::vector<std::string>{"immediate", "delayed"}));
}

} // namespace
