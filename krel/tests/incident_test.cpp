/*
 * Exercises the incident log from the statement to the text form. A statement started in a scope
 * is checked against that scope's published level and then against the consumers' filters; if one
 * wants it, an entry is built and committed when the statement ends. Committed entries wait in a
 * pipeline until the message loop, run by hand through the pump, hands them to the consumers. Most
 * tests therefore create a recorder first, log, run the pump and then look at what was recorded.
 * Tests that measure slices or waits also move a fake clock, on which delivery times depend.
 */
#include "krel_incident.h"

#include "Posix/krel_poll_pump_Posix.h"
#include "Posix/krel_platform_error_Posix.h"
#include "detail/krel_filesystem_log.h"
#include "detail/krel_icu_log.h"
#include "detail/krel_runtime_log.h"
#include "detail/krel_xml_stream_log.h"
#include "krel_belts.h"
#include "krel_error.h"
#include "krel_exception.h"
#include "krel_incident_dispatch.h"
#include "krel_incident_text.h"
#include "krel_message.h"
#include "krel_message_loop.h"
#include "krel_thread.h"
#include "krel_time.h"
#include "wait_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace incident = krel::incident;
using incident::entry;
using incident::filter_input;
using incident::filter_result;
using entry_ptr = krel::shared_ptr<const entry>;

// The three overloads copy krel text into std::string, so that expectations compare and print
// ordinary strings; the other two go through view().
std::string str(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}
std::string str(const krel::string& s) {
    return str(s.view());
}
std::string str(const krel::stable_array<char>& s) {
    return str(s.view());
}

// A filter from a plain function, counting its calls.
struct counted_filter {
    incident::filter f;
    // Shared between the struct and the function inside the filter, so the count can still be read
    // after the struct has been copied and whichever of the two goes first.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
};

counted_filter make_filter(std::function<bool(const filter_input&)> wants) {
    counted_filter out;
    // The lambda captures this copy of the pointer and not `out`, which is gone once the function
    // returns.
    auto calls = out.calls;
    out.f =
        incident::filter(krel::make_shared<incident::filter_function>([wants, calls](const filter_input& in) {
            ++*calls;
            return wants(in) ? filter_result::deliver : filter_result::none;
        }));
    return out;
}

// Makes a new filter object on each call. Recorders built with the default argument therefore do
// not share a filter, which the snapshot test relies on when it counts distinct filters.
incident::filter everything() {
    return make_filter([](const filter_input&) { return true; }).f;
}

// Keeps what it is given; optionally runs an action inside each delivery.
class recorder final : public incident::consumer {
public:
    explicit recorder(incident::filter f = everything()) : consumer(std::move(f)) {}
    void consume(entry_ptr e) override {
        // Stored before the action runs, so an action that looks at `got` finds the current entry
        // there. The shared pointer keeps the entry readable after the pipeline has let go of it.
        got.push_back(e);
        if (on_consume)
            on_consume(*e);
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& e : got)
            out.push_back(str(e->message));
        return out;
    }

    std::vector<entry_ptr> got;
    std::function<void(const entry&)> on_consume;
};

using names = std::vector<std::string>;

// The default argument is evaluated where log_text is called, so the entry names the caller's line
// and not this one. The statement commits when the `if` ends; an empty one skips the body.
void log_text(const std::string& text, krel::location where = krel::location::current()) {
    if (auto s = incident::log_info(where))
        s.message(std::string_view(text));
}

class incident_test : public ::testing::Test {
protected:
    // Time stands still until a test advances it, which makes slice lengths and delays exact.
    // Being declared before the pump, the clock is also destroyed after it.
    krel::time::fake_clock clock;
    // Delivery happens on the test's own thread, inside the pump's run calls or a flush, so a test
    // can check the state before and after it.
    krel::posix::poll_pump pump;
};

// ---------------------------------------------------------------------------------------------
// Levels, scopes, origins

TEST(incident_names, levels_scopes_and_origins) {
    const struct {
        std::int32_t level;
        const char* name;
    } levels[] = {{0, "Request Only"}, {1, "Debug"}, {2, "Info"}, {3, "Warning"},
                  {4, "Error"},        {5, "Bug"},   {6, "???"},  {-1, "???"}};
    for (const auto& c : levels) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(str(incident::level_name(c.level)), c.name);
    }

    // Static, because the address of `root` must be a constant expression to be the parent of a
    // constexpr scope.
    static constexpr incident::scope root{"Rurezizer"};
    static constexpr incident::scope calls{"Calls", &root};
    static constexpr incident::scope leg{"Leg", &calls};
    krel::string path;
    leg.append_path(path);
    EXPECT_EQ(str(path), "Rurezizer/Calls/Leg");
    // append_path adds to what the string holds; without the clear the second path would follow
    // "Rurezizer/Calls/Leg".
    path.clear();
    incident::general_message.append_path(path);
    EXPECT_EQ(str(path), "general_message");

    // The directory is cut off after the last slash or backslash, so Windows paths shorten on
    // Posix too. A bare name stays whole, and an empty file name leaves just ":3".
    const struct {
        const char* file;
        std::int32_t line;
        const char* origin;
    } origins[] = {{"/work/krel/src/krel_thread.cpp", 1541, "krel_thread.cpp:1541"},
                   {"C:\\src\\x.cpp", 7, "x.cpp:7"},
                   {"plain.cpp", 12, "plain.cpp:12"},
                   {"", 3, ":3"}};
    for (const auto& c : origins) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(str(incident::hidden::origin_text(krel::location{c.file, c.line, 0})), c.origin);
    }
}

// ---------------------------------------------------------------------------------------------
// Statements and the gate

TEST_F(incident_test, statements_are_empty_until_a_consumer_exists) {
    // Whether a statement is active is decided when it starts. With no consumer it is empty, and
    // its chained calls must still be harmless, since callers may use them without testing the
    // statement first.
    auto before = incident::log_error(KREL_LOCATION);
    EXPECT_FALSE(before);
    before.message("ignored on an empty statement").add_field("k", 1);

    recorder r;
    {
        // The surrounding block ends the statement, and so commits it, before the pump runs.
        auto s = incident::log_error(KREL_LOCATION);
        EXPECT_TRUE(s);
    }
    pump.run_until_idle();
    EXPECT_EQ(r.got.size(), 1u);
}

