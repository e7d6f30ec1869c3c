// The in-window call screen off screen over the running SDK's real call repository: what it shows for
// a single call, a conference and a group without calls, how it follows a shrinking conference and
// closes after the last call, what ending, splitting, holding and recording ask, the information
// popup and the DTMF keypad it places, the keys it hands the keypad, the captions of a collapsed
// panel, its focus order, the call-control level and the microphone warning.

#include "call_repository_test_support.h"

#include "Gui/Call/CallProgress/CallProgressScreen.h"
#include "Gui/Common/ActionButton/ActionButton.h"
#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace call_repository_test;
using Action = CallActionsBottomBanner::Action;
using FeatureLevel = CallProgressScreen::FeatureLevel;
using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;

// Runs its action when the subscription it stands for is let go.
struct Release {
    // Must be set before the last owner lets go: the destructor calls it without a check, and
    // calling an empty std::function throws, which in a destructor ends the program. Both places
    // that make a Release fill it in straight after make_shared.
    std::function<void()> onRelease;
    ~Release() { onRelease(); }
};

// What the screen asks of the call manager, the SDK and the level service, as text lines; the
// devices and the levels the test gives it.
struct Recorder {
    // The callbacks made below capture this recorder, and it refers to the SDK in turn, so it has
    // to outlive every screen it makes. The tests declare it before the screen, which destroys it
    // after the screen.
    explicit Recorder(CallUtilsSdk& sdk) : sdk(sdk) {}

    // Starts from the SDK's actions and replaces those a test wants to see or steer. What is not
    // replaced here, such as holding and recording, still runs against the real SDK, so tests
    // check it there and not in the log.
    CallProgressScreen::Actions actions() {
        CallProgressScreen::Actions a = CallProgressScreen::sdkActions();
        // Writes the request down and does not carry it out: the call keeps its state, and a test
        // that wants it ended sets the state itself. Bob's call ended by the screen gives "end Bob
        // CallProgressScreen".
        a.endCall = [this](const CallEvent::Pointer& call, const krel::string& origin) {
            log.push_back("end " + sdk.name(call) + " " + str(origin));
        };
        a.rejectCall = [this](const CallEvent::Pointer& call, const krel::string& description) {
            log.push_back("reject " + sdk.name(call) + " " + str(description));
        };
        a.splitCall = [this](const CallEvent::Pointer& call) { log.push_back("split " + sdk.name(call)); };
        // Read from the member at each call, so a test may change the devices after the screen was
        // made.
        a.audioDevices = [this] { return devices; };
        // Plays the level service: it notes which account is followed, keeps the callback so that
        // a test can announce a new level through it, and reports the current level at once. A
        // later subscription replaces the kept callback, so levels reaches the newest subscriber.
        a.observeFeatureLevel = [this](const krel::string& account,
                                       krel::callback<void(FeatureLevel)> callback) {
            log.push_back("level of " + str(account));
            levels = std::move(callback);
            // Delivered before the handle is returned, so the subscriber has a level as soon as it
            // has subscribed, but does not hold its subscription yet while this call runs.
            levels(level);
            auto release = krel::make_shared<Release>();
            // The account's name is copied into the closure because the release comes long after
            // the account reference of this call has gone.
            release->onRelease = [this, name = str(account)] {
                log.push_back("level of " + name + " released");
            };
            // The handle keeps the Release alive. When the screen drops it, the destructor writes
            // the "released" line, which is how the tests see that a subscription was let go and
            // in what order.
            return krel::handle2(release);
        };
        // The group's record of its digits, as the SDK keeps it.
        a.keypad.startTone = [this](char digit) {
            // The log gets the tone and digits gets the character, which groupDigits below hands
            // back. Pressing 5 and then # makes the record "5#", and the keypad's field is
            // expected to show just that.
            log.push_back(std::string("tone ") + digit);
            digits += digit;
        };
        a.keypad.stopTone = [this] { log.push_back("tone off"); };
        a.keypad.incomingCallRinging = [] { return false; };
        a.keypad.groupDigits = [this](const krel::string&) { return krel::string(std::string_view(digits)); };
        // Does nothing, so the digits stay from one screen to the next of the same recorder. A
        // test that makes several screens clears them itself.
        a.keypad.clearActiveGroupDigits = [] {};
        a.keypad.restoreFocus = [] { return false; };
        // Runs last, so that a test can replace or empty any action set above. The actions are
        // taken when a screen is made: setting actionsMade after make() changes nothing for that
        // screen.
        if (actionsMade)
            actionsMade(a);
        return a;
    }

