// The location engines: the base's delivery rules on a fake clock, and the Linux engine against a
// stand-in location service (python3-dbus) on a private bus that the test starts and stops by its
// process id.

#include "Posix/Location/LocationEngine_Posix.h"
#include "shared/Location/LocationEngineWithTimer.h"

#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "location_test_support.h"

#include "krel_message_pump.h"
#include "krel_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Location;
using Rurezizer::LocationEngine;
using Rurezizer::LocationEngineWithTimer;
using Rurezizer::posix::LocationEngine_Posix;
using Status = LocationEngine::Status;
using location_test::FakeLocationService;
using location_test::haveBusTools;

// What one subscriber received, in order ("none" for an absent position).
struct Received {
    std::vector<krel::optional<Location>> got;
    LocationEngine::SubscriptionOptions options(std::int32_t interval = 0) {
        LocationEngine::SubscriptionOptions o;
        o.minimumIntervalSeconds = interval;
        o.callback = [this](const krel::optional<Location>& l) { got.push_back(l); };
        return o;
    }
};

// The base with its protected steps opened, as an engine built on it drives them.
class ManualEngine final : public LocationEngineWithTimer {
public:
    using LocationEngineWithTimer::markAllPending;
    using LocationEngineWithTimer::notifyAll;
    using LocationEngineWithTimer::setLocation;
    using LocationEngineWithTimer::setStatus;
    using LocationEngineWithTimer::startTimer;
    using LocationEngineWithTimer::timerRunning;
};

Location at(double latitude, double longitude) {
    Location l;
    l.latitude = latitude;
    l.longitude = longitude;
    return l;
}

// Pending positions reach each subscriber at most once per its interval; a callback that removes
// itself and another one during a round is safe, and the removed one hears nothing more.
TEST(LocationEngineWithTimer, IntervalsPendingFlagsAndCallbacksThatUnsubscribe) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    ManualEngine engine;
    Received fast, slow, quitter, victim;
    int a, b, c, d;
    ASSERT_TRUE(engine.subscribeForLocationChanges(&a, fast.options(0)));
    ASSERT_TRUE(engine.subscribeForLocationChanges(&b, slow.options(5)));
    ASSERT_FALSE(engine.subscribeForLocationChanges(&a, slow.options(0)));
    EXPECT_FALSE(engine.timerRunning()); // not Running yet

    engine.setStatus(Status::Running);
    engine.setLocation(at(1, 2));
    engine.notifyAll();
    engine.startTimer();
    ASSERT_EQ(fast.got.size(), 1u);
    ASSERT_EQ(slow.got.size(), 1u);

    engine.setLocation(at(3, 4));
    engine.markAllPending();
    for (int second = 1; second <= 6; ++second) {
        clock.advance_ms(LocationEngineWithTimer::tickPeriodMs);
        pump.run_until_idle();
    }
    // fast: once at the first tick; slow: once its five seconds had passed; never twice.
    ASSERT_EQ(fast.got.size(), 2u);
    ASSERT_EQ(slow.got.size(), 2u);
    EXPECT_EQ(*fast.got[1], at(3, 4));
    EXPECT_EQ(*slow.got[1], at(3, 4));

    // The quitter removes itself and the victim when it hears; the victim's key sorts after it.
    int keys[2];
    auto options = quitter.options();
    options.callback = [&](const krel::optional<Location>& l) {
        quitter.got.push_back(l);
        engine.unsubscribeFromLocationChanges(&keys[0]);
        engine.unsubscribeFromLocationChanges(&keys[1]);
    };
    ASSERT_TRUE(engine.subscribeForLocationChanges(&keys[0], std::move(options)));
    ASSERT_TRUE(engine.subscribeForLocationChanges(&keys[1], victim.options()));
    engine.notifyAll();
    EXPECT_EQ(quitter.got.size(), 1u);
    EXPECT_EQ(victim.got.size(), 0u);

    engine.unsubscribeFromLocationChanges(&a);
    engine.unsubscribeFromLocationChanges(&b);
    EXPECT_FALSE(engine.timerRunning());
    (void)c;
    (void)d;
}

