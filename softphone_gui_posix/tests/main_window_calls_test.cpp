// The main window's call side against a recording host and a fake SDK: which calls it places and
// from where, the call command that waits for the default account, the incoming call's
// presentation by display mode (on a notification server) and its toast's buttons, and the call
// screen.
#include "Gui/MainApplicationScreen_Calls.h"
#include "app_test_support.h"
#include "main_window_test_support.h"
#include "toast_test_support.h"

#include "shared/EventHistory/Event.h"

#include <QPushButton>

#include <QTest>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using main_window_test::RecordingHost;
using toast_test::waitForEvents;

// One recorded placeCall request. The source is kept as its plain integer so that the defaulted
// comparison and the printing work field by field, and a whole vector of requests can be checked
// in one EXPECT_EQ.
struct Placed {
    QString number;
    std::int32_t source;
    QString dialAction;
    friend bool operator==(const Placed&, const Placed&) = default;
    // Found by gtest when a comparison fails: a request for 200 with the action voiceCall prints
    // as 200, the source's integer and voiceCall with slashes between.
    friend std::ostream& operator<<(std::ostream& out, const Placed& p) {
        return out << p.number.toStdString() << "/" << p.source << "/" << p.dialAction.toStdString();
    }
};

// Builds a call with one remote party, the display name being all that differs between calls. The
// direction is incoming even where a test goes on to report the call as dialled; the reported
// state is what those tests vary. The account is the fixture's default one, acc1.
CallEvent::Pointer makeCall(const char* displayName) {
    Event::Pointer event = Event::create(EventType::Call);
    event->direction = Rurezizer::EventHistory::DirectionIncoming;
    event->accountId = krel::string("acc1");
    Rurezizer::EventHistory::RemoteUser caller;
    caller.displayName = krel::string(displayName);
    caller.transportUri = krel::string("sip:bob@example.org");
    event->remoteUsers.push_back(std::move(caller));
    // The downcast is valid because the event was created with the type Call. The returned pointer
    // is made from the raw address while the local one still holds the object, which relies on a
    // reference count kept in the object itself.
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// Runs the call controller with its surroundings replaced by callbacks into this fixture. The
// callbacks read the members when they are called, so a test changes an answer midway by assigning
// to a member, without rebuilding the controller. Calls are recorded by address and compared by
// identity; the tests never look into a recorded pointer.
class MainWindowCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs the application object before the first widget, and the controller may create
        // its call screen while it is constructed.
        application.emplace();
        makeCalls();
    }
    // Kept apart from SetUp so that a test can change the host first and then build the controller
    // again, as the test of a window with its own call screen does.
    void makeCalls() {
        // The old controller goes before a new one is attached to the same host; on the first run
        // there is nothing to destroy.
        calls.reset();
        MainWindowCalls::Environment environment;
        environment.calls = [this] { return sdkCalls; };
        environment.holdCall = [this](const CallEvent::Pointer& call) { held.push_back(call.get()); };
        // Reports success for each request, so what the tests see in the list is the controller's
        // decision to dial, not the outcome of dialling.
        environment.placeCall = [this](const QString& number, CallUtils::CallSource source, const QString& dialAction) {
            placed.push_back({number, source.value(), dialAction});
            return true;
        };
        environment.defaultAccountId = [this] { return defaultAccount; };
        // Built from data and size, so the lookup doesn't depend on the SDK string being
        // terminated.
        environment.isRegistered = [this](const krel::string& id) {
            return registered.count(std::string(id.data(), static_cast<std::size_t>(id.size()))) > 0;
        };
        environment.hasEstablishedCall = [this] { return establishedCall; };
        environment.incomingCallDisplayMode = [this] { return displayMode; };
        // Membership goes by address. Erasing a call from the set is how a test makes it vanish
        // between the toast and the click on its button.
        environment.holdsCall = [this](const CallEvent::Pointer& call) { return repository.count(call.get()) > 0; };
        environment.acceptCall = [this](const CallEvent::Pointer& call) {
            accepted.push_back(call.get());
            return true;
        };
        environment.rejectCall = [this](const CallEvent::Pointer& call) {
            rejected.push_back(call.get());
            return true;
        };
        environment.hangupCall = [this](const CallEvent::Pointer& call) {
            hungUp.push_back(call.get());
            return true;
        };
        // Time comes from the fixture's clock, so the two-minute limit is tested by moving a value
        // instead of sleeping.
        environment.now = [this] { return clock.now; };
        environment.closeTerminalCalls = [this] { ++sweeps; };
        environment.autoAcceptTransfers = [this] { return autoAcceptTransfers; };
        // Hands back whatever call the test has prepared. A null pointer stands for an acceptance
        // that started no new call.
        environment.acceptTransferOffer = [this](const CallEvent::Pointer& call) {
            transfersAccepted.push_back(call.get());
            return transferredCall;
        };
        environment.rejectTransferOffer = [this](const CallEvent::Pointer& call) { transfersRejected.push_back(call.get()); };
        environment.focusHandlingActive = [this] { return keyboardNavigation; };
        environment.activateFocusScope = [this](Rurezizer::Accessibility::FocusScopeId scope) { focusScopes.push_back(scope); };
        calls.emplace(host, std::move(environment));
    }
    // The controller goes first because it works on the host, then the host's widgets, and the
    // application last, since widgets must not outlive it.
    void TearDown() override {
        calls.reset();
        host.deleteWidgets();
        application.reset();
    }

    // Empty until SetUp fills it. When the derived fixture skips before that, TearDown still runs,
    // and resetting an empty optional does nothing.
    std::optional<app_test::Application> application;
    main_window_test::KeyTranslation translation;
    RecordingHost host;
    main_window_test::FakeClock clock;
    std::vector<CallEvent::Pointer> sdkCalls;
    std::vector<const CallEvent*> held;
    std::vector<Placed> placed;
    // Together with the registered set below, this makes the starting state one in which a command
    // can be dialled at once. Tests of waiting commands clear one of the two.
    krel::optional<krel::string> defaultAccount = krel::string("acc1");
    std::set<std::string> registered{"acc1"};
    bool establishedCall = false;
    QString displayMode = QStringLiteral("all");
    // Answers holdsCall and is independent of sdkCalls, the list whose calls get held when a new
    // one is placed.
    std::set<const CallEvent*> repository;
    std::vector<const CallEvent*> accepted;
    std::vector<const CallEvent*> rejected;
    std::vector<const CallEvent*> hungUp;
    int sweeps = 0;
    bool autoAcceptTransfers = true;
    std::vector<const CallEvent*> transfersAccepted;
    std::vector<const CallEvent*> transfersRejected;
    CallEvent::Pointer transferredCall;
    bool keyboardNavigation = false;
    std::vector<Rurezizer::Accessibility::FocusScopeId> focusScopes;
    // Declared last, so that it would be destroyed before the host and the lists its callbacks
    // refer to, even without TearDown.
    std::optional<MainWindowCalls> calls;
};

