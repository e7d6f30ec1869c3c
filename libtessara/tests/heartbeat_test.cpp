#include "shared/Cardio/DataSyncedHeartbeat.h"
#include "shared/Cardio/Heartbeat.h"

#include "krel_message_pump.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "shared/PreferenceKeys/Key.h"

#include "data_sync_test_support.h"
#include "preference_keys_test_support.h"
#include "sdk_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Rurezizer::Cardio::DataSyncedHeartbeat;
using Rurezizer::Cardio::Heartbeat;
using Rurezizer::Cardio::InMemoryLastTriggeredStorage;
using Rurezizer::Cardio::LastTriggeredStorage;
using Rurezizer::Cardio::PrefKeyLastTriggeredStorage;
using Rurezizer::DataSync::DataSyncStateService;
using SyncState = DataSyncStateService::DataSyncState;

constexpr std::int64_t second = 1'000'000;

// A data-sync state the test sets; each change calls the observers of its kind.
class ScriptedSync final : public DataSyncStateService {
public:
    krel::handle2 addObserver(DataSyncStateObserver&& o) override {
        struct Held {
            Rurezizer::WeakCallbackList<void()>::Handle a, b, c;
        };
        auto held = krel::make_shared<Held>(
            Held{resumed.add(std::move(o.onResumed)), paused.add(std::move(o.onPaused)), terminated.add(std::move(o.onTerminated))});
        return krel::handle2(held);
    }
    DataSyncState state() const override { return current; }

    void set(const DataSyncState& s) {
        current = s;
        (s == DataSyncState::Resumed() ? resumed : s == DataSyncState::Paused() ? paused : terminated).invokeAll();
    }
    int observers() const { return resumed.liveCount(); }

    DataSyncState current = DataSyncState::Resumed();
    Rurezizer::WeakCallbackList<void()> resumed, paused, terminated;
};

class HeartbeatFixture : public ::testing::Test {
protected:
    HeartbeatFixture() {
        krel::service_collection bundle;
        bundle.register_service(krel::service_definition::make<ScriptedSync, DataSyncStateService>(
            [this] { return krel::shared_ptr<krel::service_base>(sync); }));
        locator = krel::service_locator::create(std::move(bundle), nullptr);
        locator->acquire_dependencies();
        origin = clock.monotonic_ns();
    }

    // A heartbeat that records the seconds (monotonic, since the fixture began) of every firing.
    krel::shared_ptr<DataSyncedHeartbeat> make(std::int64_t interval,
                                               krel::auto_ptr<LastTriggeredStorage> storage = krel::auto_ptr<LastTriggeredStorage>(
                                                   new InMemoryLastTriggeredStorage())) {
        auto made = DataSyncedHeartbeat::create(interval, krel::callback<void()>([this] { fired.push_back(elapsedMs()); }),
                                                std::move(storage));
        made->acquireDependencies(locator.get());
        return made;
    }

    std::int64_t elapsedMs() { return (clock.monotonic_ns() - origin) / 1'000'000; }

    // Moves both clocks in steps of `stepMs`, running what falls due.
    void run(std::int64_t ms, std::int64_t stepMs = 100) {
        pump.run_until_idle();
        for (std::int64_t done = 0; done < ms; done += stepMs) {
            clock.advance_ms(stepMs);
            pump.run_until_idle();
        }
    }

    krel::time::fake_clock clock; // before the pump: the loop reads it from the start
    krel::message_pump pump;
    krel::shared_ptr<ScriptedSync> sync = krel::make_shared<ScriptedSync>();
    krel::auto_ptr<krel::service_locator> locator;
    std::int64_t origin = 0;
    std::vector<std::int64_t> fired;
};

