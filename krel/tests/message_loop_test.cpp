#include "Posix/krel_message_dispatcher_Posix.h"
#include "Posix/krel_message_loop_Posix.h"
#include "Posix/krel_poll_pump_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "Posix/krel_thread_pool_Posix.h"
#include "Posix/krel_time_platform.h"
#include "detail/krel_dispatch_core.h"
#include "detail/krel_message_ring.h"
#include "detail/krel_runtime_log.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "krel_thread.h"
#include "krel_time.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <thread>
#include <vector>

namespace {

using krel::auto_ptr;
using krel::message;

// What ran and what was destroyed, in order.
struct journal {
    std::vector<std::string> ran;
    std::vector<std::string> destroyed;
};

class probe final : public message {
public:
    probe(journal& j, std::string name, std::function<void()> also = {})
        : _j(j), _name(std::move(name)), _also(std::move(also)) {}
    ~probe() override { _j.destroyed.push_back(_name); }
    void run() override {
        _j.ran.push_back(_name);
        if (_also)
            _also();
    }

private:
    journal& _j;
    std::string _name;
    std::function<void()> _also;
};

auto_ptr<message> make_probe(journal& j, std::string name, std::function<void()> also = {}) {
    return auto_ptr<message>(new probe(j, std::move(name), std::move(also)));
}

using names = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// Sources, holders and the testing dispatcher

class testing_dispatcher_test : public ::testing::Test {
protected:
    journal j; // first: the dispatcher's leftovers report into it when it goes
    krel::shared_ptr<message::testing_dispatcher> dispatcher =
        krel::make_shared<message::testing_dispatcher>();
};

TEST_F(testing_dispatcher_test, source_with_dispatcher_never_touches_default_loop) {
    ASSERT_FALSE(krel::message_loop::exists());
    message::source s(dispatcher);
    s.post(make_probe(j, "a"));
    s.post_delayed(make_probe(j, "b"), std::int32_t{10});
    // No default loop exists: reaching it would have thrown.
    EXPECT_EQ(dispatcher->immediate().size(), 1u);
    EXPECT_EQ(dispatcher->timed().size(), 1u);
    EXPECT_EQ(dispatcher->immediate()[0].source, &s);
}

TEST_F(testing_dispatcher_test, origin_is_stamped_only_when_empty) {
    message::source s(dispatcher);
    const krel::location first{"first.cpp", 11, 0};
    const krel::location second{"second.cpp", 22, 0};

    auto_ptr<message> kept = make_probe(j, "kept");
    kept->origin = first;
    s.post(std::move(kept), second);

    auto_ptr<message> blank = make_probe(j, "blank");
    blank->origin = krel::location{"", 99, 0}; // an empty file text counts as no origin
    s.post(std::move(blank), second);

    auto_ptr<message> defaulted = make_probe(j, "defaulted");
    const int line = __LINE__ + 1;
    s.post(std::move(defaulted));

    const auto& list = dispatcher->immediate();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].msg->origin.file, "first.cpp");
    EXPECT_EQ(list[0].msg->origin.line, 11);
    EXPECT_STREQ(list[1].msg->origin.file, "second.cpp");
    EXPECT_EQ(list[1].msg->origin.line, 22);
    // The default argument records the caller's own position.
    EXPECT_NE(std::strstr(list[2].msg->origin.file, "message_loop_test.cpp"), nullptr);
    EXPECT_EQ(list[2].msg->origin.line, line);
}

TEST_F(testing_dispatcher_test, cancel_all_removes_only_own_messages_keeping_order) {
    message::source mine(dispatcher);
    message::source other(dispatcher);
    other.post(make_probe(j, "o1"));
    mine.post(make_probe(j, "m1"));
    other.post(make_probe(j, "o2"));
    mine.post_delayed(make_probe(j, "m2"), std::int32_t{5});
    other.post_delayed(make_probe(j, "o3"), std::int32_t{5});
    mine.post_repeating(make_probe(j, "m3"), std::int32_t{5});
    other.post_repeating(make_probe(j, "o4"), std::int32_t{7});

    mine.cancel_all();

    // Each list's removed entries go from the last to the first.
    EXPECT_EQ(j.destroyed, (names{"m1", "m3", "m2"}));
    ASSERT_EQ(dispatcher->immediate().size(), 2u);
    ASSERT_EQ(dispatcher->timed().size(), 2u);
    EXPECT_EQ(dispatcher->immediate()[0].source, &other);
    EXPECT_EQ(dispatcher->timed()[0].delay_ms, 5);
    EXPECT_EQ(dispatcher->timed()[1].delay_ms, 7);
    EXPECT_EQ(dispatcher->timed()[1].how, message::mode::repeating);
    EXPECT_TRUE(j.ran.empty());
}

TEST_F(testing_dispatcher_test, destroying_source_cancels_what_it_posted) {
    {
        message::source s(dispatcher);
        s.post(make_probe(j, "a"));
        s.post_tagged(make_probe(j, "b"), &j);
    }
    EXPECT_EQ(j.destroyed, (names{"b", "a"}));
    EXPECT_TRUE(dispatcher->immediate().empty());
}

TEST_F(testing_dispatcher_test, holder_posts_once_and_destroys_everything_unrun) {
    {
        message::holder h(dispatcher);
        h = make_probe(j, "first");
        h.post();
        h.post(); // nothing held any more
        EXPECT_EQ(dispatcher->immediate().size(), 1u);
        h = make_probe(j, "second");
        h.post_delayed(std::int32_t{30});
        h = make_probe(j, "held");
        EXPECT_EQ(dispatcher->timed().size(), 1u);
        EXPECT_EQ(dispatcher->timed()[0].source, &h);
        h = make_probe(j, "replacement"); // the previous held message goes at once
        EXPECT_EQ(j.destroyed, (names{"held"}));
    }
    // The held message first, then the queued ones.
    EXPECT_EQ(j.destroyed, (names{"held", "replacement", "first", "second"}));
    EXPECT_TRUE(j.ran.empty());
}

TEST_F(testing_dispatcher_test, holder_reset_keeps_dispatcher) {
    message::holder h(dispatcher);
    h = make_probe(j, "queued");
    h.post();
    h = make_probe(j, "held");
    h.reset();
    EXPECT_EQ(j.destroyed, (names{"queued", "held"}));
    EXPECT_FALSE(h.holds());
    EXPECT_EQ(h.get_dispatcher().get(), dispatcher.get());
}

// Records the delay and mode of every post.
class recording_dispatcher final : public message::dispatcher {
public:
    std::vector<std::pair<std::int32_t, message::mode>> posts;
    void run_work(auto_ptr<message>, auto_ptr<message>) override {}
    void post(auto_ptr<message>, std::int32_t delay_ms, message::mode how, const void*,
              const void*) override {
        posts.emplace_back(delay_ms, how);
    }
    void cancel_source(const void*) override {}
    void cancel_tag(const void*) override {}
    void cancel_source_tag(const void*, const void*) override {}
    krel::shared_ptr<multi_thread_context> owner_context() override { return {}; }
    krel::shared_ptr<multi_thread_context> auxiliary_context() override { return {}; }
};