    // Neither callback writes to the log, so the tests can compare the whole log without allowing
    // for the visible group or for notification bars.
    static CallProgressBase::Environment environment() {
        CallProgressBase::Environment e;
        e.setVisibleCallGroupId = [](const krel::string&) {};
        e.showNotificationBar = [](const QString&, std::int32_t, std::int32_t) {};
        return e;
    }

    // Connects after construction, so nothing the constructor may emit is logged. The raw screen
    // pointer in the closing handler is good for as long as the connection, which ends with the
    // screen.
    std::unique_ptr<CallProgressScreen> make() {
        auto screen = std::make_unique<CallProgressScreen>(actions(), environment());
        QObject::connect(
            screen.get(), &CallProgressBase::callProgressScreenOnClose, [this, s = screen.get()] {
                // Reads the screen at the moment it reports. "closed with ''" therefore proves
                // that the group and its widgets were cleared before the signal; a group name or "
                // showing a call" in the line would show the opposite order.
                log.push_back("closed with '" + str(s->callGroupId()) + "'" +
                              (s->participantWidget() || s->conferenceWidget() ? " showing a call" : ""));
            });
        QObject::connect(
            screen.get(), &CallProgressBase::callProgressShowCallProgressDialogForCall,
            [this](const CallEvent::Pointer& call) { log.push_back("window for " + sdk.name(call)); });
        QObject::connect(screen.get(), &CallProgressScreen::onConfiguredForCallGroup,
                         [this] { log.push_back("configured"); });
        return screen;
    }

    CallUtilsSdk& sdk;
    // Changes a test makes to the actions before a screen takes them.
    std::function<void(CallProgressScreen::Actions&)> actionsMade;
    // In the order in which things happened. Tests clear it just before the step they check, so
    // that lines from setting up do not count.
    strings log;
    Rurezizer::AudioDeviceSnapshot devices;
    std::string digits;
    // The level reported to a new subscriber. Changing it does not reach a screen that already
    // follows an account; for that a test calls levels.
    FeatureLevel level = FeatureLevel::full;
    // Empty until a screen has subscribed through observeFeatureLevel.
    krel::callback<void(FeatureLevel)> levels;
};

// Sets just the identifier and the capability; the warning band tests tell devices apart by these
// two.
Rurezizer::AudioDevice device(const char* uid, std::int32_t capability) {
    Rurezizer::AudioDevice d;
    d.Uid = krel::string(krel::string_ref(uid));
    d.Capability = capability;
    return d;
}

// Takes the list by value so that its elements can be moved into the snapshot without touching the
// caller's.
Rurezizer::AudioDeviceSnapshot microphones(std::vector<Rurezizer::AudioDevice> list) {
    Rurezizer::AudioDeviceSnapshot s;
    for (Rurezizer::AudioDevice& d : list)
        s.devices.push_back(std::move(d));
    return s;
}

Rurezizer::AudioDeviceSnapshot oneMicrophone() {
    return microphones({device("alsa_input.usb-headset.mono", Rurezizer::AudioDevice::canRecord)});
}

// The default buttons the banner shows, by object name, in row order.
strings shownActions(const CallProgressScreen& screen) {
    // Asks isHidden() and not isVisible(): a button switched on in a screen that was never shown
    // is not hidden, yet it is not visible either. Some tests rely on this because they never show
    // their screen.
    strings shown;
    for (QWidget* b : screen.actionButtons())
        if (!b->isHidden())
            shown.push_back(b->objectName().toStdString());
    return shown;
}

// Needs both signs: the widget is disabled and is drawn at less than half opacity. A widget
// without an opacity effect gives false, even if it is disabled.
bool looksDisabled(const QWidget* w) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(w->graphicsEffect());
    return !w->isEnabled() && effect != nullptr && effect->opacity() < 0.5;
}

// The height is fixed and the width may be chosen, for the test of a narrow screen. A failed
// ASSERT leaves this helper alone: the calling test is marked as failed but goes on.
void showScreen(CallProgressScreen& screen, int width = 1003) {
    screen.resize(width, 596);
    screen.show();
    // Visibility and positions on the screen mean little before the window is exposed, so the
    // tests that check them start here.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
}

