// Belts combined, switched, shared, debounced and counted.
#include "belts_test_fixture.h"

namespace {

using namespace belts_testing;

TEST_F(BeltsTest, CombineLatest) {
    belts::producer<int> first;
    belts::producer<std::string> second;
    events seen;
    auto combined = belts::combine_latest(
        first, second, [](const int& a, const std::string& b) { return std::to_string(a) + "/" + b; });
    auto h = combined.subscribe(recorder<std::string>(seen));
    first.next(1);
    EXPECT_TRUE(seen.empty()); // the second has not delivered yet
    second.next("7");
    first.next(2);
    EXPECT_EQ(seen, (events{"1/7", "2/7"}));
    // A source that completes after delivering keeps contributing its last value.
    second.complete();
    first.next(3);
    EXPECT_EQ(seen.back(), "3/7");
    first.complete();
    EXPECT_EQ(seen.back(), "complete");

    // A source that completes without a value ends the combination at once.
    belts::producer<int> a;
    belts::producer<int> silent;
    events ended;
    auto h2 = belts::combine_latest(a, silent, [](const int& x, const int& y) {
                  return x + y;
              }).subscribe(recorder<int>(ended));
    a.next(1);
    silent.complete();
    EXPECT_EQ(ended, events{"complete"});
    EXPECT_EQ(a.subscriber_count(), 0);

    // Over an array of belts, in the belts' order.
    belts::producer<int> x;
    belts::producer<int> y;
    krel::array<belts::belt<int>> list;
    list.push_back(x.as_belt());
    list.push_back(belts::just(0));
    list.push_back(y.as_belt());
    events from_array;
    auto h3 = belts::combine_latest(list, [](const krel::array<int>& values) {
                  std::string out;
                  for (int v : values)
                      out += std::to_string(v);
                  return out;
              }).subscribe(recorder<std::string>(from_array));
    y.next(9);
    x.next(1);
    x.next(2);
    EXPECT_EQ(from_array, (events{"109", "209"}));

    events none;
    auto h4 = belts::combine_latest(krel::array<belts::belt<int>>(), [](const krel::array<int>& v) {
                  return v.size();
              }).subscribe(recorder<int>(none));
    EXPECT_EQ(none, events{"complete"});
}

TEST_F(BeltsTest, SwitchOnNextFollowsTheLatestInnerBelt) {
    belts::producer<belts::belt<int>> outer;
    belts::producer<int> a;
    belts::producer<int> b;
    events seen;
    auto h = belts::switch_on_next(outer.as_belt()).subscribe(recorder<int>(seen));
    outer.next(a.as_belt());
    a.next(1);
    outer.next(b.as_belt());
    a.next(2); // A is still alive but no longer followed
    b.next(3);
    EXPECT_EQ(seen, (events{"1", "3"}));
    EXPECT_EQ(a.subscriber_count(), 0);

    // The outer completion waits for the current inner belt.
    outer.complete();
    EXPECT_EQ(seen.back(), "3");
    b.next(4);
    b.complete();
    EXPECT_EQ(seen, (events{"1", "3", "4", "complete"}));

    // An inner belt that delivers inside its own subscription, and an inner error.
    belts::producer<belts::belt<int>> outer2;
    belts::producer<int> c;
    events seen2;
    auto h2 = belts::switch_on_next(outer2.as_belt()).subscribe(recorder<int>(seen2));
    outer2.next(belts::just(10));
    outer2.next(c.as_belt());
    c.error(failure("inner broke"));
    EXPECT_EQ(seen2, (events{"10", "error:inner broke"}));
    EXPECT_EQ(outer2.subscriber_count(), 0);

    // An outer error releases the inner subscription.
    belts::producer<belts::belt<int>> outer3;
    belts::producer<int> d;
    events seen3;
    auto h3 = belts::switch_on_next(outer3.as_belt()).subscribe(recorder<int>(seen3));
    outer3.next(d.as_belt());
    outer3.error(failure("outer broke"));
    EXPECT_EQ(seen3, events{"error:outer broke"});
    EXPECT_EQ(d.subscriber_count(), 0);

    // Outer completion with no inner belt completes at once.
    events seen4;
    auto h4 = belts::switch_on_next(belts::empty<belts::belt<int>>()).subscribe(recorder<int>(seen4));
    EXPECT_EQ(seen4, events{"complete"});
}

TEST_F(BeltsTest, ShareMakesOneSubscriptionForAllSubscribers) {
    int subscriptions = 0;
    belts::producer<int> p;
    auto counted =
        belts::start([&subscriptions] { return ++subscriptions; }).map([](const int& v) { return v; });
    auto source = belts::concat(counted, p.as_belt());

    auto shared = belts::share(source, 2);
    events seen;
    auto h1 = shared.subscribe(recorder<int>(seen, "a"));
    EXPECT_EQ(subscriptions, 0); // waits for the second subscriber
    auto h2 = shared.subscribe(recorder<int>(seen, "b"));
    EXPECT_EQ(subscriptions, 1);
    EXPECT_EQ(seen, (events{"a1", "b1"}));
    auto h3 = shared.subscribe(recorder<int>(seen, "c"));
    p.next(5);
    EXPECT_EQ(subscriptions, 1);
    EXPECT_EQ(p.subscriber_count(), 1);
    p.complete();
    EXPECT_EQ(seen, (events{"a1", "b1", "a5", "b5", "c5", "acomplete", "bcomplete", "ccomplete"}));
    EXPECT_EQ(p.subscriber_count(), 0);
    seen.clear();
    auto h4 = shared.subscribe(recorder<int>(seen, "late"));
    EXPECT_EQ(seen, events{"latecomplete"});
}

TEST_F(BeltsTest, NullUserFunctionsAreRefused) {
    belts::producer<int> p;
    int (*null_map)(const int&) = nullptr;
    bool (*null_predicate)(const int&) = nullptr;
    const auto expect_refused = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(std::string(e.message_text()), "callback is null");
        }
    };
    expect_refused([&] { (void)p.map(null_map); });
    expect_refused([&] { (void)p.filter(null_predicate); });
    expect_refused([&] { (void)p.take_while(krel::callback<bool(const int&)>()); });
    expect_refused([&] { (void)belts::start<int>(krel::callback<int()>()); });
    expect_refused([&] { (void)belts::combine_latest(p, p, krel::callback<int(const int&, const int&)>()); });
}