TEST(message_source, microsecond_overloads_truncate_toward_zero) {
    auto recorder = krel::make_shared<recording_dispatcher>();
    message::holder h(recorder);
    journal j;
    const struct {
        std::int64_t us;
        std::int32_t ms;
    } cases[] = {{1999, 1}, {-1500, -1}, {1000, 1}, {999, 0}, {-999, 0}, {250'000, 250}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.us);
        recorder->posts.clear();
        h.post_delayed(make_probe(j, "d"), c.us);
        h.post_repeating(make_probe(j, "r"), c.us);
        h = make_probe(j, "held");
        h.post_delayed(c.us);
        ASSERT_EQ(recorder->posts.size(), 3u);
        EXPECT_EQ(recorder->posts[0], std::make_pair(c.ms, message::mode::delayed));
        EXPECT_EQ(recorder->posts[1], std::make_pair(c.ms, message::mode::repeating));
        EXPECT_EQ(recorder->posts[2], std::make_pair(c.ms, message::mode::delayed));
    }
}

TEST_F(testing_dispatcher_test, placement_run_work_and_tag_cancellation) {
    message::source s(dispatcher);
    s.post_delayed(make_probe(j, "delayed0"), std::int32_t{0});
    s.post_repeating(make_probe(j, "negative"), std::int32_t{-5});
    EXPECT_EQ(dispatcher->immediate().size(), 2u);
    EXPECT_TRUE(dispatcher->timed().empty());

    dispatcher->run_work(make_probe(j, "work"), make_probe(j, "done"));
    ASSERT_EQ(dispatcher->immediate().size(), 4u);
    EXPECT_EQ(dispatcher->immediate()[2].source, nullptr);
    EXPECT_NE(dispatcher->immediate()[2].msg->origin.file, nullptr); // stamped by the dispatcher
    EXPECT_TRUE(j.ran.empty());

    const int tag_a = 0;
    const int tag_b = 0;
    s.post_tagged(make_probe(j, "ta"), &tag_a);
    s.post_tagged(make_probe(j, "tb"), &tag_b);
    dispatcher->cancel_source_tag(&s, nullptr);
    dispatcher->cancel_source_tag(nullptr, &tag_a);
    dispatcher->cancel_tag(nullptr);
    dispatcher->cancel_source(nullptr);
    EXPECT_TRUE(j.destroyed.empty());
    dispatcher->cancel_source_tag(&s, &tag_a);
    EXPECT_EQ(j.destroyed, (names{"ta"}));
    dispatcher->cancel_tag(&tag_b);
    EXPECT_EQ(j.destroyed, (names{"ta", "tb"}));
}

// ---------------------------------------------------------------------------------------------
// The ring under the loops

TEST(message_ring, grows_and_compacts_across_counter_wrap) {
    krel::hidden::message_ring<int> ring("too large");
    ring.set_counters_for_testing(0xFFFFFFF0u);
    for (int i = 0; i < 40; ++i)
        ring.push_back(int{i});
    EXPECT_EQ(ring.size(), 40u);
    EXPECT_EQ(ring.capacity(), 64u);
    std::vector<int> removed;
    ring.remove_if([](int v) { return v % 3 == 0; }, removed);
    EXPECT_EQ(removed.size(), 14u);
    std::vector<int> rest;
    while (!ring.empty())
        rest.push_back(ring.take_front());
    ASSERT_EQ(rest.size(), 26u);
    for (std::size_t i = 1; i < rest.size(); ++i)
        EXPECT_LT(rest[i - 1], rest[i]);
    EXPECT_EQ(rest.front(), 1);
    EXPECT_EQ(rest.back(), 38);
}

// ---------------------------------------------------------------------------------------------
// The default message loop on the headless pump

class runtime_log_recorder final : public krel::hidden::runtime_log_observer {
public:
    runtime_log_recorder() : _previous(krel::hidden::set_runtime_log_observer(this)) {}
    ~runtime_log_recorder() { krel::hidden::set_runtime_log_observer(_previous); }

    struct busy {
        krel::location origin;
        std::int64_t unix_us, uptime_us, duration_us;
    };
    std::vector<busy> busy_runs;
    std::vector<std::string> ignored;

    void busy_code(const krel::location& origin, std::int64_t unix_us, std::int64_t uptime_us,
                   std::int64_t duration_us) override {
        busy_runs.push_back({origin, unix_us, uptime_us, duration_us});
    }
    std::vector<krel::location> ignored_at;
    void ignored_exception(const krel::location& where, const char* function,
                           const krel::exception* e) override {
        ignored_at.push_back(where);
        std::string text = function;
        if (e != nullptr) {
            krel::string what;
            e->message(what);
            text += " / " + std::string(what.data(), static_cast<std::size_t>(what.size()));
        }
        ignored.push_back(text);
    }

private:
    runtime_log_observer* _previous;
};

class loop_test : public ::testing::Test {
protected:
    journal j;
    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::posix::poll_pump pump;
};

TEST_F(loop_test, immediate_messages_run_in_posting_order) {
    message::source s;
    s.post(make_probe(j, "1", [&] { s.post(make_probe(j, "4")); }));
    s.post(make_probe(j, "2"));
    s.post(make_probe(j, "3"));
    EXPECT_TRUE(j.ran.empty()); // nothing runs inside post

    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran, (names{"1", "2", "3", "4"}));
    EXPECT_EQ(j.destroyed, j.ran); // each destroyed right after its run
    EXPECT_FALSE(pump.run_once(0));
}

TEST_F(loop_test, message_posting_itself_again_runs_after_those_waiting) {
    message::source s;
    int rounds = 0;
    std::function<void()> again;
    again = [&] {
        if (++rounds < 3)
            s.post(make_probe(j, "self", again));
    };
    s.post(make_probe(j, "self", again));
    s.post(make_probe(j, "a"));
    s.post(make_probe(j, "b"));
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"self", "a", "b", "self", "self"}));
}

TEST_F(loop_test, due_timer_does_not_wait_for_the_immediate_queue) {
    constexpr int queued = 3 * krel::message_loop::batch_count_limit;
    message::source s;
    for (int i = 0; i < queued; ++i)
        s.post(make_probe(j, "i" + std::to_string(i)));
    s.post_delayed(make_probe(j, "timer"), std::int32_t{50});
    EXPECT_TRUE(pump.run_once(0));
    clock.advance_ms(50);
    pump.run_until_idle();
    ASSERT_EQ(j.ran.size(), queued + 1u);
    // The first batch ran before the timer came due; the next batch starts with the timer.
    const std::size_t first_batch = krel::message_loop::batch_count_limit;
    EXPECT_EQ(j.ran[first_batch - 1], "i" + std::to_string(first_batch - 1));
    EXPECT_EQ(j.ran[first_batch], "timer");
    EXPECT_EQ(j.ran[first_batch + 1], "i" + std::to_string(first_batch));
    EXPECT_EQ(j.ran.back(), "i" + std::to_string(queued - 1));
}

TEST_F(loop_test, zero_and_negative_delays_run_on_the_next_turn_once_per_turn) {
    message::source s;
    s.post_delayed(make_probe(j, "zero"), std::int32_t{0});
    s.post_delayed(make_probe(j, "negative"), std::int32_t{-20});
    s.post_repeating(make_probe(j, "repeat0"), std::int32_t{0});
    EXPECT_TRUE(j.ran.empty());
    EXPECT_TRUE(pump.run_once(0));
    // Due at once, in arming order; the repeating one re-armed during the turn waits for the next.
    EXPECT_EQ(j.ran, (names{"zero", "negative", "repeat0"}));
    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran, (names{"zero", "negative", "repeat0", "repeat0"}));
    s.cancel_all();
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);
}

