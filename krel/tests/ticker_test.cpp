#include "Posix/krel_poll_pump_Posix.h"
#include "krel_time.h"
#include "krel_message_loop.h"
#include "krel_ticker.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using calls = std::vector<std::pair<std::int32_t, std::uint32_t>>; // {tick, count}

class ticker_test : public ::testing::Test {
protected:
    krel::time::fake_clock clock;
    krel::posix::poll_pump pump;

    // Moves the clock on by whole ticks and lets the beat run.
    void ticks(int n) {
        clock.advance_ms(100 * n);
        pump.run_until_idle();
    }

    krel::shared_ptr<krel::ticker::entry> subscribe(calls& log, std::int32_t interval_ms) {
        return krel::ticker::subscribe(
            KREL_LOCATION,
            [&log](std::uint32_t count) { log.emplace_back(krel::ticker::current()->last_tick(), count); },
            interval_ms);
    }
};

TEST_F(ticker_test, periods_round_up_to_whole_ticks) {
    const struct {
        std::int32_t interval;
        std::uint32_t period;
    } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {100, 1}, {101, 2}, {200, 2}, {250, 3}, {1000, 10},
                 {0x7FFFFFFF, 21474837}};
    std::vector<krel::shared_ptr<krel::ticker::entry>> held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        held.push_back(krel::ticker::subscribe(KREL_LOCATION, [](std::uint32_t) {}, c.interval));
        EXPECT_EQ(held.back()->period, c.period);
    }
    EXPECT_EQ(krel::ticker::interval(), 100);
}

TEST_F(ticker_test, called_once_per_period_and_made_up_after_a_busy_loop) {
    calls log;
    auto sub = subscribe(log, 250); // period 3, phase 0
    EXPECT_EQ(sub->phase, 0u);
    ticks(1);
    ticks(1);
    EXPECT_TRUE(log.empty());
    // The loop is busy from tick 2 to tick 10: one beat then covers ticks 3, 6 and 9.
    ticks(8);
    // log entries record the last tick before the call, i.e. the beat that covers up to tick 10.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, 3u);
    log.clear();
    for (int i = 0; i < 6; ++i)
        ticks(1);
    ASSERT_EQ(log.size(), 2u); // ticks 12 and 15
    EXPECT_EQ(log[0].second, 1u);
    EXPECT_EQ(log[1].second, 1u);
}