TEST_F(incident_test, statement_builds_the_entry_and_commits_when_it_ends) {
    recorder r;
    static constexpr incident::scope calls{"Calls"};
    // Set before the statement starts, because the entry takes its timestamp at that moment; the 5
    // ms added further down must not show in it.
    clock.set_realtime_us(1'700'000'000'123'456);
    // Holds the number of the line below, where KREL_LOCATION is expanded. Keep the two lines next
    // to each other or the origin check fails.
    const int line = __LINE__ + 1;
    if (auto s = calls.log_warning(KREL_LOCATION, "corr-1")) {
        // Repeated message calls append. The second fills its placeholders in order, 3 and then
        // "four", giving "krel::test::fn\n3 of four".
        s.message("krel::test::fn").message("\n%{} of %{}", 3, "four");
        s.add_field("Call Id", "abc");
        s.add_field("Count", std::uint32_t{7});
        s.add_field("Call Id", "replaced"); // keeps its place
        // An 8-bit value must come out as the number 200, not as a single character.
        s.add_field("Byte", std::uint8_t{200});
        s.details("payload");
        clock.advance_ms(5); // the timestamp is when the statement started
        pump.run_until_idle();
        EXPECT_TRUE(r.got.empty()); // not committed yet
    }
    EXPECT_TRUE(r.got.empty()); // committed, delivered later on the loop
    pump.run_until_idle();
    ASSERT_EQ(r.got.size(), 1u);
    const entry& e = *r.got[0];
    EXPECT_EQ(str(e.origin), "incident_test.cpp:" + std::to_string(line));
    EXPECT_EQ(str(e.correlation), "corr-1");
    EXPECT_EQ(e.timestamp, 1'700'000'000'123'456);
    EXPECT_EQ(e.level, 3);
    EXPECT_EQ(e.scope, &calls);
    EXPECT_EQ(e.thread, krel::thread::current_id());
    EXPECT_EQ(str(e.message), "krel::test::fn\n3 of four");
    EXPECT_EQ(str(e.details), "payload");
    // Fields come back in the order of first insertion: "Call Id" was set first and again third,
    // so it stays at the front with the later value.
    names fields;
    for (const auto* node : e.data)
        fields.push_back(str(node->key) + "=" + str(node->value));
    EXPECT_EQ(fields, (names{"Call Id=replaced", "Count=7", "Byte=200"}));
}

TEST_F(incident_test, cancelled_and_unwanted_statements_commit_nothing) {
    // Filters see the level as a number, here 3 for Warning and above.
    auto warnings = make_filter([](const filter_input& in) { return in.level >= 3; });
    auto nothing = make_filter([](const filter_input&) { return false; });
    recorder r(warnings.f);
    recorder none(nothing.f);

    if (auto s = incident::log_error(KREL_LOCATION)) {
        s.message("cancelled");
        // Without this the statement would commit at the end of the `if`, like the others.
        s.cancel();
    }
    {
        auto s = incident::log_info(KREL_LOCATION); // only the filter of `none`... and it says no
        EXPECT_FALSE(s);
        EXPECT_EQ(s.flags(), filter_result::none);
    }
    // Checked before the pump runs, so questions asked during delivery are not in the count: one
    // for the cancelled error and one for the info make the minimum of two.
    EXPECT_GE(*nothing.calls, 2); // the filters were asked all the same
    log_text("kept-info");        // info: below the warnings filter, and `none` wants nothing
    if (auto s = incident::log_error(KREL_LOCATION))
        s.message("kept");
    pump.run_until_idle();
    EXPECT_EQ(r.messages(), (names{"kept"}));
    EXPECT_TRUE(none.got.empty());
}

TEST_F(incident_test, each_consumer_sees_only_what_its_filter_wants) {
    auto errors = make_filter([](const filter_input& in) { return in.level >= 4; });
    // One consumer wanting an entry is enough to start its statement, so "info" is committed
    // because of `all`. The delivery then asks each consumer's filter again, which keeps it from
    // `only_errors`.
    recorder all;
    recorder only_errors(errors.f);
    log_text("info");
    if (auto s = incident::log_error(KREL_LOCATION))
        s.message("error");
    pump.run_until_idle();
    EXPECT_EQ(all.messages(), (names{"info", "error"}));
    EXPECT_EQ(only_errors.messages(), (names{"error"}));
}

TEST_F(incident_test, consumers_sharing_a_filter_put_it_once_in_the_snapshot) {
    const incident::filter shared = everything();
    // On the heap so that it can leave before `b`, which uses the same filter.
    auto a = std::make_unique<recorder>(shared);
    recorder b(shared);
    recorder c;
    auto* d = incident::hidden::dispatcher::current();
    ASSERT_NE(d, nullptr);
    // Three consumers but two filters: the one shared by `a` and `b`, and the one `c` made for
    // itself.
    EXPECT_EQ(d->snapshot_size(), 2);
    a.reset();
    // Still two, because `b` holds on to the shared filter; dropping it along with `a` would cut
    // `b` off from the entry logged next.
    EXPECT_EQ(d->snapshot_size(), 2);
    log_text("still delivered");
    pump.run_until_idle();
    EXPECT_EQ(b.got.size(), 1u);
    EXPECT_EQ(c.got.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The published levels

// A filter that promises `lowest` to the gate, wants `wants` and counts its calls.
counted_filter make_floored_filter(incident::lowest_levels lowest,
                                   std::function<bool(const filter_input&)> wants) {
    counted_filter out;
    auto calls = out.calls;
    // The promise is passed beside the function. The gate uses it to turn statements away before
    // the function runs, so a `wants` that accepts levels below its own promise is not asked about
    // them.
    out.f = incident::filter(krel::make_shared<incident::filter_function>(
        std::move(lowest), [wants, calls](const filter_input& in) {
            ++*calls;
            return wants(in) ? filter_result::deliver : filter_result::none;
        }));
    return out;
}

// Three scopes in a chain and one outside it, so tests can tell a level that applies to a subtree
// from one that applies elsewhere.
constexpr incident::scope gate_root{"GateRoot"};
constexpr incident::scope gate_media{"Media", &gate_root};
constexpr incident::scope gate_rtp{"Rtp", &gate_media};
constexpr incident::scope gate_other{"Other"};

// Debug under "GateRoot/Media" (its children included), Warning elsewhere.
incident::lowest_levels media_debug_else_warning() {
    return incident::lowest_levels(
        krel::callback<std::int32_t(const incident::scope&)>([](const incident::scope& s) {
            // Walks from the scope up to its root and compares addresses, not names. "Rtp" reaches
            // "Media" in one step and gets 1; "GateRoot" has no parent, falls out of the loop and
            // gets 3.
            for (const incident::scope* p = &s; p != nullptr; p = p->parent())
                if (p == &gate_media)
                    return std::int32_t{1};
            return std::int32_t{3};
        }));
}

TEST_F(incident_test, statements_below_the_published_level_never_reach_the_filters) {
    // The filter keeps to its promise, so anything it is asked about it also wants.
    auto media = make_floored_filter(media_debug_else_warning(), [](const filter_input&) { return true; });
    recorder r(media.f);
    // Media and its child open at 1, so request_only (0) is refused and debug (1) passes.
    // Elsewhere the limit is 3: info (2) is refused, warning (3) and bug (5) pass.
    const struct {
        const incident::scope* in;
        incident::level at;
        bool wanted;
    } cases[] = {
        {&gate_rtp, incident::level::request_only, false},
        {&gate_rtp, incident::level::debug, true},
        {&gate_media, incident::level::debug, true},
        {&gate_root, incident::level::debug, false},
        {&gate_root, incident::level::info, false},
        {&gate_root, incident::level::warning, true},
        {&gate_other, incident::level::debug, false},
        {&gate_other, incident::level::bug, true},
        {&incident::general_message, incident::level::info, false},
    };
    // Twice: the first statement in a scope may learn its level under the lock, the second uses it;
    // the filter is asked only about what passes either way.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << str(c.in->name()) << " at "
                                            << static_cast<int>(c.at));
            // The filter also counted the earlier cases, so each case looks at the difference.
            const int calls_before = *media.calls;
            // The temporary statement ends with this line. When wanted, it commits an entry
            // without a message, which is counted after the loops.
            const bool started = static_cast<bool>(c.in->log_at_level(c.at, KREL_LOCATION));
            EXPECT_EQ(started, c.wanted);
            EXPECT_EQ(c.in->may_log(c.at), c.wanted);
            // A refused statement must cost no filter call at all. A wanted one costs exactly one,
            // from starting the statement; may_log reads the published level and does not ask.
            EXPECT_EQ(*media.calls - calls_before, c.wanted ? 1 : 0);
        }
    }
    pump.run_until_idle();
    // Four of the nine cases are wanted, and both rounds commit them.
    EXPECT_EQ(r.got.size(), 2u * 4u);
}

TEST_F(incident_test, published_levels_follow_consumers_and_filters) {
    // Used while nobody listens: closed at every level.
    EXPECT_FALSE(gate_other.log_error(KREL_LOCATION));
    EXPECT_FALSE(gate_other.may_log(incident::level::bug));

    // Promises 4, so the published level shuts out warning (3) until another consumer or filter
    // lowers it.
    auto errors =
        make_floored_filter(incident::level::error, [](const filter_input& in) { return in.level >= 4; });
    auto r = std::make_unique<recorder>(errors.f);
    EXPECT_FALSE(gate_other.may_log(incident::level::warning));
    EXPECT_TRUE(gate_other.may_log(incident::level::error));

    // A second consumer lowers the level while it lives; the lowest promise wins.
    auto info =
        make_floored_filter(incident::level::info, [](const filter_input& in) { return in.level >= 2; });
    // The promises are now 4 and 2, and the gate opens at 2: info passes, debug (1) does not. When
    // this consumer leaves, the level must rise to 4 again.
    auto second = std::make_unique<recorder>(info.f);
    EXPECT_TRUE(gate_other.may_log(incident::level::info));
    EXPECT_FALSE(gate_other.may_log(incident::level::debug));
    second.reset();
    EXPECT_FALSE(gate_other.may_log(incident::level::info));

    // A new filter on the same consumer republishes.
    auto warnings =
        make_floored_filter(incident::level::warning, [](const filter_input& in) { return in.level >= 3; });
    // The consumer stays registered and only its filter changes, from a promise of 4 to one of 3.
    // Without republishing, the warning logged below would be stopped by the old level.
    r->set_filter(warnings.f);
    EXPECT_TRUE(gate_other.may_log(incident::level::warning));
    if (auto s = gate_other.log_warning(KREL_LOCATION))
        s.message("after the change");

    // A filter that promises nothing opens every level.
    recorder open;
    // The default recorder's filter makes no promise, so level 0 passes although the other
    // consumer still promises 3.
    EXPECT_TRUE(gate_other.may_log(incident::level::request_only));
    pump.run_until_idle();
    // may_log only asks and commits nothing, so the single warning is the whole record.
    EXPECT_EQ(r->messages(), (names{"after the change"}));

    // Removing one consumer keeps the levels the others promise.
    r.reset();
    // The open filter is still there; taking away the stricter promise must neither close the gate
    // nor raise it.
    EXPECT_TRUE(gate_other.may_log(incident::level::request_only));
}

TEST_F(incident_test, the_last_consumer_leaving_closes_the_gate) {
    {
        recorder r;
        // Statements make their scopes known to the gate; only known scopes publish a level.
        EXPECT_TRUE(gate_other.log_debug(KREL_LOCATION));
        EXPECT_TRUE(incident::log_debug(KREL_LOCATION));
        EXPECT_TRUE(gate_other.may_log(incident::level::debug));
        EXPECT_TRUE(incident::general_message.may_log(incident::level::debug));
    }
    // Bug is the highest named level, so a refusal here means the scope is shut entirely. Both a
    // scope of its own and general_message must be closed, or later statements would be built for
    // nobody.
    EXPECT_FALSE(gate_other.may_log(incident::level::bug));
    EXPECT_FALSE(incident::general_message.may_log(incident::level::bug));
    EXPECT_FALSE(incident::log_bug(KREL_LOCATION));
}

TEST_F(incident_test, a_throwing_level_function_promises_nothing) {
    // Throws whenever the gate wants a level for a scope. The exception must stay inside the log:
    // neither adding the consumer nor starting a statement may let it through.
    auto throwing = incident::lowest_levels(krel::callback<std::int32_t(const incident::scope&)>(
        [](const incident::scope&) -> std::int32_t { throw std::runtime_error("no answer"); }));
    auto f = make_floored_filter(std::move(throwing), [](const filter_input&) { return true; });
    recorder r(f.f);
    // An unknown level is treated as the lowest one. Guessing higher could lose entries the filter
    // wants, while guessing low merely costs a filter call.
    EXPECT_TRUE(gate_root.may_log(incident::level::request_only));
    EXPECT_TRUE(incident::log_request_only(KREL_LOCATION, {}, gate_root));
}

TEST_F(incident_test, filters_see_the_location_and_the_entry_keeps_it) {
    // Declared before the recorder, because the filter writes to it by reference for as long as
    // the recorder is registered.
    std::vector<krel::location> seen;
    auto f = make_filter([&](const filter_input& in) {
        seen.push_back(in.where);
        return in.where.line % 2 == 0;
    });
    recorder r(f.f);
    const krel::location even{"dir/even.cpp", 10, 0};
    const krel::location odd{"dir/odd.cpp", 11, 0};
    EXPECT_TRUE(incident::log_info(even));
    EXPECT_FALSE(incident::log_info(odd));
    // One question per statement so far; the pump has not run, so the delivery has not asked yet.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_STREQ(seen[0].file, "dir/even.cpp");
    EXPECT_EQ(seen[1].line, 11);
    pump.run_until_idle();
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(str(r.got[0]->origin), "even.cpp:10");
    // The origin is the shortened text, while `where` keeps the path as it was given.
    EXPECT_STREQ(r.got[0]->where.file, "dir/even.cpp");
    // The delivery asks the same filter with the same location.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].line, 10);
}

TEST_F(incident_test, statements_from_many_threads_while_consumers_change) {
    auto warnings =
        make_floored_filter(incident::level::warning, [](const filter_input& in) { return in.level >= 3; });
    recorder r(warnings.f);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            // The debug statement is below the promise of `r` and gets through just while another
            // consumer opens the gate; the error is wanted the whole time. Together they race the
            // gate's fast refusal against its slower path.
            while (!stop.load()) {
                if (auto s = gate_rtp.log_debug(KREL_LOCATION))
                    s.message("debug");
                if (auto s = gate_rtp.log_error(KREL_LOCATION))
                    s.message("error");
                ++rounds;
            }
        });
    // Each call adds a consumer and removes it on return. Debug entries committed in between may
    // be delivered after it has gone, when the filter of `r` has to turn them down.
    const auto change_consumers = [&] {
        recorder passing; // lowers the level to "any" and back
        // A few turns, not "until idle": the workers never pause, so the loop need never go idle.
        for (int turn = 0; turn < 4; ++turn)
            pump.run_once(0);
    };
    // At least 200 consumer changes, and more until a worker has logged, however the threads were
    // scheduled.
    for (int i = 0; i < 200; ++i)
        change_consumers();
    krel_test::wait_until([&] {
        change_consumers();
        return rounds.load() > 0;
    });
    // The workers have to stop before the final run, since the loop might not go idle while they
    // log, and be joined before the locals they refer to go out of scope.
    stop = true;
    for (auto& w : workers)
        w.join();
    pump.run_until_idle();
    // Errors, and the overload rule's Warning when the workers outran the loop; never a debug entry.
    EXPECT_FALSE(r.got.empty());
    for (const auto& e : r.got)
        EXPECT_GE(e->level, 3) << str(e->message);
}

