#include "belts_test_fixture.h"

namespace {

using namespace belts_testing;

TEST_F(BeltsTest, ProducerDeliversInSubscriptionOrder) {
    belts::producer<int> p;
    events seen;
    auto a = p.subscribe(recorder<int>(seen, "a"));
    auto b = p.subscribe(recorder<int>(seen, "b"));
    auto c = p.subscribe(recorder<int>(seen, "c"));
    EXPECT_TRUE(seen.empty()); // nothing before the first push
    p.next(1);
    p.next(2);
    EXPECT_EQ(seen, (events{"a1", "b1", "c1", "a2", "b2", "c2"}));
    EXPECT_EQ(p.subscriber_count(), 3);
    b.reset();
    EXPECT_EQ(p.subscriber_count(), 2);
    p.next(3);
    EXPECT_EQ(seen.back(), "c3");
    EXPECT_EQ(seen[seen.size() - 2], "a3");
}

#ifndef NDEBUG
// A chain belongs to the thread that first used it: pushing into a producer, or releasing a
// subscription to it, from another thread aborts instead of racing on the subscriber list.
TEST(BeltsDeathTest, ProducerUsedFromAnotherThreadAborts) {
    const struct {
        const char* name;
        std::function<void(belts::producer<int>&, krel::handle2&)> misuse;
    } cases[] = {
        {"push", [](belts::producer<int>& p, krel::handle2&) { p.next(2); }},
        {"release", [](belts::producer<int>&, krel::handle2& h) { h.reset(); }},
        {"subscribe", [](belts::producer<int>& p, krel::handle2&) { (void)p.subscribe([](const int&) {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                belts::producer<int> p;
                krel::handle2 h = p.subscribe([](const int&) {});
                p.next(1);
                std::thread([&] { c.misuse(p, h); }).join();
            },
            "Owner-thread object used from another thread");
    }
}
#endif

TEST_F(BeltsTest, StatefulProducerHandsItsLastValueInsideSubscribe) {
    belts::stateful_producer<int> state;
    events seen;
    auto early = state.subscribe(recorder<int>(seen, "early"));
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(state.last());

    state.next(5);
    EXPECT_EQ(seen, events{"early5"});
    auto late = state.subscribe(recorder<int>(seen, "late"));
    // Delivered before subscribe returned.
    EXPECT_EQ(seen, (events{"early5", "late5"}));
    EXPECT_EQ(*state.last(), 5);

    // An equal value is delivered again: there is no comparison.
    state.next(5);
    EXPECT_EQ(seen, (events{"early5", "late5", "early5", "late5"}));

    // After termination the terminal event is replayed instead of the value.
    state.complete();
    seen.clear();
    auto after = state.subscribe(recorder<int>(seen, "after"));
    EXPECT_EQ(seen, events{"aftercomplete"});
    EXPECT_EQ(*state.last(), 5);
}

TEST_F(BeltsTest, TerminalEventsAreDeliveredOnceAndReplayed) {
    belts::producer<int> p;
    events seen;
    auto h = p.subscribe(recorder<int>(seen));
    p.next(1);
    p.complete();
    p.complete();
    p.next(2);
    p.error(failure("late"));
    EXPECT_EQ(seen, (events{"1", "complete"}));
    EXPECT_TRUE(p.terminated());

    seen.clear();
    krel::handle2 late = p.subscribe(recorder<int>(seen));
    EXPECT_FALSE(late.empty());
    EXPECT_EQ(seen, events{"complete"});

    belts::producer<int> failing;
    events failed;
    auto f1 = failing.subscribe(recorder<int>(failed, "first:"));
    failing.error(failure("broken"));
    failing.complete();
    auto f2 = failing.subscribe(recorder<int>(failed, "second:"));
    EXPECT_EQ(failed, (events{"first:error:broken", "second:error:broken"}));
}

TEST_F(BeltsTest, ReleasingHandlesDuringDelivery) {
    belts::producer<int> p;
    events seen;
    krel::handle2 first, self, later;
    first = p.subscribe(recorder<int>(seen, "first"));
    // Releases its own handle, the earlier subscriber's and the later one's on value 1.
    self = p.subscribe(belts::consumer<int>::build().on_next([&](const int& v) {
        seen.push_back("self" + std::to_string(v));
        if (v == 1) {
            self.reset();
            first.reset();
            later.reset();
            seen.push_back("self finished its call");
        }
    }));
    later = p.subscribe(recorder<int>(seen, "later"));
    auto last = p.subscribe(recorder<int>(seen, "last"));

    p.next(1);
    // The earlier subscriber had its value already; the later one is not reached once released.
    EXPECT_EQ(seen, (events{"first1", "self1", "self finished its call", "last1"}));
    seen.clear();
    p.next(2);
    EXPECT_EQ(seen, events{"last2"});
    EXPECT_EQ(p.subscriber_count(), 1);
}

TEST_F(BeltsTest, OneConsumerSubscribedTwice) {
    belts::producer<int> p;
    events seen;
    auto c = recorder<int>(seen);
    auto first = p.subscribe(c);
    auto second = p.subscribe(c);
    p.next(1);
    first.reset();
    p.next(2);
    second.reset();
    p.next(3);
    EXPECT_EQ(seen, (events{"1", "1", "2"}));
}

TEST_F(BeltsTest, SubscribingDuringDelivery) {
    belts::producer<int> plain;
    belts::stateful_producer<int> stateful;
    events seen;
    krel::handle2 added_plain, added_stateful;
    auto plain_trigger = plain.subscribe([&](const int& v) {
        if (!added_plain)
            added_plain = plain.subscribe(recorder<int>(seen, "plain-new"));
    });
    auto stateful_trigger = stateful.subscribe([&](const int& v) {
        if (!added_stateful)
            added_stateful = stateful.subscribe(recorder<int>(seen, "stateful-new"));
    });
    plain.next(1);
    stateful.next(1);
    // The plain producer's newcomer misses the value in flight; the stateful one gets it once, by
    // replay, because the value is stored before the walk.
    EXPECT_EQ(seen, events{"stateful-new1"});
    plain.next(2);
    stateful.next(2);
    EXPECT_EQ(seen, (events{"stateful-new1", "plain-new2", "stateful-new2"}));
}

TEST_F(BeltsTest, ExceptionsFromHandlersAreLoggedAndContained) {
    belts::producer<int> p;
    events seen;
    auto thrower = p.subscribe(belts::consumer<int>::build()
                                   .on_next([&](const int& v) {
                                       seen.push_back("thrower" + std::to_string(v));
                                       if (v == 1)
                                           throw krel::general_exception("bad value");
                                       if (v == 2)
                                           throw std::runtime_error("not ours");
                                   })
                                   .on_complete([] { throw krel::runtime_exception("cannot complete"); }));
    auto next = p.subscribe(recorder<int>(seen, "next"));

    const std::int32_t push_line = __LINE__ + 1;
    EXPECT_NO_THROW(p.next(1));
    EXPECT_NO_THROW(p.next(2));
    EXPECT_NO_THROW(p.next(3));
    EXPECT_NO_THROW(p.complete());

    // The thrower stays subscribed and the next consumer gets every value.
    EXPECT_EQ(seen, (events{"thrower1", "next1", "thrower2", "next2", "thrower3", "next3", "nextcomplete"}));
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].message, "error in consumer on_next");
    EXPECT_TRUE(logged[0].krel_exception);
    EXPECT_EQ(logged[0].exception_text, "bad value");
    EXPECT_EQ(logged[0].line, push_line);
    EXPECT_EQ(logged[1].message, "error in consumer on_next");
    EXPECT_FALSE(logged[1].krel_exception);
    EXPECT_EQ(logged[2].message, "error in consumer on_complete");
    EXPECT_EQ(logged[2].exception_text, "cannot complete");

    belts::producer<int> failing;
    auto h = failing.subscribe(belts::consumer<int>::build().on_error(
        [](krel::exception_ptr e) { throw krel::general_exception("handler failed too"); }));
    EXPECT_NO_THROW(failing.error(failure("source failed")));
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[3].message, "error in consumer on_error");
    EXPECT_EQ(logged[3].exception_text, "handler failed too");
}

