// The call screens' shared base over the running SDK's real call repository: which group it shows,
// when it refreshes, and hold, record and join over the groups' calls; and the shared refresh tick.

#include "call_repository_test_support.h"

#include "Gui/Call/CallProgress/CallProgressBase.h"
#include "Services/Timer/Impl/RefreshTimerServiceImpl.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace call_repository_test;

// Records what the base asks of its screen and of the window.
class RecordingScreen final : public CallProgressBase {
public:
    explicit RecordingScreen(std::vector<std::string>& log) : CallProgressBase(nullptr, environment(log)), _log(log) {
        connect(this, &CallProgressBase::callGroupIdChanged, [this] { _log.push_back("changed " + str(callGroupId())); });
    }

    static Environment environment(std::vector<std::string>& log) {
        Environment e;
        e.setVisibleCallGroupId = [&log](const krel::string& id) { log.push_back("visible " + str(id)); };
        e.showNotificationBar = [&log](const QString& text, std::int32_t kind, std::int32_t ms) {
            log.push_back("bar " + text.toStdString() + " " + std::to_string(kind) + " " + std::to_string(ms));
        };
        return e;
    }

protected:
    void configureForSingleCall(CallEventPointer callEvent) override {
        _log.push_back("single " + str(Rurezizer::EventHistory::getRemoteUser(*callEvent).displayName));
    }
    void configureForConference() override { _log.push_back("conference"); }
    void updateCallStateOrDuration() override { _log.push_back("refresh"); }
    void setMuted(bool) override {}
    void updateAudioDeviceWarning() override { _log.push_back("warning"); }

private:
    std::vector<std::string>& _log;
};

using strings = std::vector<std::string>;

TEST(CallProgressBase, ConfiguringAGroupAnnouncesNewIdsAndShowsItsCallsOrNothing) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        sdk.add("gone", State::Terminated, "Eve");
        strings log;
        RecordingScreen screen(log);
        const struct {
            const char* group;
            strings expected;
        } cases[] = {
            {"solo", {"changed solo", "visible solo", "single Bob", "refresh", "warning"}},
            // The same id again: not announced, but shown afresh.
            {"solo", {"visible solo", "single Bob", "refresh", "warning"}},
            {"conf", {"changed conf", "visible conf", "conference", "refresh", "warning"}},
            // Only ended calls, or a group the SDK does not know: announced, nothing shown.
            {"gone", {"changed gone", "visible gone"}},
            {"nowhere", {"changed nowhere", "visible nowhere"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.group);
            log.clear();
            screen.configureForCallGroup(krel::string(c.group));
            EXPECT_EQ(log, c.expected);
        }
    });
}

TEST(CallProgressBase, RefreshesForItsOwnGroupsCallsAnyRedirectAndDevicesAndTellsMuting) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("other", State::Established, "Carol");
        strings log;
        RecordingScreen screen(log);
        screen.configureForCallGroup(krel::string("solo"));
        log.clear();
        screen.onCallStateChanged(State::Established, sdk.event("Carol"));
        screen.onCallHoldStateChanged({}, sdk.event("Carol"));
        EXPECT_TRUE(log.empty()) << "another group's call";
        screen.onCallStateChanged(State::Established, sdk.event("Bob"));
        screen.onCallHoldStateChanged({}, sdk.event("Bob"));
        screen.onRedirectStateChanged({});
        screen.onAudioDevicesChanged({});
        screen.onMuteChanged(true, Rurezizer::Microphone::Type{});
        screen.onMuteChanged(false, Rurezizer::Microphone::Type{});
        EXPECT_EQ(log, (strings{"refresh", "refresh", "refresh", "warning", "bar mic_muted 1 3000",
                                "bar mic_unmuted 1 3000"}));
    });
}