TEST_F(BeltsTest, DebounceHoldsValuesUntilTheSourceIsQuiet) {
    using krel::time::duration;
    auto dispatcher = krel::make_shared<manual_dispatcher>();
    belts::producer<int> p;
    events seen;
    auto h = belts::debounce(p.as_belt(), 1, duration::from_milliseconds(200), dispatcher)
                 .subscribe(recorder<int>(seen));

    p.next(1); // passes at once
    dispatcher->advance(20);
    p.next(2);
    dispatcher->advance(20);
    p.next(3); // replaces 2, whose work is cancelled
    EXPECT_EQ(seen, events{"1"});
    EXPECT_EQ(dispatcher->pending(), 1u);
    dispatcher->advance(199);
    EXPECT_EQ(seen, events{"1"});
    dispatcher->advance(1); // 200 ms after 3 arrived
    EXPECT_EQ(seen, (events{"1", "3"}));
    EXPECT_EQ(dispatcher->pending(), 0u);

    // A value waiting at completion goes out at once, then the completion.
    p.next(4);
    dispatcher->advance(50);
    p.complete();
    EXPECT_EQ(seen, (events{"1", "3", "4", "complete"}));
    EXPECT_EQ(dispatcher->pending(), 0u);
    EXPECT_EQ(p.subscriber_count(), 0);

    // Each waiting value (2, 3, 4) posted work of its own.
    EXPECT_EQ(dispatcher->posted_delays, (std::vector<std::int64_t>{200, 200, 200}));
}