// Two slow ticks due together, the first posting its next run: that post arms the descriptor for the
// second, already due, which the same batch then runs. The batch leaves the descriptor armed for the
// next tick, not for a time already passed (which would wake the pump at once for an empty pass).
TEST_F(loop_test, batch_leaves_the_descriptor_armed_for_the_next_timer_not_a_passed_one) {
    const auto remaining_ns = [] {
        itimerspec value{};
        ::timerfd_gettime(krel::posix::default_loop_notices().timer_fd(), &value);
        return std::int64_t{value.it_value.tv_sec} * 1'000'000'000 + value.it_value.tv_nsec;
    };
    message::source s;
    s.post_delayed(make_probe(j, "first", [&] { s.post_delayed(make_probe(j, "next"), std::int32_t{5000}); }),
                   std::int32_t{5000});
    s.post_delayed(make_probe(j, "second"), std::int32_t{5000});
    clock.advance_ms(5000);
    // As the descriptor's wake-up runs it (the clock stands still while it does).
    krel::posix::default_loop_notices().on_timer_fd_ready();
    EXPECT_EQ(j.ran, (names{"first", "second"}));
    EXPECT_GT(remaining_ns(), std::int64_t{4'000'000'000}) << "armed for the next tick";
    pollfd fd{krel::posix::default_loop_notices().timer_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&fd, 1, 0), 0) << "nothing to wake for";
    s.cancel_all();
}

TEST_F(loop_test, delayed_message_waits_for_its_time) {
    message::source s;
    s.post_delayed(make_probe(j, "d"), std::int32_t{100});
    clock.advance_ms(99);
    EXPECT_EQ(pump.run_until_idle(), 0u);
    clock.advance_ms(1);
    EXPECT_EQ(pump.run_until_idle(), 1u);
    EXPECT_EQ(j.ran, (names{"d"}));
    EXPECT_EQ(j.destroyed, (names{"d"}));
}

TEST_F(loop_test, repeating_period_starts_when_its_run_is_handled) {
    message::source s;
    s.post_repeating(make_probe(j, "r"), std::int32_t{100});
    const struct {
        int advance_ms;
        std::size_t runs_after;
    } steps[] = {
        {100, 1}, {50, 1}, {50, 2}, {350, 3}, // late: one run, not a catch-up of three
        {99, 3},  {1, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.advance_ms);
        clock.advance_ms(step.advance_ms);
        pump.run_until_idle();
        EXPECT_EQ(j.ran.size(), step.runs_after);
    }
    EXPECT_TRUE(j.destroyed.empty()); // owned by the loop between runs
    s.cancel_all();
    EXPECT_EQ(j.destroyed, (names{"r"}));
    clock.advance_ms(1000);
    pump.run_until_idle();
    EXPECT_EQ(j.ran.size(), 4u);
}

TEST_F(loop_test, cancelled_timer_never_runs_even_with_its_notice_queued) {
    auto s = std::make_unique<message::source>();
    s->post_delayed(make_probe(j, "cancelled"), std::int32_t{10});
    s->post_repeating(make_probe(j, "cancelled-repeat"), std::int32_t{10});
    clock.advance_ms(10);
    ASSERT_TRUE(krel::posix::default_loop_notices().target().has_work_now()); // both are due
    s.reset();                                                                // the source dies: cancels both
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);

    // The freed timers are reused at once by new timed messages; the stale notices must not run
    // them early.
    message::source other;
    other.post_delayed(make_probe(j, "reused"), std::int32_t{500});
    other.post_delayed(make_probe(j, "reused2"), std::int32_t{500});
    pump.run_until_idle();
    EXPECT_TRUE(j.ran.empty());
    clock.advance_ms(500);
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"reused", "reused2"}));
}

TEST_F(loop_test, cancel_by_source_and_tag) {
    message::source s;
    const int tag = 0;
    s.post_tagged(make_probe(j, "tagged"), &tag);
    s.post(make_probe(j, "plain"));
    krel::message_loop::cancel(&s, nullptr);
    krel::message_loop::cancel(nullptr, &tag);
    krel::message_loop::cancel_all(nullptr);
    EXPECT_TRUE(j.destroyed.empty());
    krel::message_loop::cancel(&s, &tag);
    EXPECT_EQ(j.destroyed, (names{"tagged"}));
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"plain"}));
}

// A source that has only set timers is cancelled without looking through the ready queue; whatever
// order its posts, runs and cancellations come in, its waiting immediate messages must still go, and
// another source's must stay.
TEST_F(loop_test, cancel_all_reaches_immediate_messages_in_any_order_of_posts) {
    const struct {
        const char* name;
        std::vector<std::string> steps; // "i:x" post x now, "t:x" post x delayed, "c" cancel, "r" run
        names ran;
    } cases[] = {
        {"timers only", {"t:t", "c", "r"}, {"other"}},
        {"an immediate message", {"i:i", "c", "r"}, {"other"}},
        {"an immediate message after an earlier cancellation", {"i:i1", "c", "i:i2", "c", "r"}, {"other"}},
        {"a timer's cancellation, then an immediate message", {"t:t", "c", "i:i", "c", "r"}, {"other"}},
        {"an immediate message that ran, then a timer", {"i:i", "r", "t:t", "c", "r"}, {"other", "i"}},
        {"a timer, then an immediate message", {"t:t", "i:i", "c", "r"}, {"other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal seen;
        message::source other;
        other.post(make_probe(seen, "other"));
        {
            message::source s;
            for (const std::string& step : c.steps) {
                if (step == "c")
                    s.cancel_all();
                else if (step == "r")
                    pump.run_until_idle();
                else if (step[0] == 'i')
                    s.post(make_probe(seen, step.substr(2)));
                else
                    s.post_delayed(make_probe(seen, step.substr(2)), std::int32_t{10});
            }
            clock.advance_ms(10);
            pump.run_until_idle();
        }
        EXPECT_EQ(seen.ran, c.ran);
        EXPECT_EQ(krel::message_loop::timer_count(), 0u);
    }
}

TEST_F(loop_test, repeating_message_that_cancels_itself_is_destroyed_after_its_run) {
    auto s = std::make_unique<message::source>();
    s->post_repeating(make_probe(j, "stopper",
                                 [&] {
                                     s.reset(); // cancels the running message's own entry
                                     j.ran.push_back("still alive");
                                 }),
                      std::int32_t{20});
    clock.advance_ms(20);
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"stopper", "still alive"}));
    EXPECT_EQ(j.destroyed, (names{"stopper"}));
    clock.advance_ms(100);
    EXPECT_EQ(pump.run_until_idle(), 0u);
}