TEST_F(ticker_test, equal_periods_are_spread_over_the_ticks) {
    std::vector<std::string> order;
    std::vector<krel::shared_ptr<krel::ticker::entry>> subs;
    for (const char* name : {"a", "b", "c"})
        subs.push_back(
            krel::ticker::subscribe(KREL_LOCATION, [&order, name](std::uint32_t) { order.emplace_back(name); }, 200));
    EXPECT_EQ(subs[0]->phase, 0u);
    EXPECT_EQ(subs[1]->phase, 1u);
    EXPECT_EQ(subs[2]->phase, 0u);
    std::vector<std::vector<std::string>> per_tick;
    for (int i = 0; i < 4; ++i) {
        order.clear();
        ticks(1);
        per_tick.push_back(order);
    }
    // Tick 1: phase 1; tick 2: phase 0; and so on.
    EXPECT_EQ(per_tick[0], (std::vector<std::string>{"b"}));
    EXPECT_EQ(per_tick[1], (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(per_tick[2], (std::vector<std::string>{"b"}));
    EXPECT_EQ(per_tick[3], (std::vector<std::string>{"a", "c"}));
}

TEST_F(ticker_test, dropping_a_subscription_inside_its_callback) {
    krel::shared_ptr<krel::ticker::entry> self;
    calls other_log;
    auto other = subscribe(other_log, 100);
    int called = 0;
    self = krel::ticker::subscribe(
        KREL_LOCATION,
        [&](std::uint32_t) {
            ++called;
            self.reset(); // the entry is destroyed right here, its callback with it
        },
        100);
    ticks(1);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(krel::ticker::current()->list_size(), 2u); // removed at the next beat
    ticks(1);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(krel::ticker::current()->list_size(), 1u);
    EXPECT_EQ(other_log.size(), 2u);
}

TEST_F(ticker_test, last_subscription_gone_destroys_the_ticker_and_its_beat) {
    calls log;
    auto sub = subscribe(log, 100);
    ticks(3);
    EXPECT_NE(krel::ticker::current(), nullptr);
    EXPECT_EQ(krel::ticker::current()->last_tick(), 3);
    sub.reset();
    EXPECT_EQ(krel::ticker::current(), nullptr);
    ticks(5); // the beat was cancelled with it: nothing runs
    EXPECT_EQ(pump.run_until_idle(), 0u);

    // A new subscription makes a new ticker counting from its own start.
    sub = subscribe(log, 100);
    EXPECT_EQ(krel::ticker::current()->last_tick(), 0);
    log.clear();
    ticks(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, 1u);
}

TEST_F(ticker_test, last_subscription_dropped_during_the_beat) {
    krel::shared_ptr<krel::ticker::entry> only;
    only = krel::ticker::subscribe(KREL_LOCATION, [&](std::uint32_t) { only.reset(); }, 100);
    ticks(1); // the beat's own hold is the last: the ticker goes when the beat ends
    EXPECT_EQ(krel::ticker::current(), nullptr);
    ticks(3);
    EXPECT_EQ(pump.run_until_idle(), 0u);
}

TEST_F(ticker_test, two_beats_in_one_tick_call_nobody_the_second_time) {
    calls log;
    auto sub = subscribe(log, 100);
    clock.advance_ms(150);
    krel::ticker::current()->beat();
    krel::ticker::current()->beat();
    EXPECT_EQ(log.size(), 1u);
    clock.advance_ms(10);
    krel::ticker::current()->beat(); // still tick 1
    EXPECT_EQ(log.size(), 1u);
}

// An idle thread is woken only for the ticks somebody is due at: a hold alone arms nothing, and
// a subscriber of 1 s wakes the loop once per second, not ten times.
TEST_F(ticker_test, the_loop_runs_a_beat_only_when_someone_is_due) {
    auto hold = krel::ticker::acquire_shared();
    for (int i = 0; i < 20; ++i) {
        clock.advance_ms(100);
        EXPECT_EQ(pump.run_until_idle(), 0u) << "tick " << i + 1;
    }
    calls log;
    auto sub = subscribe(log, 1000); // period 10, phase 0: due at ticks 30, 40, ...
    std::vector<int> beats_at;
    for (int tick = 21; tick <= 50; ++tick) {
        clock.advance_ms(100);
        if (pump.run_until_idle() != 0)
            beats_at.push_back(tick);
    }
    EXPECT_EQ(beats_at, (std::vector<int>{30, 40, 50}));
    ASSERT_EQ(log.size(), 3u);
    for (const auto& [tick, count] : log)
        EXPECT_EQ(count, 1u);

    // A shorter period joining later brings the beat forward; its own periods count from its joining.
    calls fast;
    auto quick = subscribe(fast, 100);
    ticks(1);
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].second, 1u);
    quick.reset();
    ticks(1); // tick 52: one beat still pending for the dropped subscriber; it calls nobody
    EXPECT_EQ(fast.size(), 1u);
    for (int tick = 53; tick <= 59; ++tick) {
        clock.advance_ms(100);
        EXPECT_EQ(pump.run_until_idle(), 0u) << "tick " << tick;
    }
    ticks(1);
    EXPECT_EQ(log.size(), 4u);
}

// After a quiet spell with no beats the last tick is where the skipped beats would have left it:
// a new subscriber hears of one period, and one due meanwhile is still made up after a busy loop.
TEST_F(ticker_test, a_subscriber_joining_after_a_quiet_spell_counts_from_its_joining) {
    auto hold = krel::ticker::acquire_shared();
    clock.advance_ms(100 * 40 + 50);
    pump.run_until_idle();
    calls log;
    auto sub = subscribe(log, 100);
    ticks(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].second, 1u);

    calls slow;
    auto every_third = subscribe(slow, 300); // the second subscription: phase 1 of 3, due at 44, 47, ...
    ASSERT_EQ(every_third->phase, 1u);
    ticks(5); // one late beat covers 42 to 46
    EXPECT_EQ(log.back().second, 5u);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].second, 1u);
}

TEST_F(ticker_test, holds_share_one_ticker_per_thread) {
    auto first = krel::ticker::acquire_shared();
    auto second = krel::ticker::acquire_shared();
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(krel::ticker::current(), first->get());
    EXPECT_EQ((*first)->holder_count(), 2);
    krel::ticker::release_shared(std::move(first));
    EXPECT_NE(krel::ticker::current(), nullptr);
    krel::ticker::release_shared(std::move(second));
    EXPECT_EQ(krel::ticker::current(), nullptr);
}

#ifndef NDEBUG
TEST_F(ticker_test, a_subscription_dropped_on_another_thread_aborts) {
    EXPECT_DEATH(
        {
            auto sub = krel::ticker::subscribe(
                KREL_LOCATION, [](std::uint32_t) {}, 100);
            std::thread([&] { sub.reset(); }).join();
        },
        "Owner-thread object used from another thread");
}
#endif

} // namespace