TEST(HeartbeatCreation, ArgumentsAreCheckedCallbackFirst) {
    auto storage = [] { return krel::auto_ptr<LastTriggeredStorage>(new InMemoryLastTriggeredStorage()); };
    const krel::callback<void()> beat([] {});
    struct Case {
        bool callback;
        std::int64_t interval;
        bool storage;
        const char* message;
    } cases[] = {
        {false, 0, false, "Heartbeat callback must be provided"},
        {true, 0, false, "Interval must be provided"},
        {true, 0, true, "Interval must be provided"},
        {true, 5, false, "LastTriggeredStorage must be provided"},
        {true, -5, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto cb = c.callback ? beat : krel::callback<void()>();
        EXPECT_EQ(sdk_test::raised<krel::general_exception>([&] {
                      (void)DataSyncedHeartbeat::create(c.interval, cb, c.storage ? storage() : krel::auto_ptr<LastTriggeredStorage>());
                  }),
                  c.message);
        EXPECT_EQ(sdk_test::raised<krel::general_exception>([&] {
                      (void)Heartbeat::create(c.interval, cb, c.storage ? storage() : krel::auto_ptr<LastTriggeredStorage>());
                  }),
                  c.message);
    }
}

TEST(HeartbeatDelay, OneIntervalAfterTheLatestFiringNeverMore) {
    const struct {
        std::int64_t interval, last, now, delay;
    } rows[] = {
        {5 * second, 0, 100 * second, 5 * second},          // never fired: a whole interval
        {5 * second, 100 * second, 102 * second, 3 * second}, // restarted 2 s after a firing
        {5 * second, 100 * second, 105 * second, 0},          // due exactly now
        {5 * second, 100 * second, 900 * second, 0},          // long overdue: at once, once
        {5 * second, 100 * second, 100 * second, 5 * second}, // just fired
        {5 * second, 100 * second, 40 * second, 5 * second},  // clock set back: capped at one interval
        {5 * second, INT64_MAX, INT64_MIN, 5 * second},       // corrupt stored time: no overflow
        {5 * second, INT64_MIN + 1, INT64_MAX, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.now);
        EXPECT_EQ(DataSyncedHeartbeat::delayUntilNext(r.interval, r.last, r.now), r.delay);
    }
}

TEST_F(HeartbeatFixture, FiresEveryIntervalAndAStartAgainCountsFromTheLatestFiring) {
    auto beat = make(5 * second);
    auto handle = beat->start();
    ASSERT_TRUE(handle);
    EXPECT_TRUE(beat->start().empty()); // already started: nothing more
    run(12'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5000, 10000}));

    // Stopped 2 s after its firing at 10 s and started again: the next comes at 15 s.
    handle.reset();
    EXPECT_FALSE(beat->isStarted());
    handle = beat->start();
    run(6'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5000, 10000, 15000}));
}

TEST_F(HeartbeatFixture, RunsOnlyWhileSynchronisationIsResumed) {
    sync->current = SyncState::Paused();
    auto beat = make(5 * second);
    auto handle = beat->start();
    run(7'000);
    EXPECT_TRUE(fired.empty());

    sync->set(SyncState::Resumed()); // never fired: a whole interval from now
    run(6'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{12000}));

    run(1'000);
    sync->set(SyncState::Paused()); // the trigger due at 17 s is dropped
    run(10'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{12000}));
    sync->set(SyncState::Resumed()); // long past 17 s: at once, once
    run(6'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{12000, 24000, 29000}));

    sync->set(SyncState::Terminated());
    run(20'000);
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(HeartbeatFixture, AWallClockJumpNeitherStallsNorHurriesTheBeat) {
    auto beat = make(5 * second);
    auto handle = beat->start();
    run(5'000);
    ASSERT_EQ(fired, (std::vector<std::int64_t>{5000}));

    // Set back an hour right after the firing: a start now still waits one interval, not an hour.
    handle.reset();
    clock.set_realtime_us(clock.realtime_us() - 3600 * second);
    handle = beat->start();
    run(6'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5000, 10000}));

    // Set forward an hour: the latest firing looks long past, so one beat at once, then the rhythm.
    handle.reset();
    clock.set_realtime_us(clock.realtime_us() + 3600 * second);
    handle = beat->start();
    run(6'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5000, 10000, 11000, 16000}));
}

TEST_F(HeartbeatFixture, DelaysAreWholeMillisecondsDroppingTheFraction) {
    // Restarted so that 1999 us or 999 us of the interval remain: posted as 1 ms and as 0 ms.
    const struct {
        std::int64_t remainingUs;
        int firesAfterMs;
    } rows[] = {{1'999, 1}, {999, 0}, {2'000, 2}};
    auto beat = make(5 * second);
    auto handle = beat->start();
    run(5'000);
    ASSERT_EQ(fired.size(), 1u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.remainingUs);
        handle.reset();
        const std::size_t before = fired.size();
        clock.advance_us(5 * second - r.remainingUs);
        handle = beat->start();
        int waited = 0;
        for (pump.run_until_idle(); fired.size() == before && waited < 10; pump.run_until_idle()) {
            clock.advance_ms(1);
            ++waited;
        }
        EXPECT_EQ(waited, r.firesAfterMs);
    }
}

TEST_F(HeartbeatFixture, SetIntervalRestartsAStartedBeatAndKeepsItsHandle) {
    auto beat = make(5 * second);
    beat->setInterval(3 * second); // not started: only stored
    EXPECT_FALSE(beat->isStarted());
    EXPECT_EQ(beat->interval(), 3 * second);
    auto handle = beat->start();
    run(4'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{3000}));
    beat->setInterval(10 * second); // from the firing at 3 s: 13 s
    run(10'000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{3000, 13000}));
    EXPECT_EQ(sync->observers(), 1);
    handle.reset();
    EXPECT_FALSE(beat->isStarted());
    EXPECT_EQ(sync->observers(), 0);
}

TEST_F(HeartbeatFixture, AnEarlierStartHandleDoesNotStopALaterStart) {
    auto beat = make(5 * second);
    auto first = beat->start();
    beat->stop();
    auto second = beat->start();
    first.reset();
    EXPECT_TRUE(beat->isStarted());
    run(5'000);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(HeartbeatFixture, TheCallbackMayReleaseTheLastOwner) {
    krel::shared_ptr<DataSyncedHeartbeat> beat;
    krel::handle2 handle;
    int calls = 0;
    beat = DataSyncedHeartbeat::create(second, krel::callback<void()>([&] {
                                           ++calls;
                                           handle.reset();
                                           beat.reset();
                                       }),
                                       krel::auto_ptr<LastTriggeredStorage>(new InMemoryLastTriggeredStorage()));
    beat->acquireDependencies(locator.get());
    handle = beat->start();
    run(3'000);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(beat);
}

TEST_F(HeartbeatFixture, StartingWithoutTheServiceIsAProgrammingError) {
    auto beat = DataSyncedHeartbeat::create(second, krel::callback<void()>([] {}),
                                            krel::auto_ptr<LastTriggeredStorage>(new InMemoryLastTriggeredStorage()));
    EXPECT_EQ(sdk_test::raised<krel::general_exception>([&] { (void)beat->start(); }),
              "Heartbeat started without data sync state service");
    EXPECT_FALSE(beat->isStarted());
}

TEST(PrefKeyLastTriggered, ReadsOnlyWholeDecimalNumbers) {
    const struct {
        const char* text;
        std::int64_t value;
    } rows[] = {{"", 0},
                {"1734567890123456", 1734567890123456},
                {"-42", -42},
                {"+42", 0},
                {" 42", 0},
                {"42 ", 0},
                {"4.2", 0},
                {"0x10", 0},
                {"9223372036854775807", INT64_MAX},
                {"9223372036854775808", 0},
                {"-9223372036854775808", INT64_MIN}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(PrefKeyLastTriggeredStorage::parseTime(krel::array_const_ref<char>(r.text)), r.value);
    }
}

TEST_F(HeartbeatFixture, AKeptFiringCarriesOverToANewHeartbeat) {
    prefs_test::MemoryContainer ring;
    PreferenceKeys::Key<krel::string> key(ring, "lastCallLogPoll", krel::string());
    PreferenceKeys::BasicKey* present = &key;
    auto storage = [&] {
        return krel::auto_ptr<LastTriggeredStorage>(
            new PrefKeyLastTriggeredStorage(PrefKeyLastTriggeredStorage::KeyAccess([&] { return present; })));
    };
    {
        auto beat = make(900 * second, storage());
        auto handle = beat->start();
        run(900'000, 1000);
        ASSERT_EQ(fired, (std::vector<std::int64_t>{900000}));
        EXPECT_EQ(prefs_test::str(key.getStringValue().view()), std::to_string(clock.realtime_us()));
    }
    run(100'000, 1000); // the process was away for 100 s
    auto again = make(900 * second, storage());
    auto handle = again->start();
    run(801'000, 1000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{900000, 1800000}));

    present = nullptr; // no key set: reads 0, writes nothing
    EXPECT_EQ(storage()->lastTriggered(), 0);
}

// The application's lifecycle drives the heartbeat through the real data-sync state service.
class HeartbeatWithLifecycle : public data_sync_test::DataSyncFixture {};

TEST_F(HeartbeatWithLifecycle, PausesInTheBackgroundAndResumesInFront) {
    buildSync();
    std::vector<std::int64_t> fired;
    const std::int64_t origin = clock.monotonic_ns();
    auto beat = DataSyncedHeartbeat::create(5 * second, krel::callback<void()>([&] {
                                                fired.push_back((clock.monotonic_ns() - origin) / 1'000'000);
                                            }),
                                            krel::auto_ptr<LastTriggeredStorage>(new InMemoryLastTriggeredStorage()));
    beat->acquireDependencies(locator.get());
    auto handle = beat->start();
    auto run = [&](int ms) {
        for (int i = 0; i < ms; i += 500) {
            clock.advance_ms(500);
            pump.run_until_idle();
        }
    };
    bringUp();
    run(5000); // Paused until a housekeeping run
    EXPECT_TRUE(fired.empty());
    housekeeping();
    run(11000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{10000, 15000}));

    lifecycle->applicationWillResignActive();
    lifecycle->applicationDidEnterBackground();
    run(20000);
    EXPECT_EQ(fired.size(), 2u);
    lifecycle->applicationWillEnterForeground();
    lifecycle->applicationDidBecomeActive();
    housekeeping(); // at 36 s: the latest firing is long past
    run(6000);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{10000, 15000, 36500, 41500}));
}

} // namespace