// ---- the Linux engine over the stand-in service ----
// Each test runs in a child of its own: GIO, once used, keeps its threads in the process, and GLib
// does not work in children forked from it, which the tests after this one start the SDK in.

constexpr int waitMs = 20000;

double filetime(std::uint64_t seconds, std::uint64_t microseconds) {
    return static_cast<double>(krel::time::filetime_epoch_offset + seconds * 10000000ULL + microseconds * 10);
}

// Allowed: nothing until the first report, which reaches everybody at once; a later subscriber gets
// the position before subscribe returns; later reports wait for the tick; reports without readable
// coordinates are dropped and never become 0,0; the last unsubscription stops the client, and the
// next subscription starts it again and hands the kept position to everybody at once.
TEST(LocationEnginePosix, PositionsFromTheServiceReachSubscribersAsTheirIntervalsAllow) {
    if (!haveBusTools())
        GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    sdk_test::inFreshProcess([] {
        FakeLocationService fake;
        krel::time::fake_clock clock;
        krel::message_pump pump;
        LocationEngine_Posix engine(fake.config());
        EXPECT_TRUE(engine.isSupported());
        EXPECT_EQ(engine.status(), Status::Stopped);

        Received first, second;
        int a, b;
        ASSERT_TRUE(engine.subscribeForLocationChanges(&a, first.options(0)));
        EXPECT_EQ(engine.status(), Status::Starting);
        ASSERT_TRUE(pump.run_until([&] { return fake.count("Start") == 1; }, waitMs));
        const std::vector<std::string> calls = fake.calls();
        EXPECT_EQ(calls[0], "GetClient");
        EXPECT_NE(std::find(calls.begin(), calls.end(), "Set DesktopId=org.rurezizer.softphone"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "Set RequestedAccuracyLevel=8"), calls.end());
        pump.run_until_idle();
        EXPECT_TRUE(first.got.empty());
        EXPECT_EQ(engine.status(), Status::Starting);

        // Unreadable coordinates first: dropped, so the first delivery is the good report that follows.
        fake.report(0, 0, 5, 1700000000, 0, "Latitude");
        fake.report(0, 0, 5, 1700000000, 0, "Longitude=s");
        fake.report(95, 10, 5, 1700000000);
        fake.report(52.52, 13.405, 12.5, 1700000001, 250000);
        ASSERT_TRUE(pump.run_until([&] { return !first.got.empty(); }, waitMs));
        ASSERT_TRUE(first.got[0]);
        EXPECT_EQ(first.got[0]->latitude, 52.52);
        EXPECT_EQ(first.got[0]->longitude, 13.405);
        EXPECT_EQ(first.got[0]->accuracy, 12.5);
        EXPECT_EQ(first.got[0]->timestamp, filetime(1700000001, 250000));
        EXPECT_EQ(engine.status(), Status::Running);

        ASSERT_TRUE(engine.subscribeForLocationChanges(&b, second.options(3)));
        ASSERT_EQ(second.got.size(), 1u);
        EXPECT_EQ(second.got[0]->latitude, 52.52);

        // A report without accuracy and time is still a position, with those fields 0; it waits for
        // the tick.
        fake.report(48.1, 11.5, 0, 0, 0, "Accuracy,Timestamp");
        ASSERT_TRUE(pump.run_until([&] { return engine.location() && engine.location()->latitude == 48.1; }, waitMs));
        EXPECT_EQ(engine.location()->accuracy, 0);
        EXPECT_EQ(engine.location()->timestamp, 0);
        EXPECT_EQ(first.got.size(), 1u);
        clock.advance_ms(LocationEngineWithTimer::tickPeriodMs);
        pump.run_until_idle();
        ASSERT_EQ(first.got.size(), 2u);
        EXPECT_EQ(first.got[1]->latitude, 48.1);
        EXPECT_EQ(second.got.size(), 1u);
        for (int i = 0; i < 3; ++i) {
            clock.advance_ms(LocationEngineWithTimer::tickPeriodMs);
            pump.run_until_idle();
        }
        ASSERT_EQ(second.got.size(), 2u);
        EXPECT_EQ(first.got.size(), 2u);
        for (const Received* r : {&first, &second})
            for (const auto& l : r->got)
                EXPECT_FALSE(l->latitude == 0 && l->longitude == 0);

        engine.unsubscribeFromLocationChanges(&a);
        EXPECT_EQ(engine.status(), Status::Running);
        engine.unsubscribeFromLocationChanges(&b);
        EXPECT_EQ(engine.status(), Status::Stopped);
        ASSERT_TRUE(pump.run_until([&] { return fake.count("Stop") == 1; }, waitMs));
        EXPECT_TRUE(engine.location()); // kept
        engine.unsubscribeFromLocationChanges(&a); // stopped: nothing

        Received again;
        ASSERT_TRUE(engine.subscribeForLocationChanges(&a, again.options()));
        ASSERT_TRUE(pump.run_until([&] { return !again.got.empty(); }, waitMs));
        EXPECT_EQ(again.got[0]->latitude, 48.1);
        EXPECT_EQ(engine.status(), Status::Running);
        EXPECT_EQ(fake.count("Start"), 2);
        EXPECT_EQ(fake.count("GetClient"), 1);
    });
}