TEST_F(MainWindowCallsTest, InitiateCallHoldsEveryOtherCallAndPlacesUnlessTheDialActionIsOff) {
    const CallEvent::Pointer first = makeCall("One");
    const CallEvent::Pointer second = makeCall("Two");
    sdkCalls = {first, second};
    // The match with "off" is exact: "Off" is treated like any other action and handed on
    // unchanged, and so is the empty one.
    const struct {
        const char* dialAction;
        bool places;
    } cases[] = {{"off", false}, {"", true}, {"voiceCall", true}, {"Off", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialAction);
        held.clear();
        placed.clear();
        calls->initiateCall(QStringLiteral("123"), CallUtils::CallSource::Keypad(), QString::fromUtf8(c.dialAction));
        // Checked in each row, including the one that places nothing: holding the other calls
        // comes regardless of the dial action, in the order of the SDK's list.
        EXPECT_EQ(held, (std::vector<const CallEvent*>{first.get(), second.get()}));
        if (c.places) {
            EXPECT_EQ(placed, (std::vector<Placed>{{"123", CallUtils::CallSource::Keypad().value(), c.dialAction}}));
        } else {
            EXPECT_TRUE(placed.empty());
        }
    }
}

TEST_F(MainWindowCallsTest, ACommandWithARegisteredDefaultAccountDialsOrFillsTheDialPadByItsSchemeAndDialAction) {
    const std::int32_t external = CallUtils::CallSource::ExternalCommand().value();
    // With no dial action the scheme decides: tel in either case dials, while sip just fills the
    // dial pad. Giving sip a dial action makes it dial as well.
    const struct {
        const char* scheme;
        const char* dialAction;
        bool places;
    } cases[] = {
        {"tel", "", true},
        {"TEL", "", true},
        {"sip", "", false},
        {"sip", "voiceCall", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + "/" + c.dialAction);
        placed.clear();
        host.layouts.clear();
        host.dialPadNumbers.clear();
        // The host counts over all rows, so each row compares with the count it started from.
        const int fronts = host.broughtToFront;
        calls->processInitiateCallCommand(QString::fromUtf8(c.scheme), QStringLiteral("200"), QString::fromUtf8(c.dialAction));
        EXPECT_EQ(host.broughtToFront, fronts + 1);
        EXPECT_FALSE(calls->hasPendingCallCommand());
        if (c.places) {
            EXPECT_EQ(placed, (std::vector<Placed>{{"200", external, c.dialAction}}));
            EXPECT_TRUE(host.dialPadNumbers.empty());
        } else {
            EXPECT_TRUE(placed.empty());
            // Filling the pad means opening its page first and then handing over the number; a
            // command that was dialled leaves the number field alone.
            EXPECT_EQ(host.layouts, (std::vector<std::pair<std::int32_t, bool>>{{MainWindowHost::DialPadLayout, true}}));
            EXPECT_EQ(host.dialPadNumbers, std::vector<QString>{"200"});
        }
    }
}