TEST_F(incident_test, logging_inside_a_delivery_is_dropped) {
    recorder r;
    std::vector<bool> nested_was_active;
    // The nested statement has to be empty. If it were committed, its own delivery would log again
    // and the log would feed itself without end.
    r.on_consume = [&](const entry&) {
        auto s = incident::log_error(KREL_LOCATION);
        nested_was_active.push_back(static_cast<bool>(s));
        s.message("nested");
    };
    log_text("outer");
    pump.run_until_idle();
    // A second run, so that a nested entry wrongly left in the queue would be delivered and show
    // up below.
    pump.run_until_idle();
    EXPECT_EQ(r.messages(), (names{"outer"}));
    // One element shows that the action ran once, for "outer", and that the statement it started
    // was empty.
    EXPECT_EQ(nested_was_active, (std::vector<bool>{false}));

    // The depth is per thread: another thread logging meanwhile is not affected.
    r.on_consume = [&](const entry& e) {
        // The worker is joined inside the delivery, so this would hang if delivery held a lock
        // that logging needs. Its entry does not match "trigger", so it starts no further thread.
        if (str(e.message) == "trigger")
            std::thread([] { log_text("from a worker"); }).join();
    };
    log_text("trigger");
    pump.run_until_idle();
    pump.run_until_idle();
    EXPECT_EQ(r.messages(), (names{"outer", "trigger", "from a worker"}));
}

