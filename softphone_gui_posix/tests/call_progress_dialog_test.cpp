// The separate call window over the running SDK's real call repository: what it shows of its group,
// its mute, hold and end buttons for a single call and a conference, when it closes, the audio-route
// menu, and the main window's list of call windows.

#include "call_repository_test_support.h"

#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Gui/Call/CallProgress/CallProgressDialog.h"
#include "Gui/Call/CallProgress/CallProgressScreen.h"
#include "Gui/MainApplicationScreen.h"
#include "shared/Interface/Audio.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/RTP/MicrophoneType.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace call_repository_test;

constexpr auto physical = Rurezizer::Microphone::Physical;

Rurezizer::AudioDevice device(const char* uid, std::int32_t capability) {
    Rurezizer::AudioDevice d;
    d.Uid = krel::string(uid);
    d.DisplayName = krel::string(uid);
    d.Capability = capability;
    return d;
}

// The SDK's actions, but the devices are the test's: a machine running the tests may have none.
struct Devices {
    Rurezizer::AudioDeviceSnapshot snapshot;
    strings chosen;

    CallProgressDialog::Actions actions() {
        CallProgressDialog::Actions a = CallProgressDialog::sdkActions();
        a.audioDevices = [this] { return snapshot; };
        a.currentAudioDeviceUid = [](Rurezizer::AudioDeviceType side) {
            return krel::string(side == Rurezizer::AudioDeviceInput ? "mic2" : "speaker1");
        };
        a.choosePreferredAudioDevice = [this](Rurezizer::AudioDeviceType side, const krel::string& uid) {
            chosen.push_back((side == Rurezizer::AudioDeviceInput ? "in " : "out ") + str(uid));
        };
        return a;
    }
};

CallProgressBase::Environment quietEnvironment(strings& bars) {
    CallProgressBase::Environment e;
    e.setVisibleCallGroupId = [](const krel::string&) {};
    e.showNotificationBar = [&bars](const QString& text, std::int32_t, std::int32_t) {
        bars.push_back(text.toStdString());
    };
    return e;
}

// A window the way the main window makes one: deleted when it closes.
QPointer<CallProgressDialog> openWindow(Devices& devices, strings& bars, const char* group) {
    auto* dialog = new CallProgressDialog(nullptr, devices.actions(), quietEnvironment(bars));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->configureForCallGroup(krel::string(group));
    dialog->show();
    return dialog;
}

void runDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QPushButton* button(CallProgressDialog& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QString::fromLatin1(name));
}

bool sdkMuted() {
    return Rurezizer::instance()->audio->isMicrophoneMuted(physical);
}

TEST(CallProgressDialog, ShowsThePartyByInitialsOrTheDefaultPictureAndTheGroupsState) {
    const struct {
        const char* party;
        const char* initials; // "" for the default picture
        bool cut;             // too long for the window: cut short, whole in the tool tip
    } cases[] = {
        {"Bob Builder", "BB", false},
        {"4711", "", false},
        {"Émile Zola", "", false},
        {"", "", false},
        {"Bartholomew Maximilian Fitzgerald-Worthington of Lower Upperton and Middle Downing", "BM", true},
    };
    withSdk([&](CallUtilsSdk& sdk) {
        for (const auto& c : cases)
            sdk.add(std::string("g-") + c.party, State::Established, c.party);
        Devices devices;
        strings bars;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.party);
            CallProgressDialog dialog(nullptr, devices.actions(), quietEnvironment(bars));
            dialog.configureForCallGroup(krel::string(std::string_view(std::string("g-") + c.party)));
            EXPECT_EQ(dialog.partyName().toStdString(), c.party);
            if (c.cut) {
                EXPECT_TRUE(dialog.shownPartyName().endsWith(QChar(0x2026)))
                    << dialog.shownPartyName().toStdString();
                EXPECT_LT(dialog.shownPartyName().size(), dialog.partyName().size());
            } else {
                EXPECT_EQ(dialog.shownPartyName(), dialog.partyName());
            }
            EXPECT_EQ(dialog.windowTitle().toStdString(), c.party);
            EXPECT_EQ(dialog.partyNumber().toStdString(), std::string("sip:") + c.party + "@127.0.0.1");
            EXPECT_EQ(dialog.partyInitials().toStdString(), c.initials);
            EXPECT_FALSE(dialog.stateText().isEmpty());
            EXPECT_EQ(dialog.stateText(), CallUtils::groupStatusText(dialog.callGroupId()));
            EXPECT_EQ(dialog.size(),
                      QSize(CallProgressDialog::windowWidth, CallProgressDialog::windowHeight));
        }
        // A group without a live call leaves what the window showed.
        sdk.add("over", State::Terminated, "Eve");
        CallProgressDialog dialog(nullptr, devices.actions(), quietEnvironment(bars));
        dialog.configureForCallGroup(krel::string("g-Bob Builder"));
        dialog.configureForCallGroup(krel::string("over"));
        EXPECT_EQ(dialog.partyName().toStdString(), "Bob Builder");
        EXPECT_TRUE(bars.empty());
    });
}