TEST_F(loop_test, runs_of_150_ms_or_more_are_reported_busy) {
    runtime_log_recorder log;
    message::source s;
    const std::int64_t started_us = clock.realtime_us();
    const krel::location where{"busy.cpp", 7, 0};
    s.post(make_probe(j, "149.999", [&] { clock.advance_us(149'999); }));
    s.post(make_probe(j, "150", [&] { clock.advance_us(150'000); }), where);
    s.post(make_probe(j, "quick"));
    pump.run_until_idle();
    ASSERT_EQ(log.busy_runs.size(), 1u);
    const auto& busy = log.busy_runs[0];
    EXPECT_STREQ(busy.origin.file, "busy.cpp");
    EXPECT_EQ(busy.duration_us, 150'000);
    // The time the run began: after the first run's 149.999 ms.
    EXPECT_EQ(busy.unix_us, started_us + 149'999);
    EXPECT_EQ(busy.uptime_us + 150'000, krel::time::uptime_us());
}

// The clock is read less often while runs are quick; a long run that follows many quick ones must
// still be reported with its full length and still end the batch.
TEST_F(loop_test, long_run_after_quick_ones_is_reported_and_ends_the_batch) {
    const std::int64_t long_us = 200'000;
    for (const int quick_before : {0, 1, 40, 100}) {
        SCOPED_TRACE(quick_before);
        runtime_log_recorder log;
        message::source s;
        int ran = 0;
        for (int i = 0; i < quick_before; ++i)
            s.post(krel::make_message([&] { ++ran; }));
        s.post(krel::make_message([&] {
            ++ran;
            clock.advance_us(long_us);
        }));
        for (int i = 0; i < 200; ++i)
            s.post(krel::make_message([&] { ++ran; }));
        EXPECT_TRUE(pump.run_once(0));
        ASSERT_EQ(log.busy_runs.size(), 1u);
        EXPECT_EQ(log.busy_runs[0].duration_us, long_us);
        EXPECT_GT(ran, quick_before);
        EXPECT_LE(ran, quick_before + 16); // the batch stops soon after the long run
        pump.run_until_idle();
        EXPECT_EQ(ran, quick_before + 201);
        EXPECT_EQ(log.busy_runs.size(), 1u);
    }
}

TEST_F(loop_test, context_posts_from_other_threads_arrive_in_order_on_the_owner) {
    message::source s;
    auto context = s.owner_context();
    ASSERT_NE(context.get(), nullptr);
    const auto owner = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_owner = true;
    constexpr int per_thread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                context->post(krel::make_message([&, t, i] {
                    all_on_owner = all_on_owner && std::this_thread::get_id() == owner;
                    order.push_back(t * 1000 + i);
                }));
        });
    }
    for (auto& th : threads)
        th.join();
    s.cancel_all(); // the poster's source cannot cancel what went through the context
    pump.run_until([&] { return order.size() == 3 * per_thread; }, 5000);
    ASSERT_EQ(order.size(), 3u * per_thread);
    EXPECT_TRUE(all_on_owner);
    int last[3] = {-1, -1, -1};
    for (int v : order) {
        EXPECT_GT(v % 1000, last[v / 1000]);
        last[v / 1000] = v % 1000;
    }
}

TEST_F(loop_test, run_work_runs_off_thread_and_completes_on_the_owner) {
    const auto owner = std::this_thread::get_id();
    std::atomic<bool> work_off_thread{false};
    bool completion_on_owner = false;
    int completions = 0;
    for (int i = 0; i < 4; ++i) {
        krel::message_loop::run_work(
            krel::make_message([&] { work_off_thread = std::this_thread::get_id() != owner; }),
            krel::make_message([&] {
                completion_on_owner = std::this_thread::get_id() == owner;
                ++completions;
            }));
    }
    EXPECT_TRUE(pump.run_until([&] { return completions == 4; }, 5000));
    EXPECT_TRUE(work_off_thread);
    EXPECT_TRUE(completion_on_owner);
}

TEST(loop_without_pool, run_work_falls_back_to_the_loop_thread) {
    krel::posix::scoped_pool_unavailable no_pool;
    journal j;
    krel::posix::poll_pump pump;
    const auto owner = std::this_thread::get_id();
    bool on_owner = true;
    krel::message_loop::run_work(
        make_probe(j, "work", [&] { on_owner = on_owner && std::this_thread::get_id() == owner; }),
        make_probe(j, "completion"));
    EXPECT_TRUE(j.ran.empty());
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"work", "completion"}));
    EXPECT_TRUE(on_owner);
}

TEST(loop_lifetime, last_release_destroys_pending_messages_unrun) {
    journal j;
    krel::shared_ptr<krel::message::dispatcher::multi_thread_context> context;
    {
        message::source s; // outlives the loop: its cancellation then finds nothing
        {
            krel::posix::poll_pump pump;
            s.post(make_probe(j, "ready"));
            s.post_delayed(make_probe(j, "timed"), std::int32_t{10'000});
            context = krel::message_loop::owner_context();
            context->post(make_probe(j, "through context"));
        }
        EXPECT_FALSE(krel::message_loop::exists());
        EXPECT_EQ(j.destroyed, (names{"ready", "timed"}));
    }
    EXPECT_TRUE(j.ran.empty());
    // The context outlives the loop; what reaches it now is kept and destroyed with it.
    context->post(make_probe(j, "too late"));
    context.reset();
    EXPECT_EQ(j.destroyed.size(), 4u);
    EXPECT_TRUE(j.ran.empty());

    // A new loop comes up cleanly afterwards.
    krel::posix::poll_pump again;
    message::source s;
    s.post(make_probe(j, "fresh"));
    again.run_until_idle();
    EXPECT_EQ(j.ran, (names{"fresh"}));
}

TEST(loop_real_clock, timer_fires_through_the_timer_descriptor) {
    journal j;
    krel::posix::poll_pump pump;
    message::source s;
    // Taken before posting: the delay counts from the post, so a start taken after it could see the
    // late message arrive a hair under 30 ms later.
    const auto start = std::chrono::steady_clock::now();
    s.post_delayed(make_probe(j, "late"), std::int32_t{30});
    s.post_delayed(make_probe(j, "early"), std::int32_t{10});
    EXPECT_TRUE(pump.run_until([&] { return j.ran.size() == 2; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(j.ran, (names{"early", "late"}));
}

TEST(loop_real_clock, quit_from_another_thread_ends_run) {
    krel::posix::poll_pump pump;
    std::thread stopper([&] { pump.quit(); });
    pump.run();
    stopper.join();
    SUCCEED();
}

TEST(loop_misuse, posting_without_a_loop_throws) {
    ASSERT_FALSE(krel::message_loop::exists());
    journal j;
    message::source s;
    EXPECT_THROW(s.post(make_probe(j, "orphan")), krel::general_exception);
    EXPECT_EQ(j.destroyed, (names{"orphan"}));
}

// ---------------------------------------------------------------------------------------------
// The thread dispatcher

class dispatcher_test : public ::testing::Test {
protected:
    journal j;
    krel::time::fake_clock clock;
    krel::posix::message_dispatcher d{krel::posix::event(0, krel::posix::event::initially_clear)};
};

TEST_F(dispatcher_test, ready_and_due_timers_take_turns) {
    d.post(make_probe(j, "r1"), 0, message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "r2"), 0, message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "t"), 0, message::mode::delayed, nullptr, nullptr);
    d.dispatch();
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"r1", "t", "r2"}));
}

TEST_F(dispatcher_test, timeouts_and_equal_due_times) {
    EXPECT_EQ(d.dispatch(), 1000);
    d.post(make_probe(j, "a"), 40, message::mode::delayed, nullptr, nullptr);
    d.post(make_probe(j, "b"), 40, message::mode::delayed, nullptr, nullptr);
    EXPECT_EQ(d.dispatch(), 40);
    clock.advance_ms(15);
    EXPECT_EQ(d.dispatch(), 25);
    clock.advance_ms(25);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"a", "b"}));
    d.post(make_probe(j, "r1"), 0, message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "r2"), 0, message::mode::immediate, nullptr, nullptr);
    EXPECT_EQ(d.dispatch(), 0); // ran one, one still waits
    EXPECT_EQ(d.dispatch(), 1000);
    EXPECT_EQ(j.ran, (names{"a", "b", "r1", "r2"}));
}

TEST_F(dispatcher_test, repeating_becomes_due_one_period_after_a_late_run) {
    d.post(make_probe(j, "r"), 50, message::mode::repeating, nullptr, nullptr);
    clock.advance_ms(120);
    d.dispatch();
    ASSERT_EQ(j.ran.size(), 1u);
    EXPECT_EQ(d.dispatch(), 50); // due at 170
    clock.advance_ms(49);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran.size(), 1u);
    clock.advance_ms(1);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran.size(), 2u);
}

TEST_F(dispatcher_test, cancelling_the_top_timer_moves_the_timeout) {
    const int a = 0, b = 0;
    d.post(make_probe(j, "soon"), 10, message::mode::delayed, &a, nullptr);
    d.post(make_probe(j, "later"), 70, message::mode::repeating, &b, nullptr);
    EXPECT_EQ(d.dispatch(), 10);
    d.cancel_source(&a);
    EXPECT_EQ(j.destroyed, (names{"soon"}));
    EXPECT_EQ(d.dispatch(), 70);
    d.cancel_source_tag(&b, nullptr);
    d.cancel_tag(nullptr);
    EXPECT_EQ(d.dispatch(), 70);
    d.cancel_source(&b);
    EXPECT_EQ(d.dispatch(), 1000);
    EXPECT_TRUE(j.ran.empty());
}

TEST_F(dispatcher_test, context_posts_wait_for_drain) {
    auto context = d.owner_context();
    EXPECT_FALSE(d.wake_event().try_take());
    context->post(make_probe(j, "x"));
    context->post(make_probe(j, "y"));
    EXPECT_EQ(d.dispatch(), 1000);
    EXPECT_TRUE(j.ran.empty());
    EXPECT_TRUE(d.wake_event().try_take()); // set once, by the first post
    d.drain();
    EXPECT_TRUE(j.ran.empty());
    EXPECT_EQ(d.dispatch(), 0);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"x", "y"}));
}