TEST_F(incident_test, a_burst_from_a_worker_makes_one_wake_up_and_arrives_in_order) {
    recorder r;
    std::thread([] { log_text("single"); }).join();
    // Measures what a single entry costs in loop notices, so that the burst is compared with a
    // measured count and not a fixed number.
    const std::size_t notices_for_one = pump.run_until_idle();
    ASSERT_EQ(r.got.size(), 1u);

    std::thread worker([] {
        for (int i = 0; i < 100; ++i)
            log_text(std::to_string(i));
    });
    // Joined before the pump runs, so all hundred commits are waiting when the loop looks for the
    // first time.
    worker.join();
    // The first commit of the batch wakes the loop; the other 99 ride along.
    EXPECT_EQ(pump.run_until_idle(), notices_for_one);
    ASSERT_EQ(r.got.size(), 101u);
    // Index 0 holds "single", hence the shift by one.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(str(r.got[static_cast<std::size_t>(i) + 1]->message), std::to_string(i));
    // The entry records the thread that logged, not the one that delivers.
    EXPECT_NE(r.got[1]->thread, krel::thread::current_id());
}

// Delivery is ordinary work: it takes its turn behind the step already waiting, and between its
// entries it lets the step posted meanwhile go first.
TEST_F(incident_test, delivery_takes_its_turn_with_the_steps_that_logged) {
    recorder r;
    std::vector<std::string> order;
    // Both kinds of event go into one list, which makes their order relative to each other
    // visible.
    r.on_consume = [&](const entry& e) { order.push_back("delivered " + str(e.message)); };
    // A call's steps each post the next one; a worker's entry wakes the delivery meanwhile.
    krel::message::source steps;
    // The posted messages refer to `step` itself and call it later, so it has to live until the
    // pump has run them.
    std::function<void(int)> step = [&](int n) {
        log_text("step " + std::to_string(n));
        order.push_back("step " + std::to_string(n));
        if (n < 3)
            steps.post(krel::make_message([&step, n] { step(n + 1); }));
    };
    steps.post(krel::make_message([&] { step(1); }));
    // Committed before the loop runs a step, so this entry is first in the queue and is delivered
    // ahead of "step 1".
    std::thread([] { log_text("from a worker"); }).join();
    pump.run_until_idle();
    // Step 2 is already waiting when the delivery gets its turn. Step 3, posted by step 2, waits
    // once the worker's entry is written and goes next. It posts nothing more, so the last three
    // entries follow one another.
    EXPECT_EQ(order, (names{"step 1", "step 2", "delivered from a worker", "step 3", "delivered step 1",
                            "delivered step 2", "delivered step 3"}));
}

TEST_F(incident_test, delivery_gives_way_between_entries_to_work_that_arrives_but_a_flush_does_not) {
    recorder r;
    std::vector<std::string> order;
    krel::message::source steps;
    r.on_consume = [&](const entry& e) {
        order.push_back(str(e.message));
        if (str(e.message) == "e1") // a request arriving while the entries are written
            steps.post(krel::make_message([&] { order.push_back("arrival"); }));
    };
    for (int i = 1; i <= 3; ++i)
        log_text("e" + std::to_string(i));
    pump.run_until_idle();
    // "arrival" was posted during e1 and is waiting when e1 is done, so it runs before e2.
    EXPECT_EQ(order, (names{"e1", "arrival", "e2", "e3"}));

    order.clear();
    for (int i = 1; i <= 3; ++i)
        log_text("e" + std::to_string(i));
    r.flush(krel::make_message([&] { order.push_back("completion"); }));
    // Checked without running the pump: the flush delivers inside the call and does not let
    // "arrival" in between.
    EXPECT_EQ(order, (names{"e1", "e2", "e3"}));
    pump.run_until_idle();
    // Both messages run on the loop in the order they were posted: "arrival" during e1, the
    // completion after the entries.
    EXPECT_EQ(order, (names{"e1", "e2", "e3", "arrival", "completion"}));
}

TEST_F(incident_test, delivery_on_a_loop_that_never_runs_dry_stops_giving_way_after_the_wait_limit) {
    recorder r;
    // Another thread's work arrives all the time: after every entry a message waits.
    krel::message::source busy;
    // Each message moves the clock by 0.5 ms and posts its successor, so there is work waiting at
    // all times. The function has to outlive the messages that refer to it.
    std::function<void()> again = [&] {
        clock.advance_us(500);
        busy.post(krel::make_message([&] { again(); }));
    };
    busy.post(krel::make_message([&] { again(); }));
    // Giving way after each of 200 entries would let at least one such message run between them,
    // about 200 times 0.5 ms or 100 ms in total. The limit exists to cut this short.
    for (int i = 0; i < 200; ++i)
        log_text("e" + std::to_string(i));
    const std::int64_t started = krel::time::performance_counter();
    // run_until_idle would not return on this loop, so single turns are used, and their number is
    // capped so that a failure ends the test.
    for (int turn = 0; turn < 2000 && r.got.size() < 200; ++turn)
        pump.run_once(0);
    ASSERT_EQ(r.got.size(), 200u) << "the entries trickled out";
    // Two waits of the limit at most (giving way, then waiting its turn once more) and the batches
    // around them.
    EXPECT_LE(krel::time::counter_elapsed_us(started, krel::time::performance_counter()),
              2 * krel::incident::delivery_give_way_limit_us + 4 * krel::message_loop::batch_time_limit_us);
    // Breaks the chain of messages; without it the run below would not come to an end.
    busy.cancel_all();
    pump.run_until_idle();
}

