#include "krel_belts.h"

#if __has_include("krel_message_loop.h") && __has_include("Posix/krel_poll_pump_Posix.h") &&                     \
    __has_include("Posix/krel_time_platform.h")
#define BELTS_TEST_WITH_MESSAGE_LOOP 1
#include "Posix/krel_poll_pump_Posix.h"
#include "krel_time.h"
#include "krel_message_loop.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace belts = krel::belts;
using events = std::vector<std::string>;

std::string describe(const krel::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const krel::general_exception& k) {
        return std::string(k.message_text());
    } catch (const std::exception& s) {
        return s.what();
    } catch (...) {
        return "unknown";
    }
}

std::string text_of(int v) { return std::to_string(v); }
std::string text_of(const std::string& v) { return v; }

// A consumer that writes every event, with a prefix, into a shared list.
template <class T> belts::consumer<T> recorder(events& out, std::string prefix = "") {
    return belts::consumer<T>::build()
        .on_next([&out, prefix](const T& v) { out.push_back(prefix + text_of(v)); })
        .on_error([&out, prefix](krel::exception_ptr e) { out.push_back(prefix + "error:" + describe(e)); })
        .on_complete([&out, prefix] { out.push_back(prefix + "complete"); });
}

krel::exception_ptr failure(const char* message) {
    return std::make_exception_ptr(krel::general_exception(message));
}

// A dispatcher on a manual clock in whole milliseconds, standing in for the message loop:
// advance() runs the work that comes due, in due order (posting order among equals), on the calling
// thread. Work is identified by the source it was posted through.
class manual_dispatcher {
public:
    void post(const void* source, krel::callback<void()> work, std::int64_t delay_ms, bool repeating) {
        _entries.push_back(entry{_now + delay_ms, delay_ms, repeating, source, std::move(work), _next_order++});
        posted_delays.push_back(delay_ms);
    }

    void cancel(const void* source) noexcept {
        std::erase_if(_entries, [source](const entry& e) { return e.source == source; });
    }

    void advance(std::int64_t ms) {
        const std::int64_t target = _now + ms;
        for (;;) {
            auto due = _entries.end();
            for (auto it = _entries.begin(); it != _entries.end(); ++it)
                if (it->due <= target && (due == _entries.end() || it->due < due->due ||
                                          (it->due == due->due && it->order < due->order)))
                    due = it;
            if (due == _entries.end())
                break;
            _now = due->due;
            krel::callback<void()> work;
            if (due->repeating) {
                work = due->work;
                due->due += std::max<std::int64_t>(due->period, 1);
                due->order = _next_order++;
            } else {
                work = std::move(due->work);
                _entries.erase(due);
            }
            work();
        }
        _now = target;
    }

    std::size_t pending() const noexcept { return _entries.size(); }
    std::int64_t now() const noexcept { return _now; }

    std::vector<std::int64_t> posted_delays;

private:
    struct entry {
        std::int64_t due;
        std::int64_t period;
        bool repeating;
        const void* source;
        krel::callback<void()> work;
        std::uint64_t order;
    };
    std::vector<entry> _entries;
    std::int64_t _now = 0;
    std::uint64_t _next_order = 0;
};

} // namespace

template <> struct krel::belts::dispatch_traits<manual_dispatcher> {
    class source_type {
    public:
        explicit source_type(krel::shared_ptr<manual_dispatcher> d) noexcept : dispatcher(std::move(d)) {}
        source_type(const source_type&) = delete;
        source_type& operator=(const source_type&) = delete;
        ~source_type() { dispatcher->cancel(this); }

        krel::shared_ptr<manual_dispatcher> dispatcher;
    };

    static void post_delayed(source_type& s, krel::callback<void()> work, std::int64_t delay_us,
                             const krel::location&) {
        s.dispatcher->post(&s, std::move(work), delay_us / 1000, false);
    }
    static void post_repeating(source_type& s, krel::callback<void()> work, std::int64_t period_us,
                               const krel::location&) {
        s.dispatcher->post(&s, std::move(work), period_us / 1000, true);
    }
    static void cancel_all(source_type& s) noexcept { s.dispatcher->cancel(&s); }
};

namespace {

// Catches what the belts would log, so that tests can check it and standard error stays quiet.
class BeltsTest : public ::testing::Test, public belts::hidden::consumer_exception_observer {
protected:
    struct entry {
        std::string message;
        bool krel_exception;
        std::string exception_text;
        std::int32_t line;
    };

