// Operator chains over the belts, and the sources.
#include "belts_test_fixture.h"

namespace {

using namespace belts_testing;

// Runs chains of operators, and the sources themselves, against scripted input and compares the
// recorded events, as text, with an expected list. Each table row builds its chain from a new
// producer and subscribes a recorder before the first push, then pushes the values and may end the
// source. The subscription handle is held until the checks are done, so an empty subscriber list
// afterwards is the chain's own doing. The other tests subscribe twice to each source, put
// start_with in front of a replayed value, and record which values take_while passes to its
// predicate.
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
        {"map",
         [&](const belts::belt<int>& s) { return s.map(times10); },
         {1, 2, 3},
         "complete",
         {"10", "20", "30", "complete"}},
        {"filter",
         [&](const belts::belt<int>& s) { return s.filter(odd); },
         {1, 2, 3, 4, 5},
         nullptr,
         {"1", "3", "5"}},
        {"distinct_until_changed",
         [](const belts::belt<int>& s) { return s.distinct_until_changed(); },
         {1, 1, 2, 2, 1},
         nullptr,
         {"1", "2", "1"}},
        {"skip",
         [](const belts::belt<int>& s) { return s.skip(2); },
         {1, 2, 3, 4},
         "complete",
         {"3", "4", "complete"}},
        {"skip more than delivered",
         [](const belts::belt<int>& s) { return s.skip(5); },
         {1, 2},
         "complete",
         {"complete"}},
        {"take_while",
         [](const belts::belt<int>& s) { return s.take_while([](const int& v) { return v < 3; }); },
         {1, 2, 3, 4},
         nullptr,
         {"1", "2", "complete"}},
        {"start_with",
         [](const belts::belt<int>& s) { return s.start_with(7, 8); },
         {1},
         nullptr,
         {"7", "8", "1"}},
        {"default_if_empty on empty",
         [](const belts::belt<int>& s) { return s.default_if_empty(0); },
         {},
         "complete",
         {"0", "complete"}},
        {"default_if_empty with values",
         [](const belts::belt<int>& s) { return s.default_if_empty(0); },
         {5},
         "complete",
         {"5", "complete"}},
        {"map whose function throws",
         [](const belts::belt<int>& s) {
             return s.map([](const int& v) {
                 // The value 1 passes, 2 becomes the error event and ends the chain, so neither
                 // the pushed 3 nor the later complete() adds anything to the list.
                 if (v == 2)
                     throw krel::general_exception("no twos");
                 return v;
             });
         },
         {1, 2, 3},
         "complete",
         {"1", "error:no twos"}},
        {"predicate that throws",
         [](const belts::belt<int>& s) {
             // The return type is spelled out because the body has no return statement and would
             // otherwise be deduced as void. The text "predicate" comes from the std::exception
             // branch of describe.
             return s.filter([](const int& v) -> bool { throw std::runtime_error("predicate"); });
         },
         {1, 2},
         nullptr,
         {"error:predicate"}},
        {"error passes through a chain",
         [&](const belts::belt<int>& s) { return s.map(times10).filter(odd); },
         {1, 2},
         "source broke",
         {"error:source broke"}},
        {"filter, map, distinct, skip",
         [](const belts::belt<int>& s) {
             // Traced: the filter drops 9, the division turns 2, 4, 6, 8, 10, 12 into 0, 1, 1, 2,
             // 2, 3, the repeats collapse to 0, 1, 2, 3, and skip(1) takes off the 0. A different
             // order of operators would give another list.
             return s.filter([](const int& v) { return v % 2 == 0; })
                 .map([](const int& v) { return v / 4; })
                 .distinct_until_changed()
                 .skip(1);
         },
         {2, 4, 6, 8, 9, 10, 12},
         "complete",
         {"1", "2", "3", "complete"}},
        {"concat after the source",
         [](const belts::belt<int>& s) { return belts::concat(s, belts::just(100)); },
         {1, 2},
         "complete",
         {"1", "2", "100", "complete"}},
        {"concat before the source",
         [](const belts::belt<int>& s) { return belts::concat(belts::just(100), s); },
         {1, 2},
         "complete",
         {"100", "1", "2", "complete"}},
        {"concat stops at an error",
         [](const belts::belt<int>& s) { return belts::concat(s, belts::just(100)); },
         {1},
         "stopped",
         {"1", "error:stopped"}},
        {"combine_latest with a hanging value",
         [](const belts::belt<int>& s) {
             return belts::combine_latest(s, belts::just_hanging(10),
                                          [](const int& a, const int& b) { return a + b; });
         },
         {1, 2},
         nullptr,
         {"11", "12"}},
        {"combine_latest completes with its last source",
         [](const belts::belt<int>& s) {
             // just(10) delivers its value and completes inside subscribe, yet the 10 stays in use
             // for 1 * 10 and 2 * 10. The combined belt completes when the pushed source does too.
             return belts::combine_latest(s, belts::just(10),
                                          [](const int& a, const int& b) { return a * b; });
         },
         {1, 2},
         "complete",
         {"10", "20", "complete"}},
        {"start_with then take_while",
         [](const belts::belt<int>& s) {
             // 0 and 1 pass and leave as 1 and 2. The pushed 2 fails the predicate, which
             // completes the chain, so 3 is not seen.
             return s.start_with(0).take_while([](const int& v) { return v < 2; }).map([](const int& v) {
                 return v + 1;
             });
         },
         {1, 2, 3},
         nullptr,
         {"1", "2", "complete"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        belts::producer<int> source;
        events seen;
        // The recorder keeps a reference to seen, so h is declared after it and is destroyed
        // first.
        auto h = c.build(source.as_belt()).subscribe(recorder<int>(seen));
        for (int v : c.pushes)
            source.next(v);
        // The null test must come first: building a std::string from a null pointer is undefined.
        if (c.end != nullptr && std::string(c.end) == "complete")
            source.complete();
        else if (c.end != nullptr)
            source.error(failure(c.end));
        EXPECT_EQ(seen, c.expected);
        // A chain that has ended holds no subscription to its source any more.
        if (!seen.empty() && (seen.back() == "complete" || seen.back().rfind("error:", 0) == 0)) {
            EXPECT_EQ(source.subscriber_count(), 0);
        }
        // Exceptions thrown in a chain's own functions must arrive as error events; the log is for
        // those thrown by a consumer's handlers.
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
        {"start that throws",
         belts::start<int>([]() -> int { throw krel::general_exception("no start"); }),
         {"error:no start"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        started = 0;
        // Every subscription gets the whole sequence inside subscribe (the belts are cold).
        for (int round = 0; round < 2; ++round) {
            events seen;
            auto h = c.belt.subscribe(recorder<int>(seen));
            // The function runs again for each subscription, so the second round delivers 2 where
            // the table says 1. The run counter is compared for this row instead of the events.
            if (std::string(c.name) == "start")
                EXPECT_EQ(started, round + 1);
            else
                EXPECT_EQ(seen, c.expected);
        }
    }
}

TEST_F(BeltsTest, StartWithOnAStatefulProducer) {
    belts::stateful_producer<int> state;
    // The value is stored before anyone subscribes, so it is replayed inside subscribe, and
    // start_with has to get its 1 out ahead of that replay.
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
    // 3 is looked at because it is the value that ends the belt; 4 must not reach the predicate at
    // all.
    EXPECT_EQ(looked_at, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen, (events{"1", "2", "complete"}));
}

} // namespace