TEST_F(dispatcher_test, throwing_message_is_logged_once_and_the_next_still_runs) {
    runtime_log_recorder log;
    d.post(make_probe(j, "thrower", [] { krel::throw_general_exception("boom", KREL_LOCATION); }), 0,
           message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "next"), 0, message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "alien", [] { throw 42; }), 5, message::mode::repeating, nullptr, nullptr);
    d.dispatch();
    ASSERT_EQ(log.ignored.size(), 1u);
    EXPECT_EQ(log.ignored[0], "krel::posix::message_dispatcher::dispatch / boom");
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"thrower", "next"}));
    EXPECT_EQ(j.destroyed, (names{"thrower", "next"}));
    EXPECT_EQ(log.ignored.size(), 1u);

    // An exception outside the krel family is logged without its text; the repeating message
    // that threw stays in the heap and throws again one period later.
    clock.advance_ms(5);
    d.dispatch();
    d.dispatch();
    ASSERT_EQ(log.ignored.size(), 2u);
    EXPECT_EQ(log.ignored[1], "krel::posix::message_dispatcher::dispatch");
    EXPECT_EQ(j.destroyed.size(), 2u);
    clock.advance_ms(5);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(log.ignored.size(), 3u);
}

TEST_F(dispatcher_test, time_running_backwards_skips_the_turn) {
    runtime_log_recorder log;
    d.post(make_probe(j, "a"), 0, message::mode::immediate, nullptr, nullptr);
    d.post(make_probe(j, "b"), 0, message::mode::immediate, nullptr, nullptr);
    clock.advance_ms(10);
    d.dispatch();
    clock.advance_ms(-5); // a broken counter
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"a"}));
    ASSERT_EQ(log.ignored.size(), 2u);
    EXPECT_EQ(log.ignored[0],
              "krel::posix::message_dispatcher::dispatch / current_monotonic_time < _last_monotonic_time");
    clock.advance_ms(5); // back at the last time seen: carries on
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"a", "b"}));
}

TEST_F(dispatcher_test, repeating_message_cancelling_itself) {
    const int src = 0;
    d.post(make_probe(j, "self-stop", [&] { d.cancel_source(&src); }), 5, message::mode::repeating, &src,
           nullptr);
    clock.advance_ms(5);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"self-stop"}));
    EXPECT_EQ(j.destroyed, (names{"self-stop"}));
    EXPECT_EQ(d.dispatch(), 1000);
}

TEST_F(dispatcher_test, run_work_completes_through_the_context) {
    std::atomic<bool> worked{false};
    bool completed = false;
    d.run_work(krel::make_message([&] { worked = true; }), krel::make_message([&] { completed = true; }));
    EXPECT_TRUE(d.wake_event().wait_for(5000));
    d.drain();
    d.dispatch();
    EXPECT_TRUE(worked);
    EXPECT_TRUE(completed);
}

TEST(dispatcher_without_pool, run_work_runs_on_the_owning_thread) {
    krel::posix::scoped_pool_unavailable no_pool;
    journal j;
    krel::posix::message_dispatcher d{krel::posix::event(0, krel::posix::event::initially_clear)};
    d.run_work(make_probe(j, "work"), make_probe(j, "completion"));
    EXPECT_EQ(d.dispatch(), 0);
    d.dispatch();
    d.dispatch();
    EXPECT_EQ(j.ran, (names{"work", "completion"}));
}

TEST(dispatcher_lifetime, destroys_pending_messages_unrun) {
    journal j;
    {
        krel::posix::message_dispatcher d{krel::posix::event(0, krel::posix::event::initially_clear)};
        d.post(make_probe(j, "ready"), 0, message::mode::immediate, nullptr, nullptr);
        d.post(make_probe(j, "timed"), 10, message::mode::repeating, nullptr, nullptr);
    }
    EXPECT_TRUE(j.ran.empty());
    EXPECT_EQ(j.destroyed.size(), 2u);
}

// A posted message commonly holds the dispatcher's own context (a socket's notification holds the
// dispatcher it reports to). Queued, it would keep the context alive and itself with it: a leak.
TEST(dispatcher_lifetime, context_posts_are_released_with_the_dispatcher_even_when_they_hold_it) {
    journal j;
    krel::shared_ptr<message::dispatcher::multi_thread_context> context;
    {
        krel::posix::message_dispatcher d{krel::posix::event(0, krel::posix::event::initially_clear)};
        context = d.owner_context();
        auto self = d.owner_context();
        context->post(make_probe(j, "holds its context", [self] {}));
        context->post(make_probe(j, "plain"));
    }
    EXPECT_EQ(j.destroyed, (names{"holds its context", "plain"}));
    // Nobody will drain a queue of a dispatcher that is gone: later posts go at once.
    context->post(make_probe(j, "too late"));
    EXPECT_EQ(j.destroyed.size(), 3u);
    EXPECT_TRUE(j.ran.empty());
}

// ---------------------------------------------------------------------------------------------
// The timer heap shared by both dispatchers

TEST(dispatch_core, timers_run_in_due_order_after_random_cancels) {
    std::mt19937 random(7);
    krel::hidden::dispatch_core core("too large");
    journal j;
    // Sources 0..9; every timer records "<due>:<arming>" so the order can be checked.
    const int sources[10] = {};
    std::vector<std::pair<std::int64_t, int>> live; // due, arming order
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t due = random() % 500;
        const int src = static_cast<int>(random() % 10);
        core.add_timer(
            make_probe(j, std::to_string(due) + ":" + std::to_string(i) + ":" + std::to_string(src)), due, 0,
            message::mode::delayed, &sources[src], nullptr);
        if (i % 97 == 0) {
            const int gone = static_cast<int>(random() % 10);
            core.cancel([&](const void* s, const void*) { return s == &sources[gone]; });
        }
    }
    // What is left must equal the heap size, and run in (due, arming) order.
    std::size_t ran = 0;
    while (core.run_due_timer(1000, core.arming_horizon(), [](message& m) { m.run(); }))
        ++ran;
    EXPECT_EQ(core.timer_count(), 0u);
    ASSERT_EQ(j.ran.size(), ran);
    std::int64_t last_due = -1;
    int last_arming = -1;
    for (const std::string& r : j.ran) {
        const std::int64_t due = std::stoll(r);
        const int arming = std::stoi(r.substr(r.find(':') + 1));
        ASSERT_TRUE(due > last_due || (due == last_due && arming > last_arming)) << r;
        last_due = due;
        last_arming = arming;
    }
    EXPECT_EQ(j.destroyed.size(), 2000u); // every timer either ran or was cancelled, none is left
}

// Cancelling by source (alone or with a tag), by tag alone, and running what is due, interleaved at
// random, against a plain list of what should still be armed: the per-source bookkeeping must follow
// the heap through every way a timer leaves it (a stale entry would cancel or run the wrong timer,
// or touch a freed one).
TEST(dispatch_core, source_cancels_interleaved_with_runs_match_a_plain_model) {
    struct armed {
        std::int64_t due;
        int arming;
        int source;
        int tag;
        std::string name;
    };
    std::mt19937 random(11);
    journal j; // first: the timers left over report into it when the core goes
    krel::hidden::dispatch_core core("too large");
    const int sources[8] = {};
    const int tags[3] = {};
    std::vector<armed> model;
    std::int64_t now = 0;
    int cancels = 0;
    for (int i = 0; i < 3000; ++i) {
        const int op = static_cast<int>(random() % 10);
        if (op < 6) {
            armed a{now + static_cast<std::int64_t>(random() % 200), i, static_cast<int>(random() % 8),
                    static_cast<int>(random() % 3), "t" + std::to_string(i)};
            core.add_timer(make_probe(j, a.name), a.due, 0, message::mode::delayed, &sources[a.source],
                           &tags[a.tag]);
            model.push_back(a);
        } else if (op < 8) {
            const int src = static_cast<int>(random() % 8);
            const int tag = static_cast<int>(random() % 4); // 3: any tag
            core.cancel_source(&sources[src], tag == 3 ? nullptr : &tags[tag]);
            std::erase_if(model, [&](const armed& a) { return a.source == src && (tag == 3 || a.tag == tag); });
            ++cancels;
        } else if (op == 8) {
            const int tag = static_cast<int>(random() % 3);
            core.cancel([&](const void*, const void* t) { return t == &tags[tag]; });
            std::erase_if(model, [&](const armed& a) { return a.tag == tag; });
        } else {
            now += static_cast<std::int64_t>(random() % 60);
            std::vector<armed> due;
            std::copy_if(model.begin(), model.end(), std::back_inserter(due),
                         [&](const armed& a) { return a.due <= now; });
            std::sort(due.begin(), due.end(), [](const armed& a, const armed& b) {
                return a.due != b.due ? a.due < b.due : a.arming < b.arming;
            });
            std::erase_if(model, [&](const armed& a) { return a.due <= now; });
            j.ran.clear();
            while (core.run_due_timer(now, core.arming_horizon(), [](message& m) { m.run(); })) {
            }
            names expected;
            for (const armed& a : due)
                expected.push_back(a.name);
            ASSERT_EQ(j.ran, expected) << "at step " << i;
        }
        ASSERT_EQ(core.timer_count(), model.size()) << "at step " << i;
    }
    EXPECT_GT(cancels, 100);
    // Cancelling a source with nothing armed, or a null source, changes nothing.
    const std::size_t before = core.timer_count();
    const int stranger = 0;
    core.cancel_source(&stranger, nullptr);
    core.cancel_source(nullptr, nullptr);
    EXPECT_EQ(core.timer_count(), before);
}