// Takes one screen through several groups in a row and checks after each that nothing of the group
// before is left. The order of the table matters, since every row starts from what the row above
// it built.
TEST(CallProgressScreen, ShowsOneCallItsConferenceOrNothingAndStartsEmptyEachTime) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        sdk.add("gone", State::Terminated, "Eve");
        Recorder r(sdk);
        // With a microphone present the warning band has no reason to appear, which the last check
        // of every round counts on.
        r.devices = oneMicrophone();
        auto screen = r.make();
        showScreen(*screen);
        EXPECT_EQ(screen->objectName(), QStringLiteral("CallProgressScreen"));
        EXPECT_EQ(screen->focusProxy(), screen->recordCallButton());
        EXPECT_TRUE(screen->switchToDialogLayoutButton()->isHidden()) << "empty from the start";
        EXPECT_EQ(screen->recordCallButton()->toolTip(), QStringLiteral("record_call"));

        const struct {
            const char* group;
            bool single;
            bool conference;
            const char* party;
            bool switchShown;
        } cases[] = {
            {"solo", true, false, "Bob", true},
            // A conference stays in this screen.
            {"conf", false, true, "Carol, Dave", false},
            {"gone", false, false, "", false},
            {"nowhere", false, false, "", false},
            // Back to a group shown before: built again, not inherited.
            {"solo", true, false, "Bob", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.group);
            // Whatever was open for the previous group closes.
            screen->onDtmfKeypadButtonClicked();
            screen->on_callInfoButton_clicked();
            // Makes sure that there is something to close; otherwise the check after the change of
            // group would pass without proving anything.
            ASSERT_TRUE(screen->dtmfKeypad()->isVisible());
            // Cleared after the popups were opened and before the group changes, so that the
            // single "configured" line counted below comes from this change.
            r.log.clear();
            screen->configureForCallGroup(krel::string(c.group));
            EXPECT_EQ(str(screen->callGroupId()), c.group);
            EXPECT_EQ(screen->participantWidget() != nullptr, c.single);
            EXPECT_EQ(screen->conferenceWidget() != nullptr, c.conference);
            // A conference's names in any order.
            QStringList parties = screen->partyText().split(QStringLiteral(", "), Qt::SkipEmptyParts);
            parties.sort();
            EXPECT_EQ(parties.join(QStringLiteral(", ")).toStdString(), c.party);
            EXPECT_EQ(!screen->switchToDialogLayoutButton()->isHidden(), c.switchShown);
            EXPECT_FALSE(screen->dtmfKeypad()->isVisible());
            EXPECT_FALSE(screen->callInfoPopup()->isVisible());
            EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "configured"), 1);
            EXPECT_TRUE(screen->audioDeviceWarningContainer()->isHidden());
        }

        // A refresh of a group without calls offers DTMF alone and fades the record button.
        screen->configureForCallGroup(krel::string("nowhere"));
        // Configuring for a group without calls does not fade the button by itself; the refresh
        // that follows does. Checking both sides shows which step is responsible.
        EXPECT_FALSE(looksDisabled(screen->recordCallButton()));
        screen->onRedirectStateChanged({});
        EXPECT_EQ(shownActions(*screen), strings{"mDtmfKeypadButton"});
        EXPECT_TRUE(looksDisabled(screen->recordCallButton()));
        screen->configureForCallGroup(krel::string("solo"));
        EXPECT_FALSE(looksDisabled(screen->recordCallButton())) << "reset gives the full look back";
    });
}

// The test stands in for the source of the provisioned buttons: it keeps the callback the screen
// subscribes with and then shows, hides and re-shows a button through it.
TEST(CallProgressScreen, TheCustomSlotsShowTheGroupsProvisionedButtonsUntilTheScreenResets) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        Recorder r(sdk);
        r.devices = oneMicrophone();
        using Shown = std::function<void(int, const krel::optional<Rurezizer::Functions::UI::Button>&)>;
        // Holds the callback of the latest subscription. It is captured by reference, so it is
        // declared before the screen that subscribes.
        Shown show;
        r.actionsMade = [&](CallProgressScreen::Actions& a) {
            a.observeSlotButtons = [&](const krel::string& group, Shown shown) {
                r.log.push_back("slots of " + str(group));
                show = std::move(shown);
                auto release = krel::make_shared<Release>();
                release->onRelease = [&r, name = str(group)] { r.log.push_back("slots of " + name + " released"); };
                // The screen keeps these handles as its subscription. Here a single handle stands
                // for all slots, so letting go writes a single "released" line.
                krel::array<krel::handle2> handles;
                handles.push_back(krel::handle2(release));
                return handles;
            };
        };
        auto screen = r.make();
        showScreen(*screen);
        r.log.clear();
        screen->configureForCallGroup(krel::string("solo"));
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "slots of solo"), 1);
        ASSERT_TRUE(show);

        int presses = 0;
        Rurezizer::Functions::UI::Button note;
        // A raw request carries its text as it is, so the slot's caption can be compared with
        // "Note" without a translation.
        note.style.labels.normal = Rurezizer::Translations::TranslationRequest::raw(krel::string("Note"));
        note.onPress = krel::callback<void()>([&] { ++presses; });
        CallActionToolButton* slot = screen->bottomBanner()->customButton(0);
        show(0, note);
        EXPECT_FALSE(slot->isHidden());
        EXPECT_EQ(slot->text(), QStringLiteral("Note"));
        QTest::mouseClick(slot, Qt::LeftButton);
        EXPECT_EQ(presses, 1);
        // An empty optional means that the slot has no button, and hides it.
        show(0, {});
        EXPECT_TRUE(slot->isHidden());
        show(7, note); // no such slot
        // Shown again so that the check after the change of group starts from a visible button,
        // and so proves that the screen cleared it.
        show(0, note);

        // Another group: the previous group's slots are let go and the buttons cleared first.
        r.log.clear();
        screen->configureForCallGroup(krel::string("conf"));
        // The release has to be the very first line: were the new group subscribed first, a late
        // notice for the old group could still fill a slot of the new one.
        EXPECT_EQ(r.log.front(), "slots of solo released");
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "slots of conf"), 1);
        EXPECT_TRUE(slot->isHidden());
        r.log.clear();
        // Destroying the screen must drop the subscription as well. The slot pointer belongs to
        // the screen and is not to be used after this.
        screen.reset();
        EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "slots of conf released"), 1);
    });
}