TEST_F(BeltsTest, CallbackConsumerDropsItsCallablesAtTheEnd) {
    auto token = std::make_shared<int>(0);
    belts::producer<int> p;
    std::string captured(200, 'x'); // large enough to put the callable's state on the heap
    events seen;
    auto h = p.subscribe(
        belts::consumer<int>::build()
            .on_next([&p, &seen, captured, token](const int& v) {
                seen.push_back("next" + std::to_string(v));
                // Completing the source from inside the handler must leave this
                // callable intact until it returns.
                p.complete();
                seen.push_back(captured.substr(0, 3));
            })
            .on_first([&seen, token](const int& v) { seen.push_back("first" + std::to_string(v)); })
            .on_complete([&seen, token] { seen.push_back("complete"); }));
    EXPECT_EQ(token.use_count(), 4);
    p.next(1);
    // The consumer ended inside on_next, so on_first is dropped rather than called after completion.
    EXPECT_EQ(seen, (events{"next1", "complete", "xxx"}));
    // Nothing the callables captured outlives the subscription's end, though the handle is held.
    EXPECT_EQ(token.use_count(), 1);
}

TEST_F(BeltsTest, ConsumerCanDetachItself) {
    class two_values : public belts::consumer_base<int> {
    public:
        explicit two_values(events& out) : _out(out) {}

    private:
        void on_next(const int& v) override {
            _out.push_back(std::to_string(v));
            if (++_count == 2)
                detach();
        }
        void on_error(krel::exception_ptr) override {}
        void on_complete() override { _out.push_back("complete"); }
        events& _out;
        int _count = 0;
    };
    belts::producer<int> p;
    events seen;
    auto h = p.map([](const int& v) { return v + 100; }).subscribe(krel::make_shared<two_values>(seen));
    p.next(1);
    p.next(2);
    p.next(3);
    EXPECT_EQ(seen, (events{"101", "102"}));
    // The adapter let go of its own subscription when it was detached.
    EXPECT_EQ(p.subscriber_count(), 0);
    h.reset(); // only frees the block now
}

TEST_F(BeltsTest, ReleasingTheHandleReleasesTheWholeChain) {
    belts::producer<int> a;
    belts::producer<int> b;
    events seen;
    auto chain = belts::combine_latest(
        a.filter([](const int& v) { return v > 0; }).map([](const int& v) { return v * 2; }),
        b.distinct_until_changed(), [](const int& x, const int& y) { return x + y; });
    {
        krel::enable_handle2_disposer owner;
        owner.add(chain.subscribe(recorder<int>(seen)));
        owner.add(chain.subscribe(recorder<int>(seen, "second:")));
        EXPECT_EQ(a.subscriber_count(), 2);
        EXPECT_EQ(b.subscriber_count(), 2);
        a.next(1);
        b.next(10);
        EXPECT_EQ(seen, (events{"12", "second:12"}));
    }
    EXPECT_EQ(a.subscriber_count(), 0);
    EXPECT_EQ(b.subscriber_count(), 0);
    a.next(2);
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
