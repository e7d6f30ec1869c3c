/*
 * Drives the data-sync state service through start-up, housekeeping runs, lifecycle events and
 * termination, and compares its state, observer callbacks and log entries. A trigger, such as an
 * initialized context or an application that became active, merely arms a one-shot check; the next
 * housekeeping run performs it and may turn Paused into Resumed. Pausing happens within the
 * lifecycle event itself, and Terminated is final. Events and log entries are collected as ordered
 * texts, so a repeated or misplaced one shows. buildSync() has to come first in a test, as it
 * creates the service.
 */
#include "shared/DataSync/Impl/DataSyncStateServiceImpl.h"

#include "data_sync_test_support.h"
#include "preference_keys_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace data_sync_test {
namespace {

using strings = std::vector<std::string>;
using Observer = Rurezizer::DataSync::DataSyncStateService::DataSyncStateObserver;

// The callbacks hold out by reference, so the vector must outlive the observer; tests declare it
// before the handle. The prefix is copied and tells several observers apart in one vector.
Observer recording(strings& out, const std::string& prefix) {
    auto note = [&out, prefix](const char* what) {
        return krel::callback<void()>([&out, prefix, what] { out.push_back(sdk_test::joined(prefix, what)); });
    };
    return Observer{note("resumed"), note("paused"), note("terminated")};
}

// Turns each log entry of a change into "old>new", for example "Paused>Resumed".
std::vector<std::string> stateChanges(prefs_test::KeptEntries& log) {
    std::vector<std::string> out;
    for (const auto& e : log.withMessage("Data sync state changed"))
        out.push_back(sdk_test::joined(prefs_test::KeptEntries::field(*e, "old state") + ">",
                                       prefs_test::KeptEntries::field(*e, "new state")));
    return out;
}

class DataSyncState : public DataSyncFixture {};

TEST_F(DataSyncState, ResumesAtTheHousekeepingRunAfterTheContextIsReadyNotBefore) {
    buildSync();
    strings events;
    // The handle is kept in a variable because releasing it ends the callbacks.
    auto observer = sync->addObserver(recording(events, ""));
    EXPECT_EQ(sync->state(), SyncState::Paused());
    EXPECT_TRUE(events.empty()); // nothing at registration

    housekeeping(); // no trigger yet: no check
    bringUp();
    EXPECT_EQ(sync->state(), SyncState::Paused());
    EXPECT_TRUE(events.empty());
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Resumed());
    EXPECT_EQ(events, (strings{"resumed"}));
    housekeeping();
    EXPECT_EQ(events, (strings{"resumed"}));
}

TEST_F(DataSyncState, EachCheckStopsAtTheFirstConditionNotMet) {
    // A check that finds the application inactive or the keys unloaded leaves the state alone, and
    // being one-shot, runs no more until something asks again.
    struct Case {
        const char* name;
        bool loaded;
        State platform;
    } cases[] = {
        {"keys not loaded", false, State::Active()},
        {"application inactive", true, State::Inactive()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous round's services. This also resets the key set, so a new one must be
        // made before buildSync() hands it out.
        TearDown();
        keySetService = krel::make_shared<MemoryKeySetService>();
        buildSync();
        keySetService->store.loaded = c.loaded;
        lifecycle->platformState = c.platform;
        bringUp();
        housekeeping();
        EXPECT_EQ(sync->state(), SyncState::Paused());
        // Loading the keys is no trigger. The first case therefore stays Paused in the next run,
        // while the second resumes because becoming active arms a new check.
        keySetService->store.loaded = true;
        if (c.platform != State::Active())
            lifecycle->applicationDidBecomeActive(); // a trigger of its own
        housekeeping();
        EXPECT_EQ(sync->state(), c.platform != State::Active() ? SyncState::Resumed() : SyncState::Paused());
    }
}

TEST_F(DataSyncState, AnAgreementRequiredWaitsForEulaAgreed) {
    buildSync();
    // A non-empty address is what makes the agreement required.
    keys().eulaUrl.overrideDefault("https://example.invalid/eula");
    bringUp();
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Paused());
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Paused());

    // The change of this key is itself a trigger: no other event precedes the run that resumes.
    keys().eulaAgreed.setStringValue("on");
    EXPECT_EQ(sync->state(), SyncState::Paused()); // not at once
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Resumed());
}