TEST(CallProgressScreen, WhatAScreenIsNotGivenIsTheSdks) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        // Both sets of callbacks are left empty, so everything checked below has to come from the
        // screen's own defaults.
        CallProgressScreen screen(CallProgressScreen::Actions{}, CallProgressBase::Environment{});
        showScreen(screen);
        screen.configureForCallGroup(krel::string("solo"));
        EXPECT_EQ(screen.partyText(), QStringLiteral("Bob"));
        // The SDK's call control features follow the account: without business mode it is basic.
        EXPECT_EQ(screen.featureLevel(), FeatureLevel::basic);
        QTest::keyClick(&screen, Qt::Key_5);
        EXPECT_TRUE(screen.dtmfKeypad()->isVisible());
        screen.on_callInfoButton_clicked();
        EXPECT_TRUE(screen.callInfoPopup()->isVisible());
        screen.configureForCallGroup(krel::string("conf"));
        EXPECT_NE(screen.conferenceWidget(), nullptr);
        screen.onRedirectStateChanged({});
        EXPECT_FALSE(shownActions(screen).empty());
    });
}

// Sends the state notices by hand. A call's state is set before its notice, because the screen
// looks at which calls of the group are still live when the notice arrives.
TEST(CallProgressScreen, AShrinkingConferenceShowsItsLastCallAndTheLastEndingCallClosesTheScreen) {
    withSdk([](CallUtilsSdk& sdk) {
        TestCall& carol = sdk.add("conf", State::Established, "Carol");
        TestCall& dave = sdk.add("conf", State::Established, "Dave");
        TestCall& bob = sdk.add("other", State::Established, "Bob");
        Recorder r(sdk);
        auto screen = r.make();
        screen->configureForCallGroup(krel::string("conf"));
        ASSERT_NE(screen->conferenceWidget(), nullptr);

        r.log.clear();
        bob.mState = State::Terminated;
        screen->onCallStateChanged(State::Terminated, sdk.event("Bob"));
        EXPECT_TRUE(r.log.empty()) << "another group's call";
        EXPECT_NE(screen->conferenceWidget(), nullptr);

        dave.mState = State::Terminated;
        screen->onCallStateChanged(State::Terminated, sdk.event("Dave"));
        ASSERT_NE(screen->participantWidget(), nullptr);
        EXPECT_EQ(screen->participantWidget()->callEvent(), sdk.event("Carol"));
        EXPECT_EQ(screen->conferenceWidget(), nullptr);
        // The group stays the same although it is shown differently now: one live call left in
        // "conf" gets the single participant's widget in place of the conference's.
        EXPECT_EQ(str(screen->callGroupId()), "conf");

        r.log.clear();
        carol.mState = State::Terminated;
        screen->onCallStateChanged(State::Terminated, sdk.event("Carol"));
        // The whole log is one line, so the screen neither ended nor rejected a call that was
        // already over.
        EXPECT_EQ(r.log, strings{"closed with ''"}) << "reset before it reports";
        EXPECT_TRUE(screen->switchToDialogLayoutButton()->isHidden());
    });
}

