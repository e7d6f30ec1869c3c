#include "shared/Lifecycle/Impl/ApplicationLifecycleImpl.h"

#include "lifecycle_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lifecycle_test {
namespace {

using strings = std::vector<std::string>;

// Records each event as "<prefix><name>".
Application::Lifecycle::Callbacks recording(strings& out, const std::string& prefix) {
    auto note = [&out, prefix](const char* name) {
        return krel::callback<void()>([&out, prefix, name] { out.push_back(sdk_test::joined(prefix, name)); });
    };
    return Application::Lifecycle::Callbacks{note("foreground"), note("background"), note("active"),
                                             note("resign"),     note("terminate"),  note("respawn"),
                                             note("terminated")};
}

TEST_F(LifecycleFixture, ObservationStartsWithTheFirstContextCallbackOnly) {
    build();
    lifecycle->platformState = State::Inactive();
    EXPECT_EQ(lifecycle->state(), State::NotRunning());
    callbacks->onInitialContextCreated();
    EXPECT_EQ(lifecycle->state(), State::Inactive());
    callbacks->onSoftphoneContextCreated();
    EXPECT_EQ(lifecycle->observeCalls, 1);
    EXPECT_EQ(lifecycle->observerState(), Application::LifecycleImpl::LifecycleObserverState::Registered());
}

TEST_F(LifecycleFixture, PlatformReportsMoveTheStateAndFireOnlyOnChange) {
    build();
    callbacks->onInitialContextCreated(); // Active
    strings events;
    std::vector<State> observed;
    auto handle = lifecycle->addLifecycleCallbacks(recording(events, ""));
    auto observer = lifecycle->addStateObserver(
        Application::Lifecycle::StateObserver([&](const State& s) { observed.push_back(s); }));

    struct Step {
        void (TestLifecycle::*report)();
        State state;
        strings fired;
    };
    const Step steps[] = {
        {&TestLifecycle::applicationDidBecomeActive, State::Active(), {}},
        {&TestLifecycle::applicationWillResignActive, State::Inactive(), {"resign"}},
        {&TestLifecycle::applicationWillEnterForeground, State::Inactive(), {}},
        {&TestLifecycle::applicationDidEnterBackground, State::Background(), {"background"}},
        {&TestLifecycle::applicationWillEnterForeground, State::Inactive(), {"foreground"}},
        {&TestLifecycle::applicationDidBecomeActive, State::Active(), {"active"}},
    };
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(i++);
        events.clear();
        ((*lifecycle).*step.report)();
        EXPECT_EQ(lifecycle->state(), step.state);
        EXPECT_EQ(events, step.fired);
    }
    EXPECT_EQ(observed, (std::vector<State>{State::Inactive(), State::Background(), State::Inactive(), State::Active()}));
}

TEST_F(LifecycleFixture, DeferredCallbacksRunFromTheLoopExceptForTermination) {
    build();
    callbacks->onInitialContextCreated(); // Active
    strings events;
    auto immediate = lifecycle->addLifecycleCallbacks(recording(events, "now:"));
    auto deferred = lifecycle->addDeferredLifecycleCallbacks(recording(events, "later:"));

    lifecycle->applicationWillResignActive();
    EXPECT_EQ(events, (strings{"now:resign"}));
    pump.run_until_idle();
    EXPECT_EQ(events, (strings{"now:resign", "later:resign"}));

    events.clear();
    ASSERT_TRUE(lifecycle->enqueueTerminate(1000));
    EXPECT_EQ(events, (strings{"now:terminate", "later:terminate"}));

    // A deferred delivery still queued when its registration ends is skipped.
    events.clear();
    clock.advance_ms(1001);
    ASSERT_TRUE(lifecycle->applicationDidTerminate());
    ASSERT_EQ(events, (strings{"now:terminated", "later:terminated"}));
    lifecycle->respawn();
    deferred.reset();
    pump.run_until_idle();
    EXPECT_EQ(events, (strings{"now:terminated", "later:terminated", "now:respawn"}));
}