TEST_F(incident_test, delivery_runs_in_slices_of_fifty_milliseconds) {
    recorder r;
    // Makes a slow consumer: each entry costs 20 ms of the slice.
    r.on_consume = [&](const entry&) { clock.advance_ms(20); };
    for (int i = 1; i <= 5; ++i)
        log_text("e" + std::to_string(i));
    pump.run_until_idle();
    // 20, 40, 60 ms: the slice ends after the third entry and the loop is left alone for 60 ms.
    EXPECT_EQ(r.messages(), (names{"e1", "e2", "e3"}));

    // A commit while a delayed slice is pending does not start a delivery of its own. The entry
    // queues behind e4 and e5 and waits with them.
    log_text("e6"); // committed between the slices
    pump.run_until_idle();
    EXPECT_EQ(r.got.size(), 3u);
    // One millisecond short of the 60 ms pause, to pin down the exact end of it.
    clock.advance_ms(59);
    pump.run_until_idle();
    EXPECT_EQ(r.got.size(), 3u);
    clock.advance_ms(1);
    pump.run_until_idle();
    // The second slice took 60 ms again (e4, e5, e6), so the next one waits as long.
    EXPECT_EQ(r.messages(), (names{"e1", "e2", "e3", "e4", "e5", "e6"}));

    // That slice finds nothing and arms delivery: a new entry then comes without clock movement.
    r.on_consume = nullptr;
    // Lets the pause after the second slice pass, so that e7 is logged with no delayed slice
    // pending.
    clock.advance_ms(60);
    pump.run_until_idle();
    log_text("e7");
    pump.run_until_idle();
    EXPECT_EQ(r.got.size(), 7u);
}

TEST_F(incident_test, flush_cancels_the_delayed_slice_and_delivers_at_once) {
    recorder r;
    r.on_consume = [&](const entry&) { clock.advance_ms(30); };
    for (int i = 1; i <= 6; ++i)
        log_text("e" + std::to_string(i));
    pump.run_until_idle(); // 30, 60: two delivered, a delayed slice of 60 ms pending
    ASSERT_EQ(r.got.size(), 2u);

    // From here on the action also notes the order, so entries and the completion can be compared
    // in one list.
    std::vector<std::string> order;
    r.on_consume = [&](const entry& e) {
        clock.advance_ms(30);
        order.push_back(str(e.message));
    };
    // e3 and e4 take 30 ms each and so end the flush's slice at 60 ms. e5 and e6 stay behind, to
    // be picked up by another delayed slice.
    r.flush(krel::make_message([&] { order.push_back("completion"); }));
    // The flush ran one slice at once (two entries); the completion is posted before the rest.
    EXPECT_EQ(order, (names{"e3", "e4"}));
    pump.run_until_idle();
    // The completion needs no clock movement. A caller of flush can therefore be told it is
    // finished while entries are still waiting; flush_all is the call that empties the queue.
    EXPECT_EQ(order, (names{"e3", "e4", "completion"}));
    clock.advance_ms(60);
    pump.run_until_idle();
    EXPECT_EQ(order, (names{"e3", "e4", "completion", "e5", "e6"}));

    // Nothing slow waiting: everything is delivered before the completion.
    r.on_consume = nullptr;
    order.clear();
    log_text("e7");
    // The slice with e5 and e6 took 60 ms as well, so a pause is running again when e7 is logged.
    // The flush delivers e7 without waiting for its end.
    r.flush(krel::make_message([&] { order.push_back("completion"); }));
    EXPECT_EQ(r.got.size(), 7u);
    pump.run_until_idle();
    EXPECT_EQ(order, (names{"completion"}));
}

// What a caller that goes on to exit needs: the whole backlog out before the completion.
TEST_F(incident_test, flush_all_delivers_past_the_slice_before_the_completion) {
    recorder r;
    std::vector<std::string> order;
    // Five entries take 150 ms, three times the length of a slice, so an ordinary flush would
    // leave some of them behind.
    r.on_consume = [&](const entry& e) {
        clock.advance_ms(30);
        order.push_back(str(e.message));
    };
    for (int i = 1; i <= 5; ++i)
        log_text("e" + std::to_string(i));
    r.flush_all(krel::make_message([&] { order.push_back("completion"); }));
    // The whole backlog is out when the call returns; the completion is not among it, because it
    // is posted to the loop and not called directly.
    EXPECT_EQ(order, (names{"e1", "e2", "e3", "e4", "e5"}));
    pump.run_until_idle();
    EXPECT_EQ(order, (names{"e1", "e2", "e3", "e4", "e5", "completion"}));
    // A later delivery slices again.
    order.clear();
    for (int i = 6; i <= 8; ++i)
        log_text("e" + std::to_string(i));
    pump.run_until_idle();
    // e6 and e7 arrive without the clock moving, so the 150 ms spent in flush_all leave no pause
    // behind. Together they take 60 ms, which ends this slice and delays e8.
    EXPECT_EQ(order, (names{"e6", "e7"}));
    clock.advance_ms(60);
    pump.run_until_idle();
    EXPECT_EQ(order, (names{"e6", "e7", "e8"}));
}

TEST_F(incident_test, removing_the_last_consumer_drops_what_active_statements_commit) {
    auto r = std::make_unique<recorder>();
    // Started while a consumer exists and so active, but it commits after that consumer has gone.
    auto active = incident::log_error(KREL_LOCATION);
    ASSERT_TRUE(active);
    active.message("late");
    log_text("waiting");
    r.reset(); // the pipeline is detached; the active statement keeps it alive
    { auto done = std::move(active); }
    EXPECT_EQ(incident::hidden::current_pipeline(), nullptr);
    // A wake-up caused by "waiting" may still be in the loop; running it after the pipeline was
    // detached must do no harm.
    pump.run_until_idle();

    // A new consumer gets a new pipeline and sees none of the old entries.
    recorder fresh;
    log_text("new");
    pump.run_until_idle();
    EXPECT_EQ(fresh.messages(), (names{"new"}));
}