TEST(CallProgressBase, HoldResumesAHeldCallAndTogglesAConferenceThroughTheActiveGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        TestCall& bob = sdk.add("solo", State::Established, "Bob");
        bob.mFollowsHold = true;
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        sdk.add("gone", State::Terminated, "Eve");
        strings log;
        RecordingScreen screen(log);

        screen.configureForCallGroup(krel::string("solo"));
        EXPECT_FALSE(screen.isCallGroupOnHold());
        EXPECT_FALSE(screen.toggleHold()) << "held, not resumed";
        sdk.settle();
        EXPECT_EQ(bob.mHold.local, Call::HoldState::held);
        EXPECT_TRUE(screen.isCallGroupOnHold());
        EXPECT_TRUE(screen.toggleHold()) << "resumed";
        sdk.settle();
        EXPECT_EQ(bob.mHold.local, Call::HoldState::active);
        const krel::optional<krel::string> active = sdk.conferences().getActiveGroupId();
        EXPECT_TRUE(active && active->view() == krel::string_ref("solo"));

        screen.configureForCallGroup(krel::string("conf"));
        EXPECT_TRUE(screen.isCallGroupOnHold()) << "another group is the active one";
        EXPECT_TRUE(screen.toggleHold());
        const krel::optional<krel::string> nowActive = sdk.conferences().getActiveGroupId();
        EXPECT_TRUE(nowActive && nowActive->view() == krel::string_ref("conf"));
        EXPECT_FALSE(screen.isCallGroupOnHold());
        EXPECT_FALSE(screen.toggleHold());
        EXPECT_FALSE(sdk.conferences().getActiveGroupId().has_value());

        for (const char* group : {"gone", "nowhere"}) {
            screen.configureForCallGroup(krel::string(group));
            EXPECT_FALSE(screen.toggleHold()) << group;
            EXPECT_FALSE(screen.toggleRecording()) << group;
            EXPECT_FALSE(screen.isCallGroupOnHold()) << group;
        }
    });
}

TEST(CallProgressBase, JoiningPrefersAnExistingConferenceElseMakesANewGroup) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, const char*>> calls;  // group, party
        // The target: a group named here, "new" for a new group, "" for none.
        const char* target;
    } cases[] = {
        {"two single calls", {{"a", "Bob"}, {"b", "Carol"}}, "new"},
        {"a conference and a single call", {{"a", "Bob"}, {"conf", "Carol"}, {"conf", "Dave"}}, "conf"},
        // The group of ended calls does not count.
        {"one group", {{"a", "Bob"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withSdk([&](CallUtilsSdk& sdk) {
            for (const auto& [group, party] : c.calls)
                sdk.add(group, State::Established, party);
            sdk.add("z", State::Terminated, "Ended");
            strings log;
            RecordingScreen screen(log);
            const krel::string target = screen.joinAllCalls();
            const std::string expected = c.target;
            if (expected.empty()) {
                EXPECT_TRUE(target.empty());
                return;
            }
            if (expected == "new") {
                EXPECT_NE(str(target).find("confcall"), std::string::npos) << str(target);
                EXPECT_NE(str(target), "a");
            } else {
                EXPECT_EQ(str(target), expected);
            }
            for (const auto& [group, party] : c.calls)
                EXPECT_EQ(str(sdk.conferences().getCallGroupId(sdk.event(party))), str(target)) << party;
            EXPECT_EQ(str(sdk.conferences().getCallGroupId(sdk.event("Ended"))), "z") << "ended calls stay";
        });
    }
}

// The shared tick: once a second while started, to every live subscriber, in order; a released
// subscription is not called again; starting twice does not make each tick run twice.
TEST(RefreshTimerService, TicksEveryLiveSubscriberOncePerTick) {
    int argc = 1;
    char name[] = "softphone";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    Timer::RefreshTimerServiceImpl timer;
    strings heard;
    krel::handle2 first = timer.observeTicks([&] { heard.push_back("first"); });
    krel::handle2 second = timer.observeTicks([&] {
        heard.push_back("second");
        first.reset();
    });
    EXPECT_FALSE(timer.isActive());
    timer.start();
    timer.start();
    EXPECT_TRUE(timer.isActive());
    timer.tick();
    timer.tick();
    EXPECT_EQ(heard, (strings{"first", "second", "second"}));
    heard.clear();
    second.reset();
    timer.tick();
    EXPECT_TRUE(heard.empty());
    timer.stop();
    EXPECT_FALSE(timer.isActive());
}

// Driven by its own clock: a second start leaves one tick per timeout, every second; a stop stops it.
TEST(RefreshTimerService, EachTimeoutOfTheClockTicksOnceHoweverOftenItWasStarted) {
    int argc = 1;
    char name[] = "softphone";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    Timer::RefreshTimerServiceImpl timer;
    int ticks = 0;
    krel::handle2 subscription = timer.observeTicks([&] { ++ticks; });
    const struct {
        int starts;
        int timeouts;
    } cases[] = {{1, 1}, {2, 1}, {3, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        ticks = 0;
        for (int i = 0; i < c.starts; ++i)
            timer.start();
        EXPECT_TRUE(timer.clock().isActive());
        EXPECT_EQ(timer.clock().interval(), 1000);
        EXPECT_FALSE(timer.clock().isSingleShot());
        for (int i = 0; i < c.timeouts; ++i)
            ASSERT_TRUE(QMetaObject::invokeMethod(&timer.clock(), "timeout", Qt::DirectConnection));
        EXPECT_EQ(ticks, c.timeouts);
        timer.stop();
        EXPECT_FALSE(timer.clock().isActive()) << "a stopped clock sends no more timeouts";
    }
}

} // namespace