// A single call is rejected while it is trying or ringing in; in the other states listed it is
// ended. A conference is ended call by call, with no such distinction.
TEST(CallProgressScreen, EndingRejectsWhatRingsInEndsTheRestAndClosesTheScreen) {
    const struct {
        State::Type state;
        const char* asked;
    } cases[] = {
        {State::IncomingTrying, "reject Bob CallProgressScreen"},
        {State::IncomingRinging, "reject Bob CallProgressScreen"},
        {State::IncomingIgnored, "end Bob CallProgressScreen"},
        {State::Ringing, "end Bob CallProgressScreen"},
        {State::Established, "end Bob CallProgressScreen"},
    };
    withSdk([&cases](CallUtilsSdk& sdk) {
        TestCall& bob = sdk.add("solo", State::Established, "Bob");
        sdk.add("conf", State::IncomingRinging, "Carol");
        sdk.add("conf", State::Established, "Dave");
        Recorder r(sdk);
        auto screen = r.make();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.asked);
            bob.mState = c.state;
            // Needed in every round: ending the call before has reset the screen, and the
            // participant's widget with its end button has to be built anew for the changed state.
            screen->configureForCallGroup(krel::string("solo"));
            r.log.clear();
            // The participant's own end button.
            auto* end =
                screen->participantWidget()->findChild<CallActionButton*>(QStringLiteral("endCallActionButton"));
            ASSERT_NE(end, nullptr);
            end->actionButton()->click();
            // The request comes before the closing, which is why it can still name the call
            // although the screen is empty by the time it reports.
            EXPECT_EQ(r.log, (strings{c.asked, "closed with ''"}));
        }

        // The conference's own end button ends every call of the group it names, ringing or not.
        screen->configureForCallGroup(krel::string("conf"));
        r.log.clear();
        ASSERT_NE(screen->conferenceWidget(), nullptr);
        screen->conferenceWidget()->endButton()->click();
        // An ASSERT, since the partial sort below would run past the end of a shorter log.
        ASSERT_EQ(r.log.size(), 3u);
        // Sorts just the two "end" lines, whose order depends on the order of the group's calls.
        // The closing line stays third, so the comparison still proves that it comes last.
        std::sort(r.log.begin(), r.log.begin() + 2);
        EXPECT_EQ(r.log,
                  (strings{"end Carol CallProgressScreen", "end Dave CallProgressScreen", "closed with ''"}));
    });
}

// Splitting is recorded and not carried out, while holding and recording go to the real SDK, so
// the first is checked in the log and the others in the state of Bob's call.
TEST(CallProgressScreen, SplitHoldAndRecordWorkOnTheShownGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        TestCall& bob = sdk.add("solo", State::Established, "Bob");
        bob.mFollowsHold = true;
        sdk.add("conf", State::Established, "Carol");
        sdk.add("conf", State::Established, "Dave");
        Recorder r(sdk);
        // With this action left empty the screen takes the SDK's level, as a screen built from
        // empty actions does, and the recorder logs no level lines.
        r.actionsMade = [](CallProgressScreen::Actions& a) { a.observeFeatureLevel = {}; };
        auto screen = r.make();

        screen->configureForCallGroup(krel::string("conf"));
        r.log.clear();
        screen->callParticipantOnSplitCall(sdk.event("Carol"));
        // The screen asks for the split, configures itself again for the rest and then asks for a
        // window for the split-off call. As the recorder split nothing, Carol and Dave are both
        // still in "conf" and the shown group stays.
        EXPECT_EQ(r.log, (strings{"split Carol", "configured", "window for Carol"}));
        EXPECT_EQ(str(screen->callGroupId()), "conf");

        screen->configureForCallGroup(krel::string("solo"));
        screen->callParticipantOnHoldCall(sdk.event("Bob"));
        // The hold takes effect in the SDK's own time, so the state is read after the SDK has
        // settled.
        sdk.settle();
        EXPECT_EQ(bob.mHold.local, Call::HoldState::held);
        // The name passed in belongs to no group, yet Bob's call is resumed: the screen toggles
        // the group it shows and not the one named by the signal.
        screen->conferenceCallActionWidgetOnHoldCall(krel::string("ignored"));
        sdk.settle();
        EXPECT_EQ(bob.mHold.local, Call::HoldState::active);

        // The record button's mark follows what the SDK reports after the click.
        Rurezizer::Instance::Calls& calls = *Rurezizer::instance()->calls;
        // Compares the mark with the state the SDK reports and not with a fixed value, so the test
        // also holds where a recording cannot start. The second click covers the way back.
        for (int click = 0; click < 2; ++click) {
            screen->on_recordCallButton_clicked();
            const bool recording =
                calls.getRecordingStatus(sdk.event("Bob")).state == Call::RecordingStatus::recording;
            EXPECT_EQ(screen->recordCallButton()->property("selected").toBool(), recording) << click;
        }
    });
}