// A refused start: every subscriber hears "no position" once, the status is Denied, and a new
// subscription asks again (and is let in once the refusal is lifted).
TEST(LocationEnginePosix, ARefusalTellsEverySubscriberAndALaterSubscriptionAsksAgain) {
    if (!haveBusTools())
        GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    sdk_test::inFreshProcess([] {
        FakeLocationService fake;
        krel::message_pump pump;
        fake.deny(true);
        LocationEngine_Posix engine(fake.config());
        Received first, second, third;
        int a, b, c;
        ASSERT_TRUE(engine.subscribeForLocationChanges(&a, first.options()));
        ASSERT_TRUE(pump.run_until([&] { return engine.status() == Status::Denied; }, waitMs));
        ASSERT_EQ(first.got.size(), 1u);
        EXPECT_FALSE(first.got[0]);
        EXPECT_FALSE(engine.location());

        EXPECT_TRUE(engine.subscribeForLocationChanges(&b, second.options()));
        EXPECT_EQ(engine.status(), Status::Starting);
        ASSERT_TRUE(pump.run_until([&] { return engine.status() == Status::Denied; }, waitMs));
        EXPECT_EQ(first.got.size(), 2u);
        ASSERT_EQ(second.got.size(), 1u);
        EXPECT_FALSE(second.got[0]);
        EXPECT_EQ(fake.count("Start"), 2);

        fake.deny(false);
        ASSERT_TRUE(engine.subscribeForLocationChanges(&c, third.options()));
        ASSERT_TRUE(pump.run_until([&] { return fake.count("Start") == 3; }, waitMs));
        fake.report(47.37, 8.54, 30, 1700000100);
        ASSERT_TRUE(pump.run_until([&] { return !third.got.empty(); }, waitMs));
        EXPECT_EQ(third.got[0]->latitude, 47.37);
        EXPECT_EQ(first.got.size(), 3u);
        EXPECT_EQ(engine.status(), Status::Running);
    });
}

// Without a bus the engine cannot be made; an engine destroyed with answers still on their way
// drops them.
TEST(LocationEnginePosix, NoBusNoEngineAndLateAnswersFindNoEngine) {
    sdk_test::inFreshProcess([] {
        krel::message_pump pump;
        LocationEngine_Posix::Config nowhere;
        nowhere.busAddress = "unix:path=/nonexistent/location-test-bus";
        EXPECT_NE(sdk_test::raised([&] { LocationEngine_Posix engine(nowhere); }).find(
                      "No connection to the location service's bus"),
                  std::string::npos);

        if (!haveBusTools())
            GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
        FakeLocationService fake;
        Received got;
        int a;
        {
            LocationEngine_Posix engine(fake.config());
            ASSERT_TRUE(engine.subscribeForLocationChanges(&a, got.options()));
            ASSERT_TRUE(pump.run_until([&] { return fake.count("Start") == 1; }, waitMs));
            fake.report(1, 2, 3, 1700000000);
        }
        pump.run_for(200);
        pump.run_until_idle();
        EXPECT_TRUE(got.got.empty());
    });
}

} // namespace