    void SetUp() override { _previous = belts::hidden::set_consumer_exception_observer(this); }
    void TearDown() override { belts::hidden::set_consumer_exception_observer(_previous); }

    void consumer_exception(const krel::location& where, const char* message, const krel::exception* e) override {
        std::string text;
        if (e) {
            krel::string out;
            e->message(out);
            text.assign(out.data(), static_cast<std::size_t>(out.size()));
        }
        logged.push_back(entry{message, e != nullptr, text, where.line});
    }

    std::vector<entry> logged;

private:
    belts::hidden::consumer_exception_observer* _previous = nullptr;
};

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
    auto h = failing.subscribe(belts::consumer<int>::build().on_error([](krel::exception_ptr e) {
        throw krel::general_exception("handler failed too");
    }));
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
    auto h = p.subscribe(belts::consumer<int>::build()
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
    auto chain = belts::combine_latest(a.filter([](const int& v) { return v > 0; }).map([](const int& v) { return v * 2; }),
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

struct chain_case {
    const char* name;
    std::function<belts::belt<int>(const belts::belt<int>&)> build;
    std::vector<int> pushes;
    const char* end; // "complete", an error message, or null for neither
    events expected;
};

TEST_F(BeltsTest, OperatorChains) {
    const auto times10 = [](const int& v) { return v * 10; };
    const auto odd = [](const int& v) { return v % 2 != 0; };
    const chain_case cases[] = {
        {"map", [&](const belts::belt<int>& s) { return s.map(times10); }, {1, 2, 3}, "complete",
         {"10", "20", "30", "complete"}},
        {"filter", [&](const belts::belt<int>& s) { return s.filter(odd); }, {1, 2, 3, 4, 5}, nullptr,
         {"1", "3", "5"}},
        {"distinct_until_changed", [](const belts::belt<int>& s) { return s.distinct_until_changed(); },
         {1, 1, 2, 2, 1}, nullptr, {"1", "2", "1"}},
        {"skip", [](const belts::belt<int>& s) { return s.skip(2); }, {1, 2, 3, 4}, "complete",
         {"3", "4", "complete"}},
        {"skip more than delivered", [](const belts::belt<int>& s) { return s.skip(5); }, {1, 2}, "complete",
         {"complete"}},
        {"take_while", [](const belts::belt<int>& s) { return s.take_while([](const int& v) { return v < 3; }); },
         {1, 2, 3, 4}, nullptr, {"1", "2", "complete"}},
        {"start_with", [](const belts::belt<int>& s) { return s.start_with(7, 8); }, {1}, nullptr,
         {"7", "8", "1"}},
        {"default_if_empty on empty", [](const belts::belt<int>& s) { return s.default_if_empty(0); }, {},
         "complete", {"0", "complete"}},
        {"default_if_empty with values", [](const belts::belt<int>& s) { return s.default_if_empty(0); }, {5},
         "complete", {"5", "complete"}},
        {"map whose function throws",
         [](const belts::belt<int>& s) {
             return s.map([](const int& v) {
                 if (v == 2)
                     throw krel::general_exception("no twos");
                 return v;
             });
         },
         {1, 2, 3}, "complete", {"1", "error:no twos"}},
        {"predicate that throws",
         [](const belts::belt<int>& s) {
             return s.filter([](const int& v) -> bool { throw std::runtime_error("predicate"); });
         },
         {1, 2}, nullptr, {"error:predicate"}},
        {"error passes through a chain", [&](const belts::belt<int>& s) { return s.map(times10).filter(odd); },
         {1, 2}, "source broke", {"error:source broke"}},
        {"filter, map, distinct, skip",
         [](const belts::belt<int>& s) {
             return s.filter([](const int& v) { return v % 2 == 0; })
                 .map([](const int& v) { return v / 4; })
                 .distinct_until_changed()
                 .skip(1);
         },
         {2, 4, 6, 8, 9, 10, 12}, "complete", {"1", "2", "3", "complete"}},
        {"concat after the source", [](const belts::belt<int>& s) { return belts::concat(s, belts::just(100)); },
         {1, 2}, "complete", {"1", "2", "100", "complete"}},
        {"concat before the source", [](const belts::belt<int>& s) { return belts::concat(belts::just(100), s); },
         {1, 2}, "complete", {"100", "1", "2", "complete"}},
        {"concat stops at an error",
         [](const belts::belt<int>& s) { return belts::concat(s, belts::just(100)); }, {1}, "stopped",
         {"1", "error:stopped"}},
        {"combine_latest with a hanging value",
         [](const belts::belt<int>& s) {
             return belts::combine_latest(s, belts::just_hanging(10), [](const int& a, const int& b) { return a + b; });
         },
         {1, 2}, nullptr, {"11", "12"}},
        {"combine_latest completes with its last source",
         [](const belts::belt<int>& s) {
             return belts::combine_latest(s, belts::just(10), [](const int& a, const int& b) { return a * b; });
         },
         {1, 2}, "complete", {"10", "20", "complete"}},
        {"start_with then take_while",
         [](const belts::belt<int>& s) {
             return s.start_with(0).take_while([](const int& v) { return v < 2; }).map([](const int& v) {
                 return v + 1;
             });
         },
         {1, 2, 3}, nullptr, {"1", "2", "complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        belts::producer<int> source;
        events seen;
        auto h = c.build(source.as_belt()).subscribe(recorder<int>(seen));
        for (int v : c.pushes)
            source.next(v);
        if (c.end != nullptr && std::string(c.end) == "complete")
            source.complete();
        else if (c.end != nullptr)
            source.error(failure(c.end));
        EXPECT_EQ(seen, c.expected);
        // A chain that has ended holds no subscription to its source any more.
        if (!seen.empty() && (seen.back() == "complete" || seen.back().rfind("error:", 0) == 0)) {
            EXPECT_EQ(source.subscriber_count(), 0);
        }
        EXPECT_TRUE(logged.empty());
    }
}

TEST_F(BeltsTest, SourcesDeliverToEachSubscriber) {
    int started = 0;
    struct source_case {
        const char* name;
        belts::belt<int> belt;
        events expected;
    } cases[] = {
        {"just", belts::just(5), {"5", "complete"}},
        {"just_hanging", belts::just_hanging(5), {"5"}},
        {"empty", belts::empty<int>(), {"complete"}},
        {"never", belts::never<int>(), {}},
        {"start", belts::start([&started] { return ++started; }), {"1", "complete"}},
        {"start that throws", belts::start<int>([]() -> int { throw krel::general_exception("no start"); }),
         {"error:no start"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        started = 0;
        // Every subscription gets the whole sequence inside subscribe (the belts are cold).
        for (int round = 0; round < 2; ++round) {
            events seen;
            auto h = c.belt.subscribe(recorder<int>(seen));
            if (std::string(c.name) == "start")
                EXPECT_EQ(started, round + 1);
            else
                EXPECT_EQ(seen, c.expected);
        }
    }
}

TEST_F(BeltsTest, StartWithOnAStatefulProducer) {
    belts::stateful_producer<int> state;
    state.next(5);
    events seen;
    auto h = state.start_with(1).subscribe(recorder<int>(seen));
    EXPECT_EQ(seen, (events{"1", "5"}));
}

TEST_F(BeltsTest, TakeWhileLooksNoFurther) {
    belts::producer<int> p;
    std::vector<int> looked_at;
    events seen;
    auto h = p.take_while([&looked_at](const int& v) {
                  looked_at.push_back(v);
                  return v < 3;
              }).subscribe(recorder<int>(seen));
    for (int v : {1, 2, 3, 4})
        p.next(v);
    EXPECT_EQ(looked_at, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen, (events{"1", "2", "complete"}));
}

TEST_F(BeltsTest, CombineLatest) {
    belts::producer<int> first;
    belts::producer<std::string> second;
    events seen;
    auto combined = belts::combine_latest(first, second, [](const int& a, const std::string& b) {
        return std::to_string(a) + "/" + b;
    });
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
    auto h2 = belts::combine_latest(a, silent, [](const int& x, const int& y) { return x + y; })
                  .subscribe(recorder<int>(ended));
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
    auto counted = belts::start([&subscriptions] { return ++subscriptions; }).map([](const int& v) { return v; });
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
    auto h = belts::debounce(p.as_belt(), 1, duration::from_milliseconds(200), dispatcher).subscribe(recorder<int>(seen));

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

    auto ticks = belts::interval<int>(duration::from_milliseconds(10), default_loop).subscribe(recorder<int>(seen, "t"));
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