// A call command waits for the default account; other accounts' registrations leave it waiting,
// and it is dialled from the default account only while it is at most two minutes old.
TEST_F(MainWindowCallsTest, AKeptCommandIsPlacedAtTheDefaultAccountsRegistrationWhileItIsFresh) {
    // A command that had to wait is placed with the source QuickDial, whereas one dialled at once
    // carries ExternalCommand. The difference is part of what is checked.
    const std::int32_t quickDial = CallUtils::CallSource::QuickDial().value();
    // The limit is inclusive: an age of 120 seconds still dials, 121 seconds drops the command.
    const struct {
        const char* name;
        std::chrono::seconds waited;
        bool places;
    } cases[] = {
        {"at once", std::chrono::seconds(0), true},
        {"exactly two minutes", std::chrono::seconds(120), true},
        {"past two minutes", std::chrono::seconds(121), false},
        {"an hour", std::chrono::seconds(3600), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        placed.clear();
        // The default account stays acc1 but is no longer registered, which is what makes the
        // controller keep the command instead of dialling it.
        registered.clear();
        calls->processInitiateCallCommand(QStringLiteral("sip"), QStringLiteral("first"), QStringLiteral("voiceCall"));
        // A later command takes the earlier one's place.
        calls->processInitiateCallCommand(QStringLiteral("sip"), QStringLiteral("second"), QStringLiteral("voiceCall"));
        EXPECT_TRUE(placed.empty());
        EXPECT_EQ(calls->pendingCallNumber(), QStringLiteral("second"));
        // The clock is never set back, so only the age since the command counts. The third row
        // starts at 120 seconds and ends at 241, and its command is 121 seconds old.
        clock.now += c.waited;
        // An account other than the default one returns false and leaves the command in place,
        // even when the command is already too old.
        EXPECT_FALSE(calls->placePendingCallCommand(krel::string("acc2")));
        EXPECT_TRUE(calls->hasPendingCallCommand());
        // False has a second meaning here: a stale command is refused and also discarded, as the
        // next check shows. The registered set is still empty, so the id passed in is itself taken
        // as the news of the registration.
        EXPECT_EQ(calls->placePendingCallCommand(krel::string("acc1")), c.places);
        EXPECT_FALSE(calls->hasPendingCallCommand());
        if (c.places) {
            EXPECT_EQ(placed, (std::vector<Placed>{{"second", quickDial, "voiceCall"}}));
        } else {
            EXPECT_TRUE(placed.empty());
        }
        // Placed or dropped, it is gone.
        EXPECT_FALSE(calls->placePendingCallCommand(krel::string("acc1")));
    }
}

TEST_F(MainWindowCallsTest, ACommandWithoutDefaultAccountWaitsForTheOneThatBecomesDefault) {
    // Having acc1 registered is not enough: without a default account the command has no account
    // to go out from.
    defaultAccount.reset();
    calls->processInitiateCallCommand(QStringLiteral("tel"), QStringLiteral("300"), QString());
    EXPECT_TRUE(placed.empty());
    // A command that is merely kept doesn't raise the window, unlike one handled at once.
    EXPECT_EQ(host.broughtToFront, 0);
    // No account matches while there is no default, so the registration of acc1 leaves the command
    // waiting until acc1 is made the default below.
    EXPECT_FALSE(calls->placePendingCallCommand(krel::string("acc1")));
    EXPECT_TRUE(calls->hasPendingCallCommand());
    defaultAccount = krel::string("acc1");
    EXPECT_TRUE(calls->placePendingCallCommand(krel::string("acc1")));
    EXPECT_EQ(placed.size(), 1u);
}

TEST_F(MainWindowCallsTest, TheCallScreenShowsTheLatestLiveCallEndsItAndTheEarlierPageComesBack) {
    auto* screen = calls->callScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(host.callScreen, screen);
    EXPECT_TRUE(screen->isHidden());
    // Stands for the page the user was on before the call. The controller has to remember it when
    // the call screen appears, because the current page changes during the call.
    host.current = 6;

    const CallEvent::Pointer call = makeCall("Bob");
    calls->onCallStateChanged(Call::State::Ringing, call);
    EXPECT_FALSE(screen->isHidden());
    EXPECT_EQ(screen->partyText(), QStringLiteral("Bob"));
    EXPECT_EQ(screen->stateText(), QStringLiteral("Ringing"));
    calls->onCallStateChanged(Call::State::Established, call);
    EXPECT_EQ(screen->stateText(), QStringLiteral("Established"));

    // The click runs its handler before it returns, so the request is recorded by the next line.
    // It only asks for the hangup; the test reports the end of the call itself further down.
    screen->findChild<QPushButton*>(QStringLiteral("endCallButton"))->click();
    EXPECT_EQ(hungUp, std::vector<const CallEvent*>{call.get()});

    // The call screen took the dial-pad page; the history page comes back with the end.
    host.current = MainWindowHost::DialPadLayout;
    calls->onCallStateChanged(Call::State::Terminated, call);
    EXPECT_TRUE(screen->isHidden());
    // Page 6 is the remembered one, not the dial pad that was current when the call ended. The
    // flag is false here, while opening the pad for a command passes true.
    EXPECT_EQ(host.layouts.back(), (std::pair<std::int32_t, bool>{6, false}));
}

// A window with a call screen of its own gets no screen from the controller: the shown call's group
// goes there, except while the call rings in, and the screen's empty place follows the call.
// Only a redirect that goes on brings the keypad page forward; the others leave the window as it is
// (a failed one brings its group back, which needs the SDK's calls: see the call screens' system test).
TEST_F(MainWindowCallsTest, ARedirectInProgressBringsTheKeypadPageForward) {
    namespace Redirect = Call::Redirection;
    const struct {
        Redirect::RedirectState state;
        int keypads;
    } cases[] = {
        {Redirect::RedirectState::SourceAssigned(), 0}, {Redirect::RedirectState::TargetAssigned(), 0},
        {Redirect::RedirectState::InProgress(), 1},     {Redirect::RedirectState::Succeeded(), 0},
        {Redirect::RedirectState::Failed(), 0},         {Redirect::RedirectState::Cancelled(), 0},
    };
    // The keypad count is cleared for each row, so a state that should leave the window alone must
    // yield 0 on its own and can't hide behind an earlier row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state.to_string().data());
        host.dialPadKeypads = 0;
        Redirect::Callbacks::StateChangeData data;
        data.flowType = Redirect::RedirectType::BlindTransfer();
        data.state = c.state;
        calls->onRedirectStateChanged(data);
        EXPECT_EQ(host.dialPadKeypads, c.keypads);
    }
}