TEST_F(BeltsTest, DebounceDropsTheWaitingValueOnErrorAndRelease) {
    using krel::time::duration;
    auto dispatcher = krel::make_shared<manual_dispatcher>();
    belts::producer<int> p;
    events seen;
    auto h = p.debounce(0, duration::from_microseconds(1999), dispatcher).subscribe(recorder<int>(seen));
    p.next(1);
    // The quiet time goes to the dispatcher in whole milliseconds, truncated.
    EXPECT_EQ(dispatcher->posted_delays, std::vector<std::int64_t>{1});
    p.error(failure("gone"));
    dispatcher->advance(10);
    EXPECT_EQ(seen, events{"error:gone"});
    EXPECT_EQ(dispatcher->pending(), 0u);

    // Releasing the subscription cancels the waiting work with the adapter.
    belts::producer<int> q;
    events released;
    auto h2 = q.debounce(0, duration::from_milliseconds(5), dispatcher).subscribe(recorder<int>(released));
    q.next(7);
    EXPECT_EQ(dispatcher->pending(), 1u);
    h2.reset();
    EXPECT_EQ(dispatcher->pending(), 0u);
    dispatcher->advance(10);
    EXPECT_TRUE(released.empty());
    EXPECT_EQ(q.subscriber_count(), 0);

    // A handler that releases its own subscription while the waiting value is delivered.
    belts::producer<int> r;
    events self_released;
    krel::handle2 h3;
    h3 = r.debounce(0, duration::from_milliseconds(5), dispatcher)
             .subscribe(belts::consumer<int>::build().on_next([&](const int& v) {
                 self_released.push_back(std::to_string(v));
                 h3.reset();
             }));
    r.next(8);
    dispatcher->advance(5);
    r.next(9);
    dispatcher->advance(5);
    EXPECT_EQ(self_released, events{"8"});
    EXPECT_EQ(dispatcher->pending(), 0u);
}

TEST_F(BeltsTest, IntervalCountsPerSubscriptionUntilReleased) {
    using krel::time::duration;
    auto dispatcher = krel::make_shared<manual_dispatcher>();
    auto ticks = belts::interval<int>(duration::from_milliseconds(100), dispatcher);
    events seen;
    auto a = ticks.subscribe(recorder<int>(seen, "a"));
    dispatcher->advance(150);
    auto b = ticks.subscribe(recorder<int>(seen, "b"));
    dispatcher->advance(200);
    // a ticks at 100, 200, 300; b, subscribed at 150, at 250 and 350.
    EXPECT_EQ(seen, (events{"a0", "a1", "b0", "a2", "b1"}));
    a.reset();
    EXPECT_EQ(dispatcher->pending(), 1u);
    dispatcher->advance(100);
    EXPECT_EQ(seen.back(), "b2");
    b.reset();
    EXPECT_EQ(dispatcher->pending(), 0u);
}

#ifdef BELTS_TEST_WITH_MESSAGE_LOOP
// The same operators on the process's default message loop, pumped by hand under a fake clock.
TEST_F(BeltsTest, DebounceAndIntervalOnTheDefaultMessageLoop) {
    using krel::time::duration;
    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::posix::poll_pump pump;
    const krel::shared_ptr<krel::message::dispatcher> default_loop;

    belts::producer<int> p;
    events seen;
    auto h = belts::debounce(p.as_belt(), 0, duration::from_milliseconds(100), default_loop)
                 .subscribe(recorder<int>(seen));
    p.next(1);
    clock.advance_ms(50);
    pump.run_until_idle();
    p.next(2);
    clock.advance_ms(99);
    pump.run_until_idle();
    EXPECT_TRUE(seen.empty());
    clock.advance_ms(1);
    pump.run_until_idle();
    EXPECT_EQ(seen, events{"2"});

    auto ticks = belts::interval<int>(duration::from_milliseconds(10), default_loop)
                     .subscribe(recorder<int>(seen, "t"));
    for (int i = 0; i < 3; ++i) {
        clock.advance_ms(10);
        pump.run_until_idle();
    }
    ticks.reset();
    clock.advance_ms(10);
    pump.run_until_idle();
    EXPECT_EQ(seen, (events{"2", "t0", "t1", "t2"}));
}
#endif

} // namespace