// Ready entries go with their source's timers, the rest keep their order, and the doomed timers are
// destroyed in arming order, whatever order the source's own list holds them in.
TEST(dispatch_core, source_cancel_takes_ready_entries_and_destroys_timers_in_arming_order) {
    journal j;
    krel::hidden::dispatch_core core("too large");
    const int mine = 0;
    const int other = 0;
    const int tag = 0;
    core.ready().push_back({make_probe(j, "r-mine"), &mine, nullptr});
    core.ready().push_back({make_probe(j, "r-other"), &other, nullptr});
    core.ready().push_back({make_probe(j, "r-mine-tag"), &mine, &tag});
    core.add_timer(make_probe(j, "t1"), 30, 0, message::mode::delayed, &mine, nullptr);
    core.add_timer(make_probe(j, "t2"), 10, 0, message::mode::delayed, &mine, &tag);
    core.add_timer(make_probe(j, "t3"), 20, 0, message::mode::repeating, &mine, nullptr);
    core.add_timer(make_probe(j, "t-other"), 5, 0, message::mode::delayed, &other, nullptr);

    core.cancel_source(&mine, &tag);
    EXPECT_EQ(j.destroyed, (names{"r-mine-tag", "t2"}));
    core.cancel_source(&mine, nullptr);
    EXPECT_EQ(j.destroyed, (names{"r-mine-tag", "t2", "r-mine", "t1", "t3"}));
    ASSERT_EQ(core.ready().size(), 1u);
    EXPECT_EQ(core.ready().front().source, &other);
    EXPECT_EQ(core.timer_count(), 1u);
    EXPECT_EQ(core.earliest_due(), 5);
}

