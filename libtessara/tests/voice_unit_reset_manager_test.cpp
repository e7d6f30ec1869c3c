// The voice unit's reset manager on a fake clock: which requests run at once, which wait for a reset
// already scheduled and which reschedule; the back-off's growth and its start over; retries of a
// failing reset and the give-up after the seventh failure; and a reset that throws.

#include "Desktop/VU/ResetManager.h"

#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "log_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using log_test::str;
using Rurezizer::VU::ResetManager;

// Error lines logged while it lives, as "message|Reset attempts".
class ErrorLines final : public krel::incident::consumer {
public:
    ErrorLines()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level < 4)
            return;
        std::string line = str(e->message.view());
        for (const auto& kv : e->data)
            if (str(kv->key.view()) == "Reset attempts")
                line += "|" + str(kv->value.view());
        lines.push_back(line);
    }
    std::vector<std::string> lines;
};

// A manager whose reset answers from a script and records the fake time of every run.
struct Harness {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    std::int64_t elapsedMs = 0;
    std::vector<std::int64_t> runsAt;
    int gaveUp = 0;
    bool succeed = true;
    ResetManager manager{krel::callback<bool()>([this] {
                             runsAt.push_back(elapsedMs);
                             return succeed;
                         }),
                         krel::callback<void()>([this] { ++gaveUp; })};

    void advance(std::int64_t ms) {
        // Step by millisecond so that a timer runs at its own due time, as the real loop does.
        for (std::int64_t i = 0; i < ms; ++i) {
            clock.advance_ms(1);
            ++elapsedMs;
            pump.run_until_idle();
        }
    }
};

// Every kind of request against an idle manager, a manager in back-off, and one with a reset due.
TEST(VoiceUnitResetManager, RunsWaitsOrReschedulesByKindAndBackoff) {
    constexpr std::int32_t none = -1;
    struct Case {
        const char* name;
        std::int64_t
            backoffLeftMs; // after a first prompt reset (250 ms of back-off), this long left; -1: none ran
        std::int32_t scheduleKind;  // a request made next that schedules a reset; none: no such request
        std::int64_t waitMs;        // time between that request and the one under test
        std::int32_t kind;          // the request under test
        std::int64_t expectRunAtMs; // from the request under test; 0 = inside it
    } cases[] = {
        {"prompt right after construction", -1, none, 0, ResetManager::Prompt, 0},
        {"prompt 100 ms into a 250 ms back-off", 150, none, 0, ResetManager::Prompt, 150},
        {"prompt once the back-off is over", 0, none, 0, ResetManager::Prompt, 0},
        {"settle when idle takes the 250 ms floor", 0, none, 0, ResetManager::Settle, 250},
        {"settle in back-off takes what is left, at least 250", 150, none, 0, ResetManager::Settle, 250},
        {"delayed always waits a second", 0, none, 0, ResetManager::Delayed, 1000},
        {"settle leaves a reset due in 600 ms", -1, ResetManager::Delayed, 400, ResetManager::Settle, 600},
        {"settle moves a reset due in 900 ms", -1, ResetManager::Delayed, 100, ResetManager::Settle, 250},
        {"delayed leaves a reset due in 900 ms", -1, ResetManager::Delayed, 100, ResetManager::Delayed, 900},
        {"prompt in back-off leaves a reset due in 200 ms", 150, ResetManager::Settle, 50,
         ResetManager::Prompt, 200},
        {"prompt in back-off moves a reset due in a second", 150, ResetManager::Delayed, 0,
         ResetManager::Prompt, 150},
        {"an unknown kind is a settle request", 0, none, 0, 7, 250},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.backoffLeftMs >= 0) {
            h.manager.reset(ResetManager::Prompt);
            ASSERT_EQ(h.runsAt.size(), 1u);
            h.advance(250 - c.backoffLeftMs);
            h.runsAt.clear();
        }
        if (c.scheduleKind != none) {
            h.manager.reset(c.scheduleKind);
            h.advance(c.waitMs);
            ASSERT_TRUE(h.runsAt.empty());
        }
        const std::int64_t requestedAt = h.elapsedMs;
        h.manager.reset(c.kind);
        h.advance(1500);
        ASSERT_EQ(h.runsAt.size(), 1u) << "one reset serves every request";
        EXPECT_EQ(h.runsAt[0] - requestedAt, c.expectRunAtMs);
    }
}