TEST(CallProgressScreen, TheInformationPopupOpensUnderItsButtonAndClosesOnTheNextClick) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        // With and without the warning band above the top banner.
        for (const bool microphone : {true, false}) {
            SCOPED_TRACE(microphone ? "no band" : "band shown");
            // An empty snapshot brings up the band, which pushes the top banner and its button
            // down. The popup must follow the button in both layouts.
            r.devices = microphone ? oneMicrophone() : Rurezizer::AudioDeviceSnapshot{};
            auto screen = r.make();
            showScreen(*screen);
            screen->configureForCallGroup(krel::string("solo"));
            ASSERT_EQ(screen->audioDeviceWarningContainer()->isHidden(), microphone);
            // Lets the layout settle after the group was shown; before that the button may not be
            // at its final place.
            QCoreApplication::processEvents();

            QPushButton* button = screen->callInfoButton();
            QWidget* popup = screen->callInfoPopup();
            screen->on_callInfoButton_clicked();
            ASSERT_TRUE(popup->isVisible());
            const QPoint buttonCorner =
                button->mapToGlobal(QPoint(button->width() - 1, button->height() - 1));
            // The popup's right side lines up with the button's and its top is 5 pixels below.
            // With the button's last pixel at (931, 41) and a popup 200 wide, its top left corner
            // is (731, 46).
            EXPECT_EQ(popup->geometry().topLeft(), buttonCorner + QPoint(-popup->width(), 5));
            EXPECT_TRUE(button->property("selected").toBool());

            screen->on_callInfoButton_clicked();
            EXPECT_FALSE(popup->isVisible());
            EXPECT_FALSE(button->property("selected").toBool());

            // Hiding the screen closes both floating children and tells the tab.
            screen->on_callInfoButton_clicked();
            screen->onDtmfKeypadButtonClicked();
            int hidden = 0;
            QObject::connect(screen.get(), &CallProgressScreen::callScreenHidden, [&hidden] { ++hidden; });
            screen->hide();
            EXPECT_EQ(hidden, 1);
            // Asks isHidden() because a child of a hidden screen is never visible. Only the
            // widget's own hidden flag shows that it was closed, and will not come back with the
            // screen.
            EXPECT_TRUE(popup->isHidden());
            EXPECT_TRUE(screen->dtmfKeypad()->isHidden());
        }
    });
}

// The screen is neither configured again nor given a turn of the event loop between the change and
// the check, so it must listen to the preference itself.
TEST(CallProgressScreen, TheInformationButtonFollowsItsPreferenceAtOnce) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        auto screen = r.make();
        screen->configureForCallGroup(krel::string("solo"));
        EXPECT_FALSE(screen->callInfoButton()->isHidden());
        // The locked pointer is let go at the end of this line; the reference stays good because
        // the running SDK holds the service.
        auto& keys = Rurezizer::SdkServiceHolder::get<GuiKeysService>().lock()->keys();
        keys.showCallScreenInfoButton.overrideDefault(krel::string_ref("0"));
        EXPECT_TRUE(screen->callInfoButton()->isHidden());
        keys.showCallScreenInfoButton.overrideDefault(krel::string_ref("1"));
        EXPECT_FALSE(screen->callInfoButton()->isHidden());
    });
}