// Re-arming a keep-alive beside one long timer many times must leave nothing behind.
TEST_F(loop_test, heap_holds_exactly_the_live_timers_through_re_arms_and_cancels) {
    message::source hour;
    hour.post_delayed(make_probe(j, "hour"), std::int32_t{3'600'000});
    message::holder keep_alive;
    message::source beat;
    beat.post_repeating(make_probe(j, "beat"), std::int32_t{20});
    for (int i = 0; i < 5000; ++i) {
        keep_alive.cancel_all();
        keep_alive.post_delayed(make_probe(j, "keep-alive"), std::int32_t{30'000});
        if (i % 500 == 0) {
            clock.advance_ms(20); // the beat runs and is re-armed in between
            pump.run_until_idle();
        }
        ASSERT_EQ(krel::message_loop::timer_count(), 3u) << i;
    }
    EXPECT_EQ(std::count(j.ran.begin(), j.ran.end(), "beat"), 10);
    beat.cancel_all();
    EXPECT_EQ(krel::message_loop::timer_count(), 2u);
    hour.cancel_all();
    keep_alive.cancel_all();
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);
    EXPECT_EQ(j.destroyed.size(), 5002u);
}

TEST_F(dispatcher_test, heap_holds_exactly_the_live_timers_through_re_arms_and_cancels) {
    const int hour = 0, keep_alive = 0;
    d.post(make_probe(j, "hour"), 3'600'000, message::mode::delayed, &hour, nullptr);
    for (int i = 0; i < 5000; ++i) {
        d.cancel_source(&keep_alive);
        d.post(make_probe(j, "keep-alive"), 30'000, message::mode::delayed, &keep_alive, nullptr);
        ASSERT_EQ(d.timer_count(), 2u) << i;
    }
    d.cancel_source(&hour);
    EXPECT_EQ(d.timer_count(), 1u);
    EXPECT_EQ(d.dispatch(), 30'000); // the earliest is the last keep-alive, not a stale one
}

// Throwing from run(): every way a message reaches the loop, and the loop carries on.
TEST_F(loop_test, throwing_message_is_logged_at_its_origin_and_the_next_still_runs) {
    runtime_log_recorder log;
    message::source s;
    const krel::location thrower_at{"thrower.cpp", 3, 0};
    const krel::location alien_at{"alien.cpp", 4, 0};
    const krel::location timed_at{"timed.cpp", 5, 0};
    s.post(make_probe(j, "thrower", [] { krel::throw_general_exception("boom", KREL_LOCATION); }),
           thrower_at);
    s.post(make_probe(j, "next"));
    s.owner_context()->post(make_probe(j, "alien", [] { throw 42; }));
    s.post_delayed(make_probe(j, "timed", [] { krel::throw_general_exception("late", KREL_LOCATION); }),
                   std::int32_t{10}, timed_at);
    s.post_repeating(make_probe(j, "beat", [] { throw 1; }), std::int32_t{10}, alien_at);
    pump.run_until_idle();
    clock.advance_ms(10);
    pump.run_until_idle();
    clock.advance_ms(10);
    pump.run_until_idle();
    EXPECT_EQ(j.ran, (names{"thrower", "next", "alien", "timed", "beat", "beat"}));
    ASSERT_EQ(log.ignored.size(), 5u);
    EXPECT_EQ(log.ignored[0], "krel::message_loop::run / boom");
    EXPECT_STREQ(log.ignored_at[0].file, "thrower.cpp");
    EXPECT_EQ(log.ignored[1], "krel::message_loop::run"); // outside the krel family: no text
    EXPECT_EQ(log.ignored[2], "krel::message_loop::run / late");
    EXPECT_STREQ(log.ignored_at[2].file, "timed.cpp");
    EXPECT_STREQ(log.ignored_at[3].file, "alien.cpp");
    // The loop still delivers afterwards.
    s.post(make_probe(j, "after"));
    pump.run_until_idle();
    EXPECT_EQ(j.ran.back(), "after");
}

TEST_F(dispatcher_test, throwing_message_is_logged_at_its_origin) {
    runtime_log_recorder log;
    auto_ptr<message> m =
        make_probe(j, "thrower", [] { krel::throw_general_exception("boom", KREL_LOCATION); });
    m->origin = krel::location{"origin.cpp", 12, 0};
    d.post(std::move(m), 0, message::mode::immediate, nullptr, nullptr);
    d.dispatch();
    ASSERT_EQ(log.ignored_at.size(), 1u);
    EXPECT_STREQ(log.ignored_at[0].file, "origin.cpp");
    EXPECT_EQ(log.ignored_at[0].line, 12);
}

// A batch ends at whichever bound it reaches first, so a GUI's own events get their turn.
TEST_F(loop_test, batch_is_bounded_by_count_and_by_time) {
    const struct {
        const char* name;
        std::int64_t run_us; // how long each message takes
        std::size_t expected;
    } cases[] = {
        {"quick messages: the count bound", 0, krel::message_loop::batch_count_limit},
        {"1 ms messages: the time bound", 1000,
         static_cast<std::size_t>(krel::message_loop::batch_time_limit_us / 1000)},
        {"a long message ends the batch", krel::message_loop::batch_time_limit_us * 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        message::source s;
        int ran = 0;
        for (std::uint32_t i = 0; i < 2 * krel::message_loop::batch_count_limit; ++i)
            s.post(krel::make_message([&] {
                ++ran;
                clock.advance_us(c.run_us);
            }));
        EXPECT_TRUE(pump.run_once(0));
        EXPECT_EQ(static_cast<std::size_t>(ran), c.expected);
        // What is left keeps the descriptor readable for the pump's next turn.
        pollfd p{krel::posix::default_loop_notices().notice_fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 0), 1);
        s.cancel_all();
    }
}

bool notice_readable() {
    pollfd p{krel::posix::default_loop_notices().notice_fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST_F(loop_test, end_batch_leaves_the_rest_for_the_next_batch) {
    message::source s;
    s.post(make_probe(j, "shows something", [] { krel::message_loop::end_batch(); }));
    s.post(make_probe(j, "next step"));
    s.post_delayed(make_probe(j, "timer"), std::int32_t{0});
    EXPECT_TRUE(pump.run_once(0));
    // The due timer runs first, then the batch ends after the message that asked.
    EXPECT_EQ(j.ran, (names{"timer", "shows something"}));
    EXPECT_TRUE(notice_readable());
    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran, (names{"timer", "shows something", "next step"}));

    // Outside a batch it changes nothing: the next batch runs whole.
    krel::message_loop::end_batch();
    s.post(make_probe(j, "one"));
    s.post(make_probe(j, "two"));
    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran.back(), "two");

    // A timer that ends the batch holds the ready messages back as well.
    s.post_delayed(make_probe(j, "ending timer", [] { krel::message_loop::end_batch(); }), std::int32_t{0});
    s.post(make_probe(j, "held back"));
    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran.back(), "ending timer");
    EXPECT_TRUE(pump.run_once(0));
    EXPECT_EQ(j.ran.back(), "held back");
}

// Drives the loop exactly as the GUI application does: a wait on the two descriptors and nothing
// else, calling only their handlers. A wait that would hang fails the test instead.
class fd_driven_pump {
public:
    // Waits until `done()` or fails after `limit_ms` without any descriptor becoming readable.
    bool run_until(const std::function<bool()>& done, int limit_ms = 10'000) {
        krel::posix::notice_queue& q = krel::posix::default_loop_notices();
        while (!done()) {
            pollfd fds[2] = {{q.notice_fd(), POLLIN, 0}, {q.timer_fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, limit_ms);
            if (ready <= 0) {
                ADD_FAILURE() << "the loop's descriptors stayed silent with work pending";
                return false;
            }
            if ((fds[1].revents & POLLIN) != 0)
                q.on_timer_fd_ready();
            if ((fds[0].revents & POLLIN) != 0)
                q.on_notice_fd_ready();
        }
        return true;
    }
};

TEST(loop_fd_driven, timers_posts_work_and_nested_loops_through_the_descriptors_alone) {
    struct loop_reference {
        loop_reference() { krel::message_loop::acquire(); }
        ~loop_reference() { krel::message_loop::release(); }
    } loop;
    fd_driven_pump gui;
    std::vector<std::string> events;
    {
        message::source s;
        auto repeating = std::make_unique<message::source>();
        message::source doomed;
        message::source earliest;

        int beats = 0;
        repeating->post_repeating(krel::make_message([&] {
                                      if (++beats == 3) {
                                          events.push_back("beat x3");
                                          repeating.reset(); // stops its own beat
                                      }
                                  }),
                                  std::int32_t{5});
        doomed.post_delayed(krel::make_message([&] { events.push_back("cancelled ran"); }), std::int32_t{15});
        doomed.cancel_all();
        // Cancelling the earliest timer must re-arm the descriptor for the next one.
        earliest.post_delayed(krel::make_message([&] { events.push_back("earliest ran"); }), std::int32_t{1});
        s.post_delayed(krel::make_message([&] { events.push_back("delayed"); }), std::int32_t{25});
        earliest.cancel_all();

        std::thread poster([context = s.owner_context(), &events] {
            context->post(krel::make_message([&events] { events.push_back("cross-thread"); }));
        });
        poster.join();

        bool worked = false;
        krel::message_loop::run_work(krel::make_message([&] { worked = true; }),
                                     krel::make_message([&] { events.push_back("work done"); }));

        // A message that waits, in a nested loop, for a message posted after it.
        s.post(krel::make_message([&] {
            bool inner = false;
            s.post(krel::make_message([&] { inner = true; }));
            s.post_delayed(krel::make_message([&] { events.push_back("timer in nested"); }), std::int32_t{1});
            gui.run_until([&] {
                return inner && std::find(events.begin(), events.end(), "timer in nested") != events.end();
            });
            events.push_back("nested loop returned");
        }));

        const names wanted{"beat x3",   "delayed",         "cross-thread",
                           "work done", "timer in nested", "nested loop returned"};
        ASSERT_TRUE(gui.run_until([&] {
            return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                return std::find(events.begin(), events.end(), w) != events.end();
            });
        }));
        EXPECT_TRUE(worked);
        EXPECT_EQ(std::count(events.begin(), events.end(), "cancelled ran"), 0);
        EXPECT_EQ(std::count(events.begin(), events.end(), "earliest ran"), 0);
        EXPECT_EQ(beats, 3);
        EXPECT_EQ(krel::message_loop::timer_count(), 0u);
    }
}

TEST(loop_timer_slack, only_timers_a_second_or_more_away_may_fire_late_and_never_by_much) {
    using q = krel::posix::notice_queue;
    const struct {
        std::int64_t delay_ms;
        std::int64_t slack_us;
    } cases[] = {{0, 0}, {100, 0}, {999, 0}, {1000, 5000}, {2000, 10000}, {5000, 25000}, {3'600'000, 25000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay_ms);
        EXPECT_EQ(q::timer_slack_ns(c.delay_ms * 1'000'000), c.slack_us * 1000);
    }
}

// Two slow timers posted a few milliseconds apart (a housekeeping tick and a sweep) run on one
// wake-up of the descriptors, neither before its time; a short timer is not held back by them.
TEST(loop_fd_driven, slow_timers_a_few_ms_apart_share_a_wake_up_and_short_ones_keep_their_time) {
    struct loop_reference {
        loop_reference() { krel::message_loop::acquire(); }
        ~loop_reference() { krel::message_loop::release(); }
    } loop;
    krel::posix::notice_queue& notices = krel::posix::default_loop_notices();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<std::pair<std::string, clock::duration>> ran;
    message::source first, second, quick;
    const auto record = [&](const char* name) {
        return krel::make_message([&ran, &start, name] { ran.emplace_back(name, clock::now() - start); });
    };
    const auto first_posted = clock::now();
    first.post_delayed(record("first"), std::int32_t{1000});
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // A loaded machine may oversleep past the slow timers' 5 ms of slack; they cannot share then.
    const auto apart = clock::now() - first_posted;
    second.post_delayed(record("second"), std::int32_t{1000});
    quick.post_delayed(record("quick"), std::int32_t{30});
    int wake_ups = 0;
    while (ran.size() < 3) {
        pollfd p{notices.timer_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a timer is pending but the descriptor stayed silent";
        notices.on_timer_fd_ready();
        ++wake_ups;
    }
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[0].first, "quick");
    EXPECT_EQ(ran[1].first, "first");
    EXPECT_EQ(ran[2].first, "second");
    EXPECT_GE(ran[0].second, std::chrono::milliseconds(30));
    EXPECT_LT(ran[0].second, std::chrono::milliseconds(1000));
    EXPECT_GE(ran[2].second, std::chrono::milliseconds(1003));
    if (apart < std::chrono::microseconds(4500))
        EXPECT_EQ(wake_ups, 2) << "one for the short timer, one for both slow ones";
    else
        EXPECT_LE(wake_ups, 3) << "posted " << std::chrono::duration<double, std::milli>(apart).count() << " ms apart";
}

TEST(loop_poll_pump, persistent_poll_error_is_reported_not_spun_on) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers check virtual calls through a descriptor of their own, which the lowered limit
    // refuses; they then report valid objects as broken.
    GTEST_SKIP() << "needs a build without sanitizers";
#endif
    krel::posix::poll_pump pump;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tiny = saved;
    tiny.rlim_cur = 1; // poll() refuses more descriptors than the limit allows: EINVAL every time
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tiny), 0);
    int code = 0;
    try {
        pump.run_once(-1);
    } catch (const krel::posix::platform_exception& e) {
        code = e.error().code();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(code, EINVAL);
}