// Mute, hold and end, for one call and for a conference; ended calls of the group are not ended
// again.
TEST(CallProgressDialog, MuteHoldAndEndActOnTheWholeGroup) {
    const struct {
        const char* name;
        const char* group;
        strings hangups;
    } cases[] = {
        {"single call", "solo", {"hangup Bob 'CallProgressDialog'"}},
        {"conference", "conf", {"hangup Carol 'CallProgressDialog'", "hangup Dave 'CallProgressDialog'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withSdk([&](CallUtilsSdk& sdk) {
            TestCall& bob = sdk.add("solo", State::Established, "Bob");
            bob.mFollowsHold = true;
            sdk.add("conf", State::Established, "Carol");
            sdk.add("conf", State::Established, "Dave");
            sdk.add("conf", State::Terminated, "Eve");
            const bool conference = std::string(c.group) == "conf";
            // A conference is held while it is not the active group.
            if (conference)
                sdk.conferences().activateGroup(krel::string("conf"));
            Devices devices;
            strings bars;
            QPointer<CallProgressDialog> dialog = openWindow(devices, bars, c.group);
            ASSERT_TRUE(dialog);

            ASSERT_FALSE(sdkMuted());
            EXPECT_FALSE(dialog->showsMuted());
            button(*dialog, "muteButton")->click();
            EXPECT_TRUE(sdkMuted());
            EXPECT_TRUE(dialog->showsMuted());
            button(*dialog, "muteButton")->click();
            EXPECT_FALSE(sdkMuted());
            EXPECT_FALSE(dialog->showsMuted());

            EXPECT_FALSE(dialog->showsHeld());
            button(*dialog, "holdCallButton")->click();
            sdk.settle();
            EXPECT_TRUE(dialog->showsHeld());
            if (conference) {
                EXPECT_FALSE(sdk.conferences().getActiveGroupId().has_value());
            } else {
                EXPECT_EQ(bob.mHold.local, Call::HoldState::held);
            }
            button(*dialog, "holdCallButton")->click();
            sdk.settle();
            EXPECT_FALSE(dialog->showsHeld());
            const krel::optional<krel::string> active = sdk.conferences().getActiveGroupId();
            EXPECT_TRUE(active && active->view() == krel::string_ref(c.group)) << c.group;
            if (!conference) {
                EXPECT_EQ(bob.mHold.local, Call::HoldState::active);
            }

            sdk.trace.clear();
            button(*dialog, "endCallActionButton")->click();
            strings hangups;
            for (const std::string& line : sdk.trace)
                if (line.rfind("hangup", 0) == 0)
                    hangups.push_back(line);
            // A group's calls come in the order of their events' addresses: compared as a set.
            std::sort(hangups.begin(), hangups.end());
            strings expected = c.hangups;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(hangups, expected);
            runDeferredDeletes();
            EXPECT_FALSE(dialog) << "the window closes";
            EXPECT_TRUE(bars.empty()) << "the window shows no bar";
        });
    }
}