// Each reset that follows its back-off's end within 250 ms grows the back-off by 250 ms up to
// 1250 ms; one that comes later starts over at 250 ms. Failures count alike.
TEST(VoiceUnitResetManager, BackoffGrowsToItsCapAndStartsOverAfterAQuietSpell) {
    Harness h;
    std::vector<std::int32_t> backoffs;
    for (int i = 0; i < 7; ++i) {
        h.manager.reset(ResetManager::Prompt);
        backoffs.push_back(h.manager.backoffMs());
        EXPECT_EQ(h.manager.msUntilResetAllowed(), static_cast<std::uint32_t>(h.manager.backoffMs()));
        h.advance(h.manager.backoffMs() + 100); // within 250 ms of the back-off's end
    }
    EXPECT_EQ(backoffs, (std::vector<std::int32_t>{250, 500, 750, 1000, 1250, 1250, 1250}));
    EXPECT_EQ(h.runsAt.size(), 7u) << "each prompt request ran at once";

    h.advance(300); // now 400 ms past the end
    h.manager.reset(ResetManager::Prompt);
    EXPECT_EQ(h.manager.backoffMs(), 250);
}

// A failing reset is retried a second later six times; the seventh failure gives up with the
// attempts counted so far, and so does each further failure until a reset succeeds.
TEST(VoiceUnitResetManager, RetriesFailuresThenGivesUpUntilASuccess) {
    ErrorLines errors;
    Harness h;
    h.succeed = false;
    h.manager.reset(ResetManager::Prompt);
    h.advance(10000);
    EXPECT_EQ(h.runsAt, (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000}));
    EXPECT_EQ(h.gaveUp, 1);
    EXPECT_FALSE(h.manager.pending());
    EXPECT_EQ(h.manager.attempts(), 6);
    ASSERT_EQ(errors.lines.size(), 1u);
    EXPECT_EQ(errors.lines[0],
              "VoiceUnit_Desktop::ResetManager::resetInternal - reset failed too many times, giving up|6");

    h.manager.reset(ResetManager::Prompt); // still failing: gives up at once, no retry
    h.advance(3000);
    EXPECT_EQ(h.runsAt.size(), 8u);
    EXPECT_EQ(h.gaveUp, 2);

    h.succeed = true;
    h.manager.reset(ResetManager::Prompt);
    h.advance(3000);
    EXPECT_EQ(h.manager.attempts(), 0);
    h.succeed = false;
    const std::size_t before = h.runsAt.size();
    h.manager.reset(ResetManager::Prompt);
    h.advance(1500);
    EXPECT_EQ(h.runsAt.size(), before + 2) << "counting starts over: the failure is retried";
    EXPECT_EQ(h.gaveUp, 2);
}

// A reset that throws is a failed reset: it is retried, and nothing reaches the requester or the
// message loop. Destroying the manager cancels the retry.
TEST(VoiceUnitResetManager, AResetThatThrowsIsRetriedAndDestructionCancelsTheRetry) {
    ErrorLines errors;
    krel::time::fake_clock clock;
    krel::message_pump pump;
    int runs = 0;
    {
        ResetManager manager(krel::callback<bool()>([&]() -> bool {
                                 ++runs;
                                 krel::raise(krel::general_exception("device vanished"), KREL_LOCATION);
                             }),
                             krel::callback<void()>());
        EXPECT_NO_THROW(manager.reset(ResetManager::Prompt));
        EXPECT_EQ(runs, 1);
        EXPECT_TRUE(manager.pending());
        EXPECT_EQ(manager.attempts(), 1);
        clock.advance_ms(1000);
        pump.run_until_idle();
        EXPECT_EQ(runs, 2);
        EXPECT_TRUE(manager.pending());
    }
    clock.advance_ms(5000);
    pump.run_until_idle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(errors.lines.size(), 2u);
}

} // namespace