TEST_F(LifecycleFixture, TerminationWaitsForTerminatorsUntilTheDeadline) {
    build();
    callbacks->onInitialContextCreated(); // Active
    strings events;
    auto handle = lifecycle->addLifecycleCallbacks(recording(events, ""));
    bool slowDone = false;
    int fastAsked = 0, slowAsked = 0;
    auto fast = lifecycle->addTerminator(Application::Lifecycle::Terminator([&] { return ++fastAsked > 0; }));
    auto slow = lifecycle->addTerminator(Application::Lifecycle::Terminator([&] {
        ++slowAsked;
        return slowDone;
    }));

    EXPECT_FALSE(lifecycle->applicationDidTerminate()); // nothing enqueued
    EXPECT_EQ(fastAsked, 0);
    ASSERT_TRUE(lifecycle->enqueueTerminate(3000));
    EXPECT_EQ(lifecycle->state(), State::Terminating());
    EXPECT_FALSE(lifecycle->enqueueTerminate(10)); // refused, deadline kept

    // The platform's reports now only change where a respawn returns to.
    lifecycle->applicationDidEnterBackground();
    EXPECT_EQ(lifecycle->state(), State::Terminating());

    // A jump of the wall clock is no passing of time for the deadline.
    clock.set_realtime_us(clock.realtime_us() + 3'600'000'000LL);
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
    clock.advance_ms(3000); // deadline == now: not passed yet
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
    EXPECT_EQ(fastAsked, 2); // every terminator is asked on each poll
    EXPECT_EQ(slowAsked, 2);

    clock.advance_ns(1);
    EXPECT_TRUE(lifecycle->applicationDidTerminate());
    EXPECT_EQ(lifecycle->state(), State::Terminated());
    EXPECT_TRUE(lifecycle->applicationDidTerminate());
    EXPECT_EQ(events, (strings{"terminate", "terminated"}));

    lifecycle->respawn();
    EXPECT_EQ(lifecycle->state(), State::Background());
    EXPECT_EQ(events.back(), "respawn");
}

TEST_F(LifecycleFixture, FinishedOrReleasedTerminatorsEndTheTerminationEarly) {
    build();
    callbacks->onInitialContextCreated();
    bool done = false;
    auto finishing = lifecycle->addTerminator(Application::Lifecycle::Terminator([&] { return done; }));
    auto neverDone = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    ASSERT_TRUE(lifecycle->enqueueTerminate(60'000));
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
    neverDone.reset(); // counts as finished from now on
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
    done = true;
    EXPECT_TRUE(lifecycle->applicationDidTerminate());
}

TEST_F(LifecycleFixture, ZeroTimeoutEndsAtTheFirstLaterPoll) {
    build();
    callbacks->onInitialContextCreated();
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    ASSERT_TRUE(lifecycle->enqueueTerminate(0));
    EXPECT_FALSE(lifecycle->applicationDidTerminate()); // the very moment of the request
    clock.advance_ns(1);
    EXPECT_TRUE(lifecycle->applicationDidTerminate());
}

TEST_F(LifecycleFixture, RespawnUndoesOnlyATermination) {
    build();
    callbacks->onInitialContextCreated();
    strings events;
    auto handle = lifecycle->addLifecycleCallbacks(recording(events, ""));
    lifecycle->respawn();
    EXPECT_EQ(lifecycle->state(), State::Active());
    EXPECT_TRUE(events.empty());

    // A termination in progress is undone as well (an interrupted death loop), so that the process
    // is not left Terminating for good: a new termination is accepted again afterwards.
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    ASSERT_TRUE(lifecycle->enqueueTerminate(100));
    lifecycle->applicationWillResignActive();
    lifecycle->respawn();
    EXPECT_EQ(lifecycle->state(), State::Inactive());
    EXPECT_EQ(events, (strings{"terminate", "respawn"}));
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
    EXPECT_TRUE(lifecycle->enqueueTerminate(100));
}

TEST_F(LifecycleFixture, NewContextReturnsFromTerminationWithoutRespawnEvent) {
    build();
    callbacks->onInitialContextCreated();
    strings events;
    auto handle = lifecycle->addLifecycleCallbacks(recording(events, ""));
    ASSERT_TRUE(lifecycle->enqueueTerminate(0));
    clock.advance_ms(1);
    ASSERT_TRUE(lifecycle->applicationDidTerminate());
    callbacks->onSoftphoneContextCreated();
    EXPECT_EQ(lifecycle->state(), State::Active());
    EXPECT_EQ(events, (strings{"terminate", "terminated"}));
    // The termination is gone: polling answers false again.
    EXPECT_FALSE(lifecycle->applicationDidTerminate());
}

TEST_F(LifecycleFixture, ARecordRegistersOnlyItsPresentCallbacksUnderOneHandle) {
    build();
    callbacks->onInitialContextCreated();
    int terminating = 0;
    Application::Lifecycle::Callbacks only;
    only.willTerminate = krel::callback<void()>([&] { ++terminating; });
    auto handle = lifecycle->addLifecycleCallbacks(std::move(only));
    lifecycle->applicationWillResignActive();
    ASSERT_TRUE(lifecycle->enqueueTerminate(0));
    EXPECT_EQ(terminating, 1);

    clock.advance_ms(1);
    ASSERT_TRUE(lifecycle->applicationDidTerminate());
    lifecycle->respawn();
    handle.reset();
    ASSERT_TRUE(lifecycle->enqueueTerminate(0));
    EXPECT_EQ(terminating, 1);
}

TEST(LifecycleNames, StatesAndEventsCarryTheirTexts) {
    using Impl = Application::LifecycleImpl;
    EXPECT_EQ(sdk_test::text(Application::Lifecycle::State::Terminated().to_string()), "Terminated");
    EXPECT_EQ(sdk_test::text(Impl::CallbackType::ApplicationDidRespawn().to_string()), "ApplicationDidRespawn");
    EXPECT_EQ(sdk_test::text(Impl::LifecycleUpdateType::WillResignActive().to_string()), "WillResignActive");
    try {
        (void)Application::Lifecycle::State(9).to_string();
        ADD_FAILURE() << "a value without a text was named";
    } catch (const krel::string_enum::invalid_string_enum_value_exception& e) {
        EXPECT_EQ(sdk_test::messageOf(e), "Could not find string value for EnumName");
    }
}

} // namespace
} // namespace lifecycle_test