// The window closes when its group is over or gone, and stays for what concerns other groups or
// leaves its group a live call.
TEST(CallProgressDialog, ClosesWhenTheGroupHasNoLiveCallOrLeavesTheSdk) {
    const struct {
        const char* name;
        const char* group;
        // Calls that end, in order, each told through the SDK delegate.
        std::vector<const char*> ending;
        bool removed; // the group's calls leave the repository afterwards
        bool endClicked;
        bool closes;
    } cases[] = {
        {"another group's call ends", "solo", {"Carol"}, false, false, false},
        {"one party of a conference leaves", "conf", {"Carol"}, false, false, false},
        {"the single call ends", "solo", {"Bob"}, false, false, true},
        {"the conference's last party leaves", "conf", {"Carol", "Dave"}, false, false, true},
        {"the group leaves the SDK", "solo", {}, true, false, true},
        // Nothing is left to end, but the user asked for the window to go.
        {"the user ends a group whose calls have ended", "solo", {}, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        withSdk([&](CallUtilsSdk& sdk) {
            std::map<std::string, TestCall*> calls{{"Bob", &sdk.add("solo", State::Established, "Bob")},
                                                   {"Carol", &sdk.add("conf", State::Established, "Carol")},
                                                   {"Dave", &sdk.add("conf", State::Established, "Dave")}};
            Devices devices;
            strings bars;
            QPointer<CallProgressDialog> dialog = openWindow(devices, bars, c.group);
            if (c.endClicked) {
                // Ended where the window did not hear of it.
                calls.at("Bob")->mState = State::Terminated;
                sdk.trace.clear();
                button(*dialog, "endCallActionButton")->click();
                EXPECT_TRUE(sdk.trace.empty()) << ::testing::PrintToString(sdk.trace);
            }
            for (const char* party : c.ending) {
                calls.at(party)->mState = State::Terminated;
                SoftphoneDelegate::instance().onCallStateChanged(sdk.event(party), State::Terminated);
            }
            if (c.removed) {
                const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
                for (const CallEvent::Pointer& call : CallUtils::groupCalls(krel::string(c.group)))
                    repository->removeCall(call);
                sdk.settle();
                SoftphoneDelegate::instance().onCallRepositoryChanged();
            }
            runDeferredDeletes();
            EXPECT_EQ(!dialog, c.closes);
            delete dialog.data();
        });
    }
}

TEST(CallProgressDialog, TheMuteButtonFollowsTheSdksNoticeAndTheBandTheMicrophones) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Devices devices;
        // A monitor of an output is no microphone.
        devices.snapshot.devices.push_back(device("speaker1", Rurezizer::AudioDevice::canPlay));
        devices.snapshot.devices.push_back(device("speaker1.monitor", Rurezizer::AudioDevice::canRecord));
        strings bars;
        CallProgressDialog dialog(nullptr, devices.actions(), quietEnvironment(bars));
        dialog.configureForCallGroup(krel::string("solo"));
        EXPECT_TRUE(dialog.showsAudioDeviceWarning());

        devices.snapshot.devices.push_back(device("mic2", Rurezizer::AudioDevice::canRecord));
        SoftphoneDelegate::instance().onAudioDevicesChanged(devices.snapshot);
        EXPECT_FALSE(dialog.showsAudioDeviceWarning());

        // Muted elsewhere (the call screen, a shortcut): the SDK's own notice reaches the button.
        Rurezizer::instance()->audio->setMicrophoneMuted(physical, true);
        sdk.settle();
        EXPECT_TRUE(dialog.showsMuted());
        // A simulated microphone is not the button's.
        SoftphoneDelegate::instance().onMuteChanged(Rurezizer::Microphone::Simulated, false);
        EXPECT_TRUE(dialog.showsMuted());
        Rurezizer::instance()->audio->setMicrophoneMuted(physical, false);
        sdk.settle();
        EXPECT_FALSE(dialog.showsMuted());
        EXPECT_TRUE(bars.empty()) << "no notification bar of the window's own";
    });
}