TEST_F(DataSyncState, LifecycleEventsPauseOnlyWhatRunsAndLogEachChange) {
    buildSync();
    prefs_test::KeptEntries log;
    strings events;
    auto observer = sync->addObserver(recording(events, ""));
    bringUp();

    lifecycle->applicationDidEnterBackground(); // while Paused: nothing, not even a log line
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(stateChanges(log).empty());

    lifecycle->applicationWillEnterForeground();
    lifecycle->applicationDidBecomeActive();
    housekeeping();
    ASSERT_EQ(sync->state(), SyncState::Resumed());
    lifecycle->applicationWillResignActive();
    EXPECT_EQ(sync->state(), SyncState::Paused());
    // A second pause must add neither a callback nor a log entry; the next two checks would show
    // it.
    lifecycle->applicationDidEnterBackground(); // already Paused
    EXPECT_EQ(events, (strings{"resumed", "paused"}));
    EXPECT_EQ(stateChanges(log), (strings{"Paused>Resumed", "Resumed>Paused"}));

    // Back in front: the check waits for the next housekeeping run again.
    lifecycle->applicationWillEnterForeground();
    lifecycle->applicationDidBecomeActive();
    EXPECT_EQ(sync->state(), SyncState::Paused());
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Resumed());
}

TEST_F(DataSyncState, TerminationIsFinalAndAnnouncedEachTime) {
    buildSync();
    prefs_test::KeptEntries log;
    strings events;
    auto observer = sync->addObserver(recording(events, ""));
    bringUp();
    housekeeping();

    ASSERT_TRUE(lifecycle->enqueueTerminate(1000));
    lifecycle->respawn();
    // Terminating again is reported again, unlike pausing while Paused.
    ASSERT_TRUE(lifecycle->enqueueTerminate(1000));
    lifecycle->respawn();
    EXPECT_EQ(events, (strings{"resumed", "terminated", "terminated"}));
    EXPECT_EQ(stateChanges(log), (strings{"Paused>Resumed", "Resumed>Terminated", "Terminated>Terminated"}));

    // Each of these calls could pause or arm a check in a live service; after termination none may
    // move the state.
    lifecycle->applicationWillResignActive();
    lifecycle->applicationDidBecomeActive();
    keys().eulaAgreed.setStringValue("1");
    callbacks->onSoftphoneContextInitialized();
    housekeeping();
    EXPECT_EQ(sync->state(), SyncState::Terminated());
    EXPECT_EQ(events, (strings{"resumed", "terminated", "terminated"}));
}

TEST_F(DataSyncState, ReleasingTheObserverHandleEndsAllItsCallbacks) {
    buildSync();
    strings events;
    auto first = sync->addObserver(recording(events, "a:"));
    // Only onPaused is set. The resume passes this observer too, and its empty callbacks must be
    // skipped.
    Observer partial;
    partial.onPaused = krel::callback<void()>([&] { events.push_back("b:paused"); });
    auto second = sync->addObserver(std::move(partial));
    bringUp();
    housekeeping();
    // Released between resume and pause, so "a:paused" must be missing while the other observer
    // still hears of it.
    first.reset();
    lifecycle->applicationDidEnterBackground();
    EXPECT_EQ(events, (strings{"a:resumed", "b:paused"}));
}

TEST(DataSyncStateNames, ValuesHaveTheirTextsAndOthersNone) {
    const struct {
        SyncState state;
        const char* text;
    } rows[] = {{SyncState::Resumed(), "Resumed"}, {SyncState::Paused(), "Paused"}, {SyncState::Terminated(), "Terminated"}};
    for (const auto& row : rows)
        EXPECT_EQ(sdk_test::text(row.state.to_string()), row.text);
    // A value outside the three named ones raises instead of returning a placeholder text.
    EXPECT_EQ(sdk_test::raised([] { (void)SyncState(3).to_string(); }), "Could not find string value for EnumName");
}

} // namespace
} // namespace data_sync_test