TEST_F(incident_test, consumers_removed_during_a_delivery_are_not_called_again) {
    auto first = std::make_unique<recorder>(); // registered first: its turn comes last
    auto second = std::make_unique<recorder>();
    int first_calls = 0;
    // Expected to stay unused. The counter is a local variable because `first` and its list are
    // destroyed during the delivery.
    first->on_consume = [&](const entry&) { ++first_calls; };
    // The second removes the first before the first's turn for the same entry.
    second->on_consume = [&](const entry&) { first.reset(); };
    // The action of `second` removes `first` here. For the next entry it resets an empty pointer,
    // which does nothing.
    log_text("one");
    log_text("two");
    pump.run_until_idle();
    EXPECT_EQ(first_calls, 0);
    EXPECT_EQ(second->messages(), (names{"one", "two"}));

    // The last consumer removing itself ends the delivery safely; what waits is dropped.
    second.reset();
    class self_removing final : public incident::consumer {
    public:
        // Keeps a reference to the pointer that owns the object, so consume can destroy its own
        // consumer through it.
        explicit self_removing(std::unique_ptr<self_removing>& owner)
            : consumer(everything()), _owner(owner) {}
        void consume(entry_ptr) override { _owner.reset(); } // touches nothing after this

    private:
        std::unique_ptr<self_removing>& _owner;
    };
    std::unique_ptr<self_removing> only;
    // The constructor just binds a reference to `only`, which is still empty at this point; the
    // assignment then fills it. `only` must be a variable that outlives the object.
    only = std::make_unique<self_removing>(only);
    log_text("three");
    log_text("four");
    pump.run_until_idle();
    // "three" removes the consumer while "four" is still waiting. Delivering "four" as well would
    // call an object that no longer exists.
    EXPECT_EQ(only, nullptr);
    // The dispatcher goes away together with its last consumer.
    EXPECT_EQ(incident::hidden::dispatcher::current(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The overload rule

TEST_F(incident_test, too_many_waiting_entries_are_replaced_by_one_counting_entry) {
    recorder r;
    // Brings the queue to one below the limit of 1000 without running the pump, so that nothing is
    // delivered in between.
    for (int i = 0; i < 999; ++i)
        log_text("filler");
    {
        auto s = incident::log_info(KREL_LOCATION); // 999 waiting: goes ahead
        EXPECT_TRUE(s);
        s.message("the thousandth");
    }
    // As with the earlier origin check, the lambda has to stay on the line directly below, because
    // drops are counted by file and line.
    const int line_a = __LINE__ + 1;
    auto dropped_a = [] { return static_cast<bool>(incident::log_info(KREL_LOCATION)); };
    const int line_b = __LINE__ + 1;
    auto dropped_b = [] { return static_cast<bool>(incident::log_info(KREL_LOCATION)); };
    EXPECT_FALSE(dropped_a()); // 1000 waiting: creates the overflow entry and is counted
    EXPECT_FALSE(dropped_b());
    // The second drop from the same place raises that place's count to 2 and does not add another
    // field.
    EXPECT_FALSE(dropped_a());

    pump.run_until_idle();
    // The thousand accepted entries arrive without the overflow entry. It is held back until a
    // statement goes ahead again, since further drops may still have to be counted in it.
    ASSERT_EQ(r.got.size(), 1000u);
    EXPECT_EQ(str(r.got.back()->message), "the thousandth");

    log_text("after the pause");
    pump.run_until_idle();
    // The 1000 from before, the overflow entry and the new one. The overflow entry comes first, so
    // the gap is reported at the place where it occurred.
    ASSERT_EQ(r.got.size(), 1002u);
    const entry& overflow = *r.got[1000];
    EXPECT_EQ(str(overflow.message), "krel::incident::hidden::log::retain_if_exists\n"
                                     "Skipping incident entries due to excessive reporting activity");
    EXPECT_EQ(overflow.level, 3);
    EXPECT_EQ(overflow.scope, &incident::general_message);
    // rfind with position 0 tests whether the text starts this way; the line inside the
    // implementation is left open so that edits there do not break the test.
    EXPECT_EQ(str(overflow.origin).rfind("krel_incident.cpp:", 0), 0u);
    names fields;
    for (const auto* node : overflow.data)
        fields.push_back(str(node->key) + "=" + str(node->value));
    EXPECT_EQ(fields, (names{"incident_test.cpp:" + std::to_string(line_a) + "=2",
                             "incident_test.cpp:" + std::to_string(line_b) + "=1"}));
    EXPECT_EQ(str(r.got[1001]->message), "after the pause");
}

TEST_F(incident_test, dropping_goes_on_until_fewer_than_five_hundred_wait) {
    recorder r;
    namespace h = incident::hidden;
    // 500 entries waiting and an overflow entry pending, as after a pause whose dropped statements
    // were followed by commits of statements started before it.
    for (int i = 0; i < 500; ++i)
        h::current_pipeline()->enqueue(krel::make_auto<entry>());
    {
        // The pipeline's overflow entry and queue are shared with threads that log, so they are
        // touched under the log's lock. The block releases it before the next statement starts.
        std::lock_guard guard(h::incident_lock());
        // The pending overflow entry marks the pause. Without it, 500 waiting entries would be far
        // below the 1000 at which dropping begins and the next statement would go ahead.
        h::current_pipeline()->overflow = krel::make_auto<entry>();
        h::current_pipeline()->overflow->message = "overflow";
    }
    EXPECT_FALSE(incident::log_info(KREL_LOCATION)); // 500 waiting: counted
    {
        std::lock_guard guard(h::incident_lock());
        // Taking out a single entry crosses the limit: 500 still drops, 499 does not. The gap
        // between 1000 and 500 keeps the log from switching back and forth around one number.
        h::current_pipeline()->back.pop(); // 499 waiting
    }
    {
        auto s = incident::log_info(KREL_LOCATION);
        EXPECT_TRUE(s);
        s.message("goes ahead");
    }
    pump.run_until_idle();
    // 499 entries are left, followed by the overflow entry at index 499 and the new one at index
    // 500.
    ASSERT_EQ(r.got.size(), 501u);
    EXPECT_EQ(str(r.got[499]->message), "overflow");
    // One field, for the one place that was refused while 500 were waiting.
    EXPECT_EQ(r.got[499]->data.size(), 1);
    EXPECT_EQ(str(r.got[500]->message), "goes ahead");
}

TEST(entry_queue, keeps_order_while_growing_around_the_wrap) {
    incident::hidden::entry_queue q;
    int next_in = 0;
    int next_out = 0;
    auto push = [&] {
        auto e = krel::make_auto<entry>();
        // The level serves as a serial number, so a lost, doubled or swapped entry shows up when
        // it is popped.
        e->level = next_in++;
        q.push(std::move(e));
    };
    auto pop = [&] {
        auto e = q.pop();
        // A failed ASSERT leaves just this lambda, not the test, but it does keep the next line
        // from using a null pointer.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->level, next_out++);
    };
    // The number held goes from 4 to 2, 9, 6 and finally 11, so the queue fills, wraps and grows
    // while its oldest entry is not at the start of the storage.
    for (int i = 0; i < 4; ++i)
        push();
    pop();
    pop();
    for (int i = 0; i < 7; ++i) // wraps, then grows with the head above 0
        push();
    for (int i = 0; i < 3; ++i)
        pop();
    for (int i = 0; i < 5; ++i)
        push();
    incident::hidden::entry_queue other;
    // Swapping with an empty queue moves all 11 entries at once and leaves `q` empty but usable;
    // popping it then gives null.
    q.swap(other);
    EXPECT_EQ(q.count(), 0);
    EXPECT_FALSE(q.pop());
    while (other.count() > 0) {
        auto e = other.pop();
        EXPECT_EQ(e->level, next_out++);
    }
    // All 16 entries pushed have come out, in order.
    EXPECT_EQ(next_out, next_in);
}

// ---------------------------------------------------------------------------------------------
// Fields for numbers, system errors and wide texts

TEST_F(incident_test, number_system_error_and_wide_text_fields) {
    recorder r;
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        // The leading minus checks that times before 1970 keep their sign.
        s.add_formatted_field("Last Modified Time", "Unix Micro Timestamp: %{}", -1'234'567LL);
        // The two placeholders take the values in order, and the blanks at the start of the text
        // are kept so that the two lines stay aligned.
        s.add_formatted_field("Desired Last Modified Time",
                              "            FILETIME: %{}\nUnix Micro Timestamp: %{}",
                              133'000'000'000'000'000ULL, 1'700'000'000'000'000LL);
        // The field shows the number in decimal and as eight hexadecimal digits, followed by the
        // system's text for it.
        s.add_system_error_field("System Error", EIO);
        const char16_t path[] = {u'/', u't', u'm', u'p', u'/', 0x00E9, 0xD83D, 0xDE00, 0xD800, u'x', 0};
        s.add_field("Path", krel::array<char16_t>(krel::array_const_ref<char16_t>(path)));
        s.add_field("View", krel::array_const_ref<char16_t>(u"wide"));
        s.add_field("Empty", krel::array<char16_t>());
        s.add_field("Path", krel::array_const_ref<char16_t>(u"again")); // replaced in place
    }
    pump.run_until_idle();
    ASSERT_EQ(r.got.size(), 1u);
    const entry& e = *r.got[0];
    names fields;
    for (const auto* node : e.data)
        fields.push_back(str(node->key) + "=" + str(node->value));
    // Seven calls but six fields, because "Path" was set twice. The empty array still makes a
    // field, with an empty value.
    ASSERT_EQ(fields.size(), 6u);
    EXPECT_EQ(fields[0], "Last Modified Time=Unix Micro Timestamp: -1234567");
    EXPECT_EQ(fields[1], "Desired Last Modified Time=            FILETIME: 133000000000000000\n"
                         "Unix Micro Timestamp: 1700000000000000");
    EXPECT_EQ(fields[2], "System Error=ERRNO(5): 0x00000005; Input/output error");
    EXPECT_EQ(fields[3], "Path=again");
    EXPECT_EQ(fields[4], "View=wide");
    EXPECT_EQ(fields[5], "Empty=");

    // The wide path as UTF-8, the lone high surrogate as U+FFFD.
    if (auto s = incident::log_debug(KREL_LOCATION)) {
        const char16_t path[] = {u'/', 0x00E9, 0xD83D, 0xDE00, 0xD800, u'x', 0};
        s.add_field("Path", krel::array<char16_t>(krel::array_const_ref<char16_t>(path)));
    }
    pump.run_until_idle();
    ASSERT_EQ(r.got.size(), 2u);
    // 0x00E9 becomes C3 A9. The pair D83D DE00 is one character, U+1F600, and becomes F0 9F 98 80.
    // D800 has no partner and becomes EF BF BD. The closing zero of the array must not appear in
    // the value.
    EXPECT_EQ(str(*r.got[1]->find("Path")), "/\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx");
}

// ---------------------------------------------------------------------------------------------
// The runtime's own reports

TEST_F(incident_test, runtime_reports_reach_the_log) {
    recorder r;
    krel::message::source source;
    const krel::location slow_origin{"slow.cpp", 77, 0};
    // Takes 150 ms on the fake clock, long enough for the loop to report it as busy code.
    auto slow = krel::make_message([&] { clock.advance_ms(150); });
    // Set by hand so the check can tell that the report names the place the slow message came
    // from, not the loop that ran it.
    slow->origin = slow_origin;
    source.post(std::move(slow));
    // Run before the other reports are made, so the busy report is entry 0 and the rest follow in
    // the order of the calls below.
    pump.run_until_idle();

    krel::posix::log_system_error(EBADF, "::close(fd)", krel::location{"posix.cpp", 9, 0});
    // The null pointer stands for an exception of unknown type: the report then says so in its
    // message and carries no field.
    krel::hidden::log_ignored_exception(krel::location{"disp.cpp", 1, 0},
                                        "krel::posix::message_dispatcher::dispatch", nullptr);
    const krel::general_exception failure("boom");
    krel::belts::hidden::log_consumer_exception(krel::location{"belt.cpp", 2, 0}, "error in consumer on_next",
                                                &failure);
    const krel::icu::hidden::log_field fields[] = {
        krel::icu::hidden::log_field::of_text("Locale", "de_CH"),
        krel::icu::hidden::log_field::of_status("Status", -128),
    };
    krel::icu::hidden::log_open(krel::location{"krel/src/krel_icu.cpp", 5, 0},
                                "krel::icu::collator::collator",
                                krel::array_const_ref<krel::icu::hidden::log_field>(fields, 2));
    namespace xs = krel::protocol::xml_stream::hidden;
    // Lets a caller skip building the record when nobody listens; here a recorder that wants
    // everything is registered.
    EXPECT_TRUE(xs::log_wanted());
    xs::log_record record;
    record.origin = krel::location{"xml_stream.cpp", 3, 0};
    record.level = xs::level_error;
    record.correlation = "stream-1";
    record.message = "krel::protocol::xml_stream::processor::read\nBad element";
    record.fields.push_back(xs::log_field{"Offset", "12"});
    record.details = "<a>";
    xs::log(record);
    namespace fs = krel::filesystem2::hidden;
    EXPECT_TRUE(fs::log_wanted());
    const fs::log_property properties[] = {{"Path", "/tmp/x"}, {"Handle", "7"}};
    fs::log_incident(fs::log_level::debug, krel::location{"file.cpp", 4, 0}, "CreateFile()",
                     krel::array_const_ref<fs::log_property>(properties, 2));
    pump.run_until_idle();

    ASSERT_EQ(r.got.size(), 7u);
    EXPECT_EQ(r.got[6]->level, 1);
    EXPECT_EQ(str(r.got[6]->message), "CreateFile()");
    EXPECT_EQ(str(*r.got[6]->find("Path")), "/tmp/x");
    EXPECT_EQ(str(*r.got[6]->find("Handle")), "7");
    EXPECT_EQ(r.got[5]->level, 4);
    EXPECT_EQ(str(r.got[5]->correlation), "stream-1");
    EXPECT_EQ(str(*r.got[5]->find("Offset")), "12");
    EXPECT_EQ(str(r.got[5]->details), "<a>");
    const entry& busy = *r.got[0];
    EXPECT_EQ(busy.level, 3);
    EXPECT_EQ(busy.scope, &krel::hidden::busy_code_scope);
    EXPECT_EQ(str(busy.origin), "slow.cpp:77");
    // In microseconds: the 150 ms the message took.
    EXPECT_EQ(str(*busy.find("Duration")), "150000");
    // Just the presence of the two times is checked, since their values depend on the clock's
    // starting point.
    EXPECT_NE(busy.find("Unix Timestamp"), nullptr);
    EXPECT_NE(busy.find("Uptime Timestamp"), nullptr);

    const entry& system = *r.got[1];
    EXPECT_EQ(system.level, 1);
    EXPECT_EQ(str(system.message), "::close(fd)");
    EXPECT_EQ(str(*system.find("System Error")), "ERRNO(9): 0x00000009; Bad file descriptor");

    EXPECT_EQ(r.got[2]->level, 4);
    EXPECT_EQ(str(r.got[2]->message),
              "krel::posix::message_dispatcher::dispatch\nIgnoring unknown unhandled exception.");
    EXPECT_EQ(r.got[2]->data.size(), 0);

    EXPECT_EQ(r.got[3]->level, 4);
    EXPECT_EQ(str(r.got[3]->message), "error in consumer on_next");
    // With a known exception its text becomes a field, unlike in the report above that had none.
    EXPECT_EQ(str(*r.got[3]->find("exception")), "boom");

    EXPECT_EQ(r.got[4]->level, 1);
    EXPECT_EQ(str(r.got[4]->origin), "krel_icu.cpp:5");
    EXPECT_EQ(str(*r.got[4]->find("Locale")), "de_CH");
    EXPECT_EQ(str(*r.got[4]->find("Status")), "-128");
}

// ---------------------------------------------------------------------------------------------
// Text form

// An entry on the test's thread (the main thread) unless `thread` is given.
entry make_entry(std::int32_t level, const incident::scope* scope,
                 std::int64_t timestamp = 1'704'164'645'678'000) {
    // The default timestamp is 2024-01-02T03:04:05.678Z in microseconds, the time the expected
    // texts show. Entries that keep the default thread get no TID line there.
    entry e;
    e.origin = "calls.cpp:120";
    e.timestamp = timestamp;
    e.level = level;
    e.scope = scope;
    e.message = "krel::calls::start";
    return e;
}

TEST(incident_text, blocks_as_a_table) {
    static constexpr incident::scope root{"Rurezizer"};
    static constexpr incident::scope calls{"Calls", &root};
    const incident::text_options all = incident::text_options::all();
    incident::text_options no_time = all;
    no_time.time = false;
    incident::text_options bare = all;
    bare.time = bare.elapsed = false;
    // These options leave out level, scope, time, thread and correlation id. They are tried on
    // `full`, which has all of those, so each omission is visible.
    const incident::text_options header = incident::text_options::header();

    entry full = make_entry(3, &calls);
    full.thread = 4242;
    full.correlation = "7f3a";
    full.data.set("Call Id", "abc");
    // 12,500 microseconds before the default timestamp, which the text shows as "+12.5 ms".
    const entry previous = make_entry(2, nullptr, 1'704'164'645'665'500);

    entry multi = make_entry(2, nullptr);
    // Mixed line ends become plain ones. The blank line in the middle stays, while the closing
    // line break adds no further line.
    multi.message = "a\r\n\r\nb\n";
    multi.data.set("Lines", "one\ntwo\rthree");
    multi.data.set("Key", "");
    multi.details = "INVITE sip:x SIP/2.0\r\nVia: y\r\n";

    // Keys are right-aligned to the longest one. This key has 17 characters and "Correlation Id"
    // 14, so the latter moves in by three; next to the shorter "Call Id" it sets the width itself.
    entry long_key = make_entry(4, nullptr);
    long_key.correlation = "c";
    long_key.data.set("A rather long key", "v");

    entry no_origin = make_entry(5, nullptr);
    no_origin.origin.clear();
    entry odd_level = make_entry(9, &incident::general_message);

    // Debug entries with no scope or in general_message get a short form without level and origin;
    // in another scope they get the full block. With elapsed on but no time and no previous entry,
    // the time line remains as an empty line.
    const struct {
        const char* name;
        entry e;
        const entry* previous;
        incident::text_options options;
        const char* text;
    } cases[] = {
        {"compact debug", make_entry(1, &incident::general_message), nullptr, all,
         "2024-01-02T03:04:05.678Z (1704164645678000)\nkrel::calls::start\n\n"},
        {"debug without scope is compact too", make_entry(1, nullptr), nullptr, bare,
         "krel::calls::start\n\n"},
        {"info of general_message", make_entry(2, &incident::general_message), nullptr, bare,
         "Info\nOrigin: calls.cpp:120\nkrel::calls::start\n\n"},
        {"debug in a scope is not compact", make_entry(1, &calls), nullptr, bare,
         "Debug\nRurezizer/Calls\nOrigin: calls.cpp:120\nkrel::calls::start\n\n"},
        {"everything", full, &previous, all,
         "Warning\nRurezizer/Calls\n2024-01-02T03:04:05.678Z (1704164645678000) (+12.5 ms)\nTID: 4242\n"
         "Origin: calls.cpp:120\nkrel::calls::start\nCorrelation Id: 7f3a\n       Call Id: abc\n\n"},
        {"elapsed without time or previous", make_entry(2, nullptr), nullptr, no_time,
         "Info\n\nOrigin: calls.cpp:120\nkrel::calls::start\n\n"},
        {"multi-line texts", multi, nullptr, bare,
         "Info\nOrigin: calls.cpp:120\na\n\nb\nLines: one\n       two\n       three\n  Key: \n"
         "INVITE sip:x SIP/2.0\nVia: y\n\n"},
        {"long key pushes the correlation", long_key, nullptr, bare,
         "Error\nOrigin: calls.cpp:120\nkrel::calls::start\n   Correlation Id: c\nA rather long key: v\n\n"},
        // The key column still counts the correlation id that these options leave out.
        {"header options", full, &previous, header,
         "Origin: calls.cpp:120\nkrel::calls::start\n       Call Id: abc\n\n"},
        {"no origin", no_origin, nullptr, bare, "Bug\nkrel::calls::start\n\n"},
        {"unknown level", odd_level, nullptr, bare, "???\nOrigin: calls.cpp:120\nkrel::calls::start\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with some text so that a function that overwrites and does not append is caught.
        krel::string out = "before\n";
        incident::append_text(c.e, out, c.previous, c.options);
        EXPECT_EQ(str(out), std::string("before\n") + c.text);
    }
}

TEST(incident_text, lines_of_a_text) {
    // CR, LF and either pair of the two count as one line break, and a closing break adds no empty
    // line, so "a" and "a\n" give the same result. The indent goes before the second and later
    // lines, blank ones included, which lines up values below the first one.
    const struct {
        const char* in;
        std::int32_t indent;
        const char* out;
    } cases[] = {
        {"", 0, "\n"},
        {"a", 0, "a\n"},
        {"a\n", 0, "a\n"},
        {"a\n\n", 0, "a\n\n"},
        {"\n", 0, "\n"},
        {"a\rb\n\rc", 2, "a\n  b\n  c\n"},
        {"a\n\nb", 3, "a\n   \n   b\n"},
        {"x\r\n\r\n", 0, "x\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        krel::string out;
        incident::hidden::append_lines(out, c.in, c.indent);
        EXPECT_EQ(str(out), c.out);
    }
}

} // namespace