TEST_F(MainWindowCallsTest, AWindowWithItsOwnCallScreenIsToldTheGroupAndWhatTheCallDoes) {
    // The order matters: the controller goes before the widgets it may still use, and the host's
    // flag is set before the new controller is built, as that one already has no call screen right
    // after construction.
    calls.reset();
    host.deleteWidgets();
    host.ownCallScreen = true;
    makeCalls();
    EXPECT_EQ(calls->callScreen(), nullptr);
    EXPECT_EQ(host.callScreen, nullptr);

    const CallEvent::Pointer bob = makeCall("Bob");
    const CallEvent::Pointer carol = makeCall("Carol");
    // The rows are one running story, not separate cases, and each depends on the calls left by
    // those above. The window is told when the shown call or what it does changes: Carol being
    // dialled counts, but her move from Trying to Ringing keeps the same text and is not told
    // again.
    const struct {
        const char* name;
        const CallEvent::Pointer& call;
        Call::State::Type state;
        const char* text;
        bool told;
    } steps[] = {
        {"Bob rings in", bob, Call::State::IncomingRinging, "there_is_an_incoming_call", false},
        {"Bob is ignored", bob, Call::State::IncomingIgnored, "there_is_an_incoming_call", false},
        {"Bob is answered", bob, Call::State::Established, "call_in_progress", true},
        {"a repeated notice", bob, Call::State::Established, "call_in_progress", false},
        {"Carol is dialled", carol, Call::State::Trying, "dialing_in_progress", true},
        {"Carol rings", carol, Call::State::Ringing, "dialing_in_progress", false},
        {"Carol hangs up, Bob is left", carol, Call::State::Terminated, "call_in_progress", true},
        {"Bob hangs up", bob, Call::State::Terminated, "there_is_no_active_call", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        host.shownGroups = 0;
        calls->onCallStateChanged(step.state, step.call);
        // Fatal, because taking the last element of an empty list is undefined.
        ASSERT_FALSE(host.emptyCallScreenTexts.empty());
        EXPECT_EQ(host.emptyCallScreenTexts.back(), QString::fromLatin1(step.text));
        EXPECT_EQ(host.shownGroups, step.told ? 1 : 0);
    }
}

// Ended calls are closed after the notice, once for ends that came before the sweep ran.
TEST_F(MainWindowCallsTest, EndedCallsAreSweptOnceAfterTheNotice) {
    const CallEvent::Pointer first = makeCall("One");
    const CallEvent::Pointer second = makeCall("Two");
    calls->onCallStateChanged(Call::State::Established, first);
    calls->onCallStateChanged(Call::State::Ringing, second);
    // Runs whatever the two notices may have queued, which shows that live states don't schedule a
    // sweep.
    QCoreApplication::processEvents();
    EXPECT_EQ(sweeps, 0) << "no call has ended";
    // Two different end states, Terminated and Busy, arrive before the event loop runs again, so
    // both must be covered by one sweep.
    calls->onCallStateChanged(Call::State::Terminated, first);
    calls->onCallStateChanged(Call::State::Busy, second);
    EXPECT_EQ(sweeps, 0) << "the receivers after this one still hear of the end";
    ASSERT_TRUE(waitForEvents([&] { return sweeps > 0; }));
    // Gives a second queued sweep, if there were one, the chance to run before the count is
    // compared with 1.
    QCoreApplication::processEvents();
    EXPECT_EQ(sweeps, 1);
    // After a sweep has run, a new end must schedule the next one; a marker left set from the
    // first round would keep the count at 1.
    calls->onCallStateChanged(Call::State::Terminated, makeCall("Three"));
    ASSERT_TRUE(waitForEvents([&] { return sweeps == 2; }));
}

// With keyboard navigation on, the focus follows a call a moment after its state changes: onto the
// call screen while it rings or is dialled, and at its end onto the call screen while another call
// is live, else onto the list. A repeated state leaves the focus where the user has put it since.
TEST_F(MainWindowCallsTest, WithKeyboardNavigationTheFocusFollowsTheCalls) {
    using Rurezizer::Accessibility::FocusScopeId;
    using Scopes = std::vector<FocusScopeId>;
    const CallEvent::Pointer first = makeCall("One");
    const CallEvent::Pointer second = makeCall("Two");
    calls->onCallStateChanged(Call::State::Trying, first);
    // To show that nothing happens, the wait has to outlast the delay; twice its length leaves a
    // margin.
    QTest::qWait(2 * MainWindowCalls::focusFollowDelayMs);
    EXPECT_EQ(focusScopes, Scopes{}) << "navigation off";

    keyboardNavigation = true;
    // The steps build on each other. The first call was reported as Trying while navigation was
    // off, so Ringing is a new state and moves the focus. Busy counts as an end, and with the
    // second call already gone it sends the focus to the list.
    const struct {
        const char* name;
        Call::State::Type state;
        const CallEvent::Pointer& call;
        Scopes expected;
    } steps[] = {
        {"dialling", Call::State::Ringing, first, {FocusScopeId::DetailsPane}},
        {"the same state again", Call::State::Ringing, first, {}},
        {"talking moves nothing", Call::State::Established, first, {}},
        {"a second call rings in", Call::State::IncomingRinging, second, {FocusScopeId::DetailsPane}},
        {"one ends, one is live", Call::State::Terminated, second, {FocusScopeId::DetailsPane}},
        {"the last ends", Call::State::Busy, first, {FocusScopeId::MasterPane}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        focusScopes.clear();
        calls->onCallStateChanged(step.state, step.call);
        EXPECT_EQ(focusScopes, Scopes{}) << "not at once";
        // A step without a move must wait out the full delay, while an expected move ends the wait
        // as soon as it is recorded.
        if (step.expected.empty())
            QTest::qWait(2 * MainWindowCalls::focusFollowDelayMs);
        else
            ASSERT_TRUE(waitForEvents([&] { return !focusScopes.empty(); }));
        EXPECT_EQ(focusScopes, step.expected);
    }
}

// Between the checks the call screen is used as the witness: the party it names tells which call
// the controller chose to show.
TEST_F(MainWindowCallsTest, AnOfferedTransferIsAcceptedByThePreferenceElseTheCallIsShown) {
    const CallEvent::Pointer offered = makeCall("Bob");
    transferredCall = makeCall("Carol");
    calls->onCallStateChanged(Call::State::Established, offered);
    calls->onTransferOffered(offered);
    EXPECT_EQ(transfersAccepted, std::vector<const CallEvent*>{offered.get()});
    EXPECT_EQ(calls->callScreen()->partyText(), QStringLiteral("Carol"));

    // Accepting started no call: the screen stays.
    transferredCall = CallEvent::Pointer();
    calls->onTransferOffered(offered);
    EXPECT_EQ(transfersAccepted.size(), 2u);
    EXPECT_EQ(calls->callScreen()->partyText(), QStringLiteral("Carol"));

    autoAcceptTransfers = false;
    // Puts Dave on the screen first, so that Bob's name afterwards proves the offer brought his
    // call back.
    const CallEvent::Pointer other = makeCall("Dave");
    calls->onCallStateChanged(Call::State::Established, other);
    calls->onTransferOffered(offered);
    EXPECT_EQ(transfersAccepted.size(), 2u);
    EXPECT_EQ(calls->callScreen()->partyText(), QStringLiteral("Bob"));

    // The call screen's buttons answer the offer the preference left open.
    calls->rejectTransferOffer(offered);
    EXPECT_EQ(transfersRejected, std::vector<const CallEvent*>{offered.get()});
    EXPECT_EQ(transfersAccepted.size(), 2u);
    transferredCall = makeCall("Erin");
    // The explicit answer works with the preference off and takes the same route as the automatic
    // one: the count goes from 2 to 3 and the call it yields is shown.
    calls->acceptTransferOffer(offered);
    EXPECT_EQ(transfersAccepted.size(), 3u);
    EXPECT_EQ(calls->callScreen()->partyText(), QStringLiteral("Erin"));
}

// Adds a private message bus with a notification server to the call fixture, so that toasts are
// checked as the server receives them and their buttons are pressed from the server's side.
class MainWindowIncomingCallTest : public MainWindowCallsTest {
protected:
    void SetUp() override {
        // Comes before anything is set up. The skip leaves SetUp at once and the test body doesn't
        // run, while TearDown then finds the optionals empty.
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        MainWindowCallsTest::SetUp();
        // The server and the toast scope are both built from the bus, so it is made first here and
        // released last in TearDown.
        bus.emplace();
        server.emplace(*bus);
        scope.emplace(bus->connection);
    }
    void TearDown() override {
        scope.reset();
        server.reset();
        bus.reset();
        MainWindowCallsTest::TearDown();
    }

    // Announces the call and lets the next change of the repository present it.
    void ring(const CallEvent::Pointer& call) {
        // The toast's buttons ask holdsCall later, so a call missing from this set would count as
        // gone when it is answered.
        repository.insert(call.get());
        calls->onIncomingCallEvent(call);
        calls->onCallStateChanged(Call::State::IncomingRinging, call);
        calls->onCallRepositoryChanged();
    }

    std::optional<toast_test::PrivateBus> bus;
    std::optional<toast_test::NotificationServer> server;
    std::optional<toast_test::ToastBusScope> scope;
};

TEST_F(MainWindowIncomingCallTest, TheDisplayModeDecidesOnBringingToTheFrontAndTheToast) {
    // The mode is compared exactly: "ALL" behaves like "none", without a toast or a raised window.
    // An established call doesn't change either of these; it just keeps the ringing call from
    // taking over the screen.
    const struct {
        const char* mode;
        bool established;
        int fronts;
        bool toast;
        bool takesScreen;
    } cases[] = {
        {"all", false, 1, true, true},
        {"notification", false, 0, true, true},
        {"none", false, 0, false, true},
        {"ALL", false, 0, false, true},
        {"all", true, 1, true, false},
        {"notification", true, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.established ? " during an established call" : ""));
        displayMode = QString::fromUtf8(c.mode);
        establishedCall = c.established;
        host.layouts.clear();
        const int fronts = host.broughtToFront;
        // The server keeps every toast since the test began, so a row expects this number plus
        // one, or the same number when its mode raises none.
        const std::size_t notified = server->notifyCalls().size();
        const CallEvent::Pointer call = makeCall("Bob");
        ring(call);
        EXPECT_EQ(host.broughtToFront - fronts, c.fronts);
        EXPECT_EQ(!host.layouts.empty(), c.takesScreen);
        const auto toasts = server->notifyCalls();
        ASSERT_EQ(toasts.size(), notified + (c.toast ? 1 : 0));
        if (c.toast) {
            EXPECT_EQ(toasts.back().summary, QStringLiteral("incoming_call"));
            // The translation in the fixture shows the text keys themselves, so this is the key
            // incoming_call_from followed by the caller's name.
            EXPECT_EQ(toasts.back().body, QStringLiteral("incoming_call_fromBob"));
            // Desktop notifications list actions as pairs of key and label. The first pair is the
            // click on the toast itself, with an empty label; the keys 6, 7 and 8 are the ones the
            // server sends back for the buttons.
            EXPECT_EQ(toasts.back().actions,
                      (QStringList{"default", "", "6", "show", "7", "answer_call", "8", "reject"}));
        }
        // Presented once: a further change of the repository raises nothing more.
        calls->onCallRepositoryChanged();
        EXPECT_EQ(server->notifyCalls().size(), toasts.size());
        EXPECT_EQ(host.broughtToFront - fronts, c.fronts);
        // Ends the row's call so that the next row doesn't start with a live one on the screen.
        calls->onCallStateChanged(Call::State::Terminated, call);
    }
}

TEST_F(MainWindowIncomingCallTest, AnswerAndRejectActOnTheCallOnlyWhileItExists) {
    // In this mode ringing alone doesn't raise the window, so a raised window in the counts below
    // comes from the button.
    displayMode = QStringLiteral("notification");
    const struct {
        const char* name;
        const char* key;
        bool stillThere;
        std::size_t accepted;
        std::size_t rejected;
        int fronts;
    } cases[] = {
        {"answer", "7", true, 1, 0, 1},
        {"reject", "8", true, 0, 1, 0},
        {"answer after the call went", "7", false, 0, 0, 0},
        {"reject after the call went", "8", false, 0, 0, 0},
        {"show", "6", true, 0, 0, 1},
    };
    // The server numbers its toasts from 1 and each row raises one, so counting along gives the
    // id: the third row's toast is 3.
    uint id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        accepted.clear();
        rejected.clear();
        const int fronts = host.broughtToFront;
        const CallEvent::Pointer call = makeCall("Bob");
        ring(call);
        ++id;
        // The server's answer names the toast's id; an action for an id not yet answered is nobody's.
        ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
        // The call goes after its toast is up, which is the case of a user clicking a toast that
        // has outlived its call.
        if (!c.stillThere)
            repository.erase(call.get());
        server->emitActionInvoked(id, QString::fromUtf8(c.key));
        // The toast is finished with whichever button was pressed, even when the call is gone.
        // Waiting for this makes sure the action has been handled before the lists are checked,
        // also in rows that expect nothing.
        ASSERT_TRUE(waitForEvents([&] { return Rurezizer::posix::pendingToastCount() == 0; }));
        EXPECT_EQ(accepted.size(), c.accepted);
        EXPECT_EQ(rejected.size(), c.rejected);
        EXPECT_EQ(host.broughtToFront - fronts, c.fronts);
        // The size check above doesn't stop the test, but this guard looks at the expected count,
        // so the first element is read just in rows that should have one.
        if (c.accepted == 1) {
            EXPECT_EQ(accepted.front(), call.get());
        }
        if (c.rejected == 1) {
            EXPECT_EQ(rejected.front(), call.get());
        }
        calls->onCallStateChanged(Call::State::Terminated, call);
    }
}

// Two calls announced before the repository changed: only the later one is presented.
TEST_F(MainWindowIncomingCallTest, TheLaterOfTwoAnnouncedCallsIsTheOnePresented) {
    const CallEvent::Pointer first = makeCall("First");
    const CallEvent::Pointer second = makeCall("Second");
    // Neither call is put in the repository set or given a state here: the announcement and the
    // next repository change are enough to present a call.
    calls->onIncomingCallEvent(first);
    calls->onIncomingCallEvent(second);
    calls->onCallRepositoryChanged();
    const auto toasts = server->notifyCalls();
    // Fatal, since the next line reads the first toast. The count also shows that the first call
    // isn't presented later on as a leftover.
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts.front().body, QStringLiteral("incoming_call_fromSecond"));
    EXPECT_EQ(calls->callScreen()->partyText(), QStringLiteral("Second"));
}

} // namespace