TEST(CallProgressScreen, DigitKeysOpenTheKeypadAboveTheDtmfButtonWhileItShows) {
    withSdk([](CallUtilsSdk& sdk) {
        TestCall& bob = sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        r.devices = oneMicrophone();
        // A wide screen centres the keypad; one narrower than the keypad puts it at the left edge.
        for (const int width : {1003, 120}) {
            SCOPED_TRACE(width);
            // The round before left the call ringing in, which has no DTMF button, so the state is
            // put back before a new screen is made.
            bob.mState = State::Established;
            // The recorder keeps digits between screens. Without this the second round would start
            // from "5#", and its first key would make "5#5" where "5" is expected.
            r.digits.clear();
            auto screen = r.make();
            showScreen(*screen, width);
            screen->configureForCallGroup(krel::string("solo"));
            QCoreApplication::processEvents();
            DtmfKeypad* keypad = screen->dtmfKeypad();
            QWidget* button = screen->dtmfKeypadButton();
            ASSERT_TRUE(button->isVisible());

            r.log.clear();
            // A and D are DTMF signals too, but as letters on the keyboard they must not open the
            // keypad.
            for (const int letter : {int(Qt::Key_A), int(Qt::Key_D), int(Qt::Key_X)})
                QTest::keyClick(screen.get(), static_cast<Qt::Key>(letter));
            QTest::keyClick(screen.get(), Qt::Key_5, Qt::ControlModifier);
            EXPECT_FALSE(keypad->isVisible()) << "letters and shortcuts never open it";
            EXPECT_TRUE(r.log.empty());

            QTest::keyClick(screen.get(), Qt::Key_5);
            ASSERT_TRUE(keypad->isVisible());
            // The key that opens the keypad is also played by it, once: the digit is not lost to
            // the opening and not sent twice.
            EXPECT_EQ(r.log, (strings{"tone 5", "tone off"}));
            EXPECT_EQ(keypad->digitsField()->text(), QStringLiteral("5"));
            // The keypad ends 5 pixels above the button, both measured in the screen's
            // coordinates. With the button's top at 540 and a keypad 300 high, the keypad starts
            // at 235.
            EXPECT_EQ(keypad->y() + keypad->height() + 5, button->mapTo(screen.get(), QPoint(0, 0)).y());
            // Centred, but never left of the screen's edge. For a keypad 200 wide, a screen of
            // 1003 has its centre at 501 and gives 401; one of 120 has it at 59 and gives -41,
            // which becomes 0.
            EXPECT_EQ(keypad->x(), std::max(0, screen->rect().center().x() - keypad->width() / 2));
            EXPECT_TRUE(screen->dtmfKeypadButton()->property("selected").toBool());
            QTest::keyClick(screen.get(), Qt::Key_NumberSign);
            EXPECT_EQ(keypad->digitsField()->text(), QStringLiteral("5#"));

            // A release inside the keypad keeps it; one outside closes it.
            QTest::mouseClick(screen.get(), Qt::LeftButton, {}, keypad->geometry().center());
            EXPECT_TRUE(keypad->isVisible());
            QTest::mouseClick(screen.get(), Qt::LeftButton, {}, QPoint(1, 1));
            EXPECT_FALSE(keypad->isVisible());
            EXPECT_FALSE(screen->dtmfKeypadButton()->property("selected").toBool());

            // A call ringing in has no DTMF button: its digits stay here.
            bob.mState = State::IncomingRinging;
            // Configured again because the changed state alone sends no notice; this is what makes
            // the banner drop the DTMF button.
            screen->configureForCallGroup(krel::string("solo"));
            ASSERT_FALSE(button->isVisible());
            r.log.clear();
            QTest::keyClick(screen.get(), Qt::Key_5);
            EXPECT_FALSE(keypad->isVisible());
            EXPECT_TRUE(r.log.empty());
        }
    });
}

TEST(CallProgressScreen, ACollapsedPanelHidesOrShowsTheActionCaptions) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        auto screen = r.make();
        screen->configureForCallGroup(krel::string("solo"));
        // Makes sure that the loop below has all the buttons to look at; over an empty list it
        // would pass without checking anything.
        ASSERT_EQ(screen->actionButtons().size(), 16);
        // Applied one after the other: the right panel leaves what the step before made.
        const struct {
            int panel;
            bool captions;
        } steps[] = {
            {CallProgressScreen::LeftPanel, false}, {CallProgressScreen::RightPanel, false},
            {CallProgressScreen::NoPanel, true},    {CallProgressScreen::RightPanel, true},
            {CallProgressScreen::LeftPanel, false},
        };
        for (const auto& step : steps) {
            screen->onCollapsedPanel(step.panel);
            for (QWidget* w : screen->actionButtons()) {
                // The cast is not checked at run time: it relies on actionButtons() holding
                // nothing but CallActionToolButton objects.
                const auto* button = static_cast<CallActionToolButton*>(w);
                EXPECT_EQ(button->isCaptionVisible(), step.captions)
                    << step.panel << " " << button->objectName().toStdString();
            }
        }
    });
}

TEST(CallProgressScreen, FocusOrderIsTheOpenKeypadOrTheBannersAndTheCallsWidgets) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        auto screen = r.make();
        showScreen(*screen);
        screen->configureForCallGroup(krel::string("solo"));
        const auto names = [](const QList<QWidget*>& widgets) {
            strings out;
            for (QWidget* w : widgets)
                out.push_back(w->objectName().toStdString());
            return out;
        };
        // The expected order is built from top to bottom: the top banner's buttons, the
        // participant's own widgets, then the bottom banner. It names buttons whether they show or
        // not; an established single call at the full level shows just five of the ten named
        // below.
        strings expected = {"recordCallButton", "callInfoButton", "switchToDialogLayoutButton"};
        for (const std::string& n : names(screen->participantWidget()->accessibilityWidgets()))
            expected.push_back(n);
        for (const char* n :
             {"mDtmfKeypadButton", "mAcceptTransferButton", "mRejectTransferButton",
              "mCompleteAttendedTransferButton", "mCancelRedirectButton", "mJoinCallButton",
              "mSplitCallButton", "mAddToCallButton", "mAttendedTransferCallButton", "mTransferCallButton"})
            expected.push_back(n);
        // The first ten of the sixteen buttons are named above; the remaining six follow in their
        // row order under whatever names they carry.
        for (QWidget* w : screen->actionButtons().mid(10))
            expected.push_back(w->objectName().toStdString());
        EXPECT_EQ(names(screen->accessibilityWidgets()), expected);

        screen->onDtmfKeypadButtonClicked();
        ASSERT_TRUE(screen->dtmfKeypad()->isVisible());
        QList<QWidget*> keypadOrder = screen->dtmfKeypad()->focusWidgets();
        // While the keypad is open, focus stays within it and the button that opened it, which
        // comes last; the banners and the call's widgets are left out.
        keypadOrder.append(screen->dtmfKeypadButton());
        EXPECT_EQ(screen->accessibilityWidgets(), keypadOrder);
    });
}