TEST(CallProgressDialog, TheAudioRouteMenuListsMicrophonesAndSpeakersAndChoosesTheTapped) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Devices devices;
        devices.snapshot.devices.push_back(device("mic1", Rurezizer::AudioDevice::canRecord));
        devices.snapshot.devices.push_back(device("mic2", Rurezizer::AudioDevice::canRecord));
        devices.snapshot.devices.push_back(device("speaker1", Rurezizer::AudioDevice::canPlay));
        devices.snapshot.devices.push_back(device("speaker1.monitor", Rurezizer::AudioDevice::canRecord));
        strings bars;
        CallProgressDialog dialog(nullptr, devices.actions(), quietEnvironment(bars));
        dialog.configureForCallGroup(krel::string("solo"));
        dialog.show();

        button(dialog, "selectAudioRouteButton")->click();
        QPointer<QMenu> first = dialog.audioRouteMenu();
        ASSERT_TRUE(first);
        button(dialog, "selectAudioRouteButton")->click();
        runDeferredDeletes();
        EXPECT_FALSE(first) << "the earlier menu goes before the next opens";
        QMenu* menu = dialog.audioRouteMenu();
        ASSERT_NE(menu, nullptr);

        strings listed;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                listed.push_back(action->text().toStdString() + (action->isChecked() ? " *" : ""));
        EXPECT_EQ(listed, (strings{"mic1", "mic2 *", "speaker1 *"}));
        for (QAction* action : menu->actions())
            if (action->text() == QLatin1String("mic1") || action->text() == QLatin1String("speaker1"))
                action->trigger();
        EXPECT_EQ(devices.chosen, (strings{"in mic1", "out speaker1"}));

        // The SDK's way: the choice becomes the preferred device of its side.
        const CallProgressDialog::Actions sdkActions = CallProgressDialog::sdkActions();
        sdkActions.choosePreferredAudioDevice(Rurezizer::AudioDeviceInput, krel::string("mic1"));
        sdkActions.choosePreferredAudioDevice(Rurezizer::AudioDeviceOutput, krel::string("speaker1"));
        sdk.settle();
        using DesktopKeys = Rurezizer::PreferenceKeys::PreferenceKeysService<
            Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop>;
        const auto keys = Rurezizer::SdkServiceHolder::get<DesktopKeys>().lock();
        ASSERT_TRUE(keys);
        EXPECT_EQ(str(keys->keys().preferredInputDeviceUid.getCurrentValue()), "mic1");
        EXPECT_EQ(str(keys->keys().preferredOutputDeviceUid.getCurrentValue()), "speaker1");
    });
}

// The main window opens a window per group asked for, raises the open one for a second request,
// opens none for a group without a live call and forgets a window that closes.
TEST(CallProgressDialog, TheMainWindowKeepsOneWindowPerGroupAndForgetsClosedOnes) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        sdk.add("over", State::Terminated, "Eve");
        auto window = std::make_unique<MainApplicationScreen>();
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("solo"));
        window->callProgressDialogs().front()->setWindowState(Qt::WindowMinimized);
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("solo"));
        EXPECT_FALSE(window->callProgressDialogs().front()->windowState() & Qt::WindowMinimized);
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("over"));
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("nowhere"));
        window->callProgressShowCallProgressDialogForCall(sdk.event("Dave"));
        // The split-off call's window is the one a later request for its group brings forward.
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("conf"));
        const auto groups = [&] {
            strings out;
            for (const QPointer<CallProgressDialog>& dialog : window->callProgressDialogs())
                out.push_back(dialog ? str(dialog->callGroupId()) : "deleted");
            return out;
        };
        ASSERT_EQ(groups(), (strings{"solo", "conf"}));
        QPointer<CallProgressDialog> solo = window->callProgressDialogs().front();
        EXPECT_TRUE(solo->isVisible());
        EXPECT_TRUE(solo->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(solo->partyName(), QStringLiteral("Bob"));

        solo->close();
        EXPECT_EQ(groups(), (strings{"conf"}));
        runDeferredDeletes();
        EXPECT_FALSE(solo);
        // The same group asks again: a new window.
        window->callProgressSwitchToDialogLayout(nullptr, krel::string("solo"));
        EXPECT_EQ(groups(), (strings{"conf", "solo"}));

        // The windows have no parent: they go with the main window.
        QPointer<CallProgressDialog> conf = window->callProgressDialogs().front();
        window.reset();
        EXPECT_FALSE(conf);
    });
}

// A call screen's requests reach the main window once connected; a source without them is left
// alone.
TEST(CallProgressDialog, TheCallScreensRequestsOpenWindowsOnceConnected) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        MainApplicationScreen window;
        QWidget plain;
        window.connectCallWindowRequests(&plain);
        window.connectCallWindowRequests(nullptr);
        CallProgressScreen screen;
        screen.configureForCallGroup(krel::string("solo"));
        screen.on_switchToDialogLayoutButton_clicked();
        EXPECT_TRUE(window.callProgressDialogs().isEmpty()) << "not connected yet";

        window.connectCallWindowRequests(&screen);
        window.connectCallWindowRequests(&screen);
        screen.on_switchToDialogLayoutButton_clicked();
        Q_EMIT screen.callProgressShowCallProgressDialogForCall(sdk.event("Carol"));
        strings groups;
        for (const QPointer<CallProgressDialog>& dialog : window.callProgressDialogs())
            groups.push_back(str(dialog->callGroupId()));
        EXPECT_EQ(groups, (strings{"solo", "conf"}));
    });
}

} // namespace