// owner_context() from another thread while the owner makes and destroys loops: never a context
// being released, and a post into one outliving its loop is destroyed, not run.
TEST(loop_lifetime, owner_context_from_another_thread_races_release_safely) {
    std::atomic<bool> stop{false};
    std::atomic<int> got{0};
    std::atomic<int> runs{0};
    std::thread reader([&] {
        while (!stop.load()) {
            try {
                auto context = krel::message_loop::owner_context();
                context->post(krel::make_message([&] { ++runs; }));
                ++got;
            } catch (const krel::general_exception&) {
            }
        }
    });
    // A bounded number of turns per loop: the reader posts without pause, so waiting for the loop
    // to go idle could wait for ever.
    const auto a_few_turns = [](krel::posix::poll_pump& pump) {
        for (int turn = 0; turn < 4; ++turn)
            pump.run_once(0);
    };
    for (int i = 0; i < 300; ++i) {
        krel::posix::poll_pump pump;
        a_few_turns(pump);
    }
    // Keep a loop up until the reader has seen one, however the threads were scheduled.
    {
        krel::posix::poll_pump pump;
        krel_test::wait_until([&] {
            a_few_turns(pump);
            return got.load() > 0;
        });
    }
    stop = true;
    reader.join();
    EXPECT_GT(got.load(), 0);
    EXPECT_LE(runs.load(), got.load());
    EXPECT_THROW(krel::message_loop::owner_context(), krel::general_exception);
}

// A post to an object that may be gone: it runs only while its target lives.
TEST_F(loop_test, guarded_message_runs_only_while_its_target_lives) {
    struct target {
        int hits = 0;
    };
    const struct {
        const char* name;
        bool release_before_run;
        int expected_hits;
    } cases[] = {{"target alive", false, 1}, {"target released first", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = krel::make_shared<target>();
        krel::weak_ptr<target> watch(t);
        int seen = -1;
        auto context = krel::message_loop::owner_context();
        std::thread poster([&] {
            context->post(krel::make_guarded_message(t, [&](target& alive) { seen = ++alive.hits; }));
        });
        poster.join();
        if (c.release_before_run)
            t.reset();
        pump.run_until_idle();
        EXPECT_EQ(seen, c.expected_hits == 0 ? -1 : c.expected_hits);
        EXPECT_EQ(watch.expired(), c.release_before_run);
    }
}

#ifndef NDEBUG
TEST(loop_contracts, owner_operations_from_another_thread_abort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            krel::posix::poll_pump pump;
            message::source s;
            std::thread other([&] { s.post(krel::make_message([] {})); });
            other.join();
        },
        "");
}
#endif

// ---------------------------------------------------------------------------------------------
// The background pool

TEST(thread_pool, runs_its_callback_off_thread_and_logs_what_escapes) {
    runtime_log_recorder log;
    const auto caller = std::this_thread::get_id();
    std::atomic<int> runs{0};
    std::atomic<bool> off_thread{true};
    const krel::location made_at{"pool_callback.cpp", 9, 0};
    auto work = krel::posix::pool_work::create(krel::callback<void()>(
        [&] {
            off_thread = off_thread && std::this_thread::get_id() != caller;
            if (++runs == 2)
                krel::throw_general_exception("pool boom", KREL_LOCATION);
        },
        made_at));
    ASSERT_NE(work, nullptr);
    for (int i = 0; i < 4; ++i)
        work->submit();
    work->cancel_pending_and_wait();
    const int after_cancel = runs.load();
    // Whatever was not cancelled ran; an exception did not stop the others.
    for (int i = 0; i < 3; ++i)
        work->submit();
    work.reset(); // waits for the running ones
    EXPECT_GE(runs.load(), after_cancel);
    EXPECT_TRUE(off_thread);
    for (std::size_t i = 0; i < log.ignored.size(); ++i) {
        EXPECT_EQ(log.ignored[i], "krel::posix::pool_work / pool boom");
        EXPECT_STREQ(log.ignored_at[i].file, "pool_callback.cpp");
    }
    EXPECT_EQ(log.ignored.size(), runs.load() >= 2 ? 1u : 0u);
}

} // namespace

namespace {

// Records its run and its destruction, so that a message lost, run twice or leaked shows.
class stress_message final : public krel::message {
public:
    stress_message(std::vector<int>& runs, std::atomic<int>& destroyed, int value)
        : _runs(runs), _destroyed(destroyed), _value(value) {}
    ~stress_message() override { _destroyed.fetch_add(1); }
    void run() override { _runs.push_back(_value); }

private:
    std::vector<int>& _runs;
    std::atomic<int>& _destroyed;
    int _value;
};

} // namespace

// Producers post through the context while the owner waits on the notice descriptor alone, runs
// batches, and posts and cancels its own messages in between (a cancel takes in what waits in the
// handoff). A lost wake-up leaves the descriptor unreadable with work waiting, and the wait fails.
TEST_F(loop_test, context_posts_under_concurrent_draining_and_cancelling_arrive_once_in_order) {
    constexpr int producers = 4;
    constexpr int per_thread = 20000;
    auto context = krel::message_loop::owner_context();
    krel::posix::notice_queue& notices = krel::posix::default_loop_notices();
    std::vector<int> from_threads;
    std::vector<int> from_owner;
    std::atomic<int> destroyed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < producers; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < per_thread; ++i) {
                context->post(krel::auto_ptr<krel::message>(
                    new stress_message(from_threads, destroyed, t * per_thread + i)));
                if (i % 1000 == 0)
                    std::this_thread::yield(); // let the list run empty now and then
            }
        });
    go.store(true);

    message::source kept;
    message::source dropped;
    const int drop_tag = 0;
    int owner_posted = 0;
    std::vector<int> owner_expected;
    int turns = 0;
    while (static_cast<int>(from_threads.size()) < producers * per_thread) {
        pollfd p{notices.notice_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << "work waits but the descriptor stayed unreadable";
        notices.on_notice_fd_ready();
        if (++turns % 3 == 0) {
            const int v = owner_posted++;
            kept.post(krel::auto_ptr<krel::message>(new stress_message(from_owner, destroyed, v)));
            kept.post_tagged(krel::auto_ptr<krel::message>(new stress_message(from_owner, destroyed, -1)),
                             &drop_tag);
            dropped.post(krel::auto_ptr<krel::message>(new stress_message(from_owner, destroyed, -2)));
            owner_expected.push_back(v);
            krel::message_loop::cancel(&kept, &drop_tag);
            dropped.cancel_all();
        }
    }
    for (auto& th : threads)
        th.join();
    pump.run_until_idle();

    ASSERT_EQ(from_threads.size(), std::size_t{producers} * per_thread);
    std::vector<int> next(producers, 0);
    for (int v : from_threads) {
        const int t = v / per_thread;
        ASSERT_EQ(v % per_thread, next[t]) << "thread " << t << " out of order, lost or repeated";
        ++next[t];
    }
    EXPECT_EQ(from_owner, owner_expected);
    EXPECT_EQ(destroyed.load(), producers * per_thread + 3 * owner_posted);
    // Nothing waits any more, so the descriptor must not keep the pump spinning.
    pollfd p{notices.notice_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
}