TEST(CallProgressScreen, TheCallControlLevelIsFollowedPerAccountAndRefreshesOnItsOwnTurn) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("other", State::Established, "Carol");
        // Set before the screen is configured, as the screen reads the account from the shown call
        // at that point and follows the level of that account.
        sdk.event("Bob")->accountId = krel::string("acc1");
        Recorder r(sdk);
        auto screen = r.make();
        screen->configureForCallGroup(krel::string("solo"));
        EXPECT_EQ(screen->featureLevel(), FeatureLevel::full);
        const strings full = {"mDtmfKeypadButton", "mJoinCallButton", "mAddToCallButton",
                              "mAttendedTransferCallButton", "mTransferCallButton"};
        EXPECT_EQ(shownActions(*screen), full);

        // The test now acts as the level service. The new level is delivered at once, but the
        // buttons are refreshed in a later turn of the event loop, so the callback never rebuilds
        // the banner while the service is still calling it.
        r.levels(FeatureLevel::no_transfer);
        EXPECT_EQ(shownActions(*screen), full) << "not inside the level's delivery";
        QCoreApplication::processEvents();
        EXPECT_EQ(shownActions(*screen),
                  (strings{"mDtmfKeypadButton", "mJoinCallButton", "mAddToCallButton"}));

        // The same level again asks for no refresh.
        screen->bottomBanner()->button(Action::join)->hide();
        // The join button hidden by hand is the marker: a refresh at this level would show it
        // again, so finding it still hidden after the events ran proves that the repeated level
        // was ignored.
        r.levels(FeatureLevel::no_transfer);
        QCoreApplication::processEvents();
        EXPECT_TRUE(screen->bottomBanner()->button(Action::join)->isHidden());

        // A group without a call follows no account.
        r.log.clear();
        screen->configureForCallGroup(krel::string("nowhere"));
        // The old subscription goes first, and no new "level of" line follows: without a call
        // there is no account to follow.
        EXPECT_EQ(r.log, (strings{"level of acc1 released", "configured"}));
    });
}

TEST(CallProgressScreen, TheWarningBandShowsWhileNoMicrophoneExists) {
    using Rurezizer::AudioDevice;
    const struct {
        const char* name;
        Rurezizer::AudioDeviceSnapshot devices;
        bool warned;
    } cases[] = {
        {"no devices", {}, true},
        {"speakers only", microphones({device("alsa_output.pci.analog-stereo", AudioDevice::canPlay)}), true},
        {"the SDK's stand-in for a missing source",
         microphones({device("NullInput", AudioDevice::canRecord)}), true},
        {"a sink's monitor",
         microphones({device("alsa_output.pci.analog-stereo.monitor", AudioDevice::canRecord)}), true},
        {"a microphone", oneMicrophone(), false},
        {"a microphone beside a monitor",
         microphones({device("alsa_output.pci.analog-stereo.monitor", AudioDevice::canRecord),
                      device("alsa_input.pci.analog-stereo", AudioDevice::canRecord)}),
         false},
    };
    withSdk([&cases](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        Recorder r(sdk);
        // Made while the recorder has no devices. All cases run on this one screen, so the band is
        // seen to come up and to go away again as the devices change.
        auto screen = r.make();
        screen->configureForCallGroup(krel::string("solo"));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Kept equal to the notice below, so the result is the same whether the screen uses
            // the snapshot it is handed or asks for the devices again.
            r.devices = c.devices;
            // As the SDK's device notices reach it.
            screen->onAudioDevicesChanged(c.devices);
            EXPECT_EQ(!screen->audioDeviceWarningContainer()->isHidden(), c.warned);
            EXPECT_EQ(screen->audioDeviceWarningLabel()->text(),
                      QStringLiteral("outgoing_audio_will_not_work_as_we_are_a"));
        }
    });
}

} // namespace
