// The main window's reactions against a recording host, a fake SDK and a confirmation that the test
// answers: the registration bars, the call command placed at the default account's registration,
// the do-not-disturb button, settings changes, provisioning commands, links, the network coming
// back, and sleep and wake from a mock logind.
#include "Gui/MainApplicationScreen_Calls.h"
#include "Gui/MainApplicationScreen_Reactions.h"
#include "app_test_support.h"
#include "main_window_test_support.h"
#include "toast_test_support.h"

#include "shared/NetworkType.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using main_window_test::RecordingHost;
using toast_test::waitForEvents;

// Casts without checking, so the tables of reports below can hold plain integers and report()
// turns each into the enumeration.
Registrator::State::Type state(std::int32_t value) {
    return static_cast<Registrator::State::Type>(value);
}
// The registration states as the SDK numbers them (Registrator/AgentState.h).
constexpr std::int32_t NotRegistered = 2;
// Reported only between two refusals, to show that leaving the unauthorized state for a moment
// makes the next refusal a new one with its own bar.
constexpr std::int32_t Registering = 4;
constexpr std::int32_t Registered = 5;
constexpr std::int32_t Unauthorized = 7;

// Stores the question and its callback and returns at once, so a test can check that nothing has
// happened yet and then decide the answer itself. Answers are given in the order the questions
// came.
class AnsweringConfirmation final : public Confirmation {
public:
    void ask(const QString&, const QString& question, std::function<void(bool yes)> answer) override {
        questions.push_back(question);
        answers.push_back(std::move(answer));
    }
    // Answers the oldest open question.
    void answer(bool yes) {
        // Calling front() on an empty vector is undefined, so the check has to be fatal. It leaves
        // only this helper; the calling test runs on with the failure recorded.
        ASSERT_FALSE(answers.empty());
        // The callback is taken out of the list before it runs, so one that asks a further
        // question can append to the vector without disturbing the function being executed.
        auto first = std::move(answers.front());
        answers.erase(answers.begin());
        first(yes);
    }
    // Keeps answered questions too, unlike the callbacks, so its size counts everything asked so
    // far. A test that wants a fresh count clears it itself.
    std::vector<QString> questions;
    std::vector<std::function<void(bool)>> answers;
};

// Each environment function reads a field of the fixture when it is called, so a test changes a
// field and the next query sees the new value. What the controllers ask for is recorded in other
// fields and in the host.
class MainWindowReactionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs an application object before any widget exists, and makeReactions() below leads
        // to the do-not-disturb button being made.
        application.emplace();
        MainWindowCalls::Environment callEnvironment;
        callEnvironment.calls = [] { return std::vector<MainWindowCalls::CallEventPointer>(); };
        callEnvironment.holdCall = [](const MainWindowCalls::CallEventPointer&) {};
        callEnvironment.placeCall = [this](const QString& number, CallUtils::CallSource source, const QString& dialAction) {
            placed.push_back(number + "/" + QString::number(source.value()) + "/" + dialAction);
            return true;
        };
        // The default account is fixed as acc1; a report for acc2 therefore stands for some other
        // account.
        callEnvironment.defaultAccountId = [] { return krel::optional<krel::string>(krel::string("acc1")); };
        // Independent of report(): a Registered report does not change this flag. It stays false
        // unless a test sets it, so a call command is kept rather than dialled at once.
        callEnvironment.isRegistered = [this](const krel::string&) { return defaultRegistered; };
        callEnvironment.hasEstablishedCall = [] { return false; };
        callEnvironment.incomingCallDisplayMode = [] { return QStringLiteral("all"); };
        callEnvironment.now = [this] { return clock.now; };
        // Must exist before makeReactions(), which hands the reactions a reference to it.
        calls.emplace(host, std::move(callEnvironment));

        makeReactions();
    }
    // A controller that has heard of no account yet.
    void makeReactions() {
        // The old controller goes while its button still exists; only then is the button deleted.
        // On the first call both are empty, which reset() and delete accept.
        reactions.reset();
        delete host.dndButton;
        // Cleared so that no dangling pointer remains; building the new controller below gives the
        // host a fresh button.
        host.dndButton = nullptr;
        MainWindowReactions::Environment environment;
        // Any id other than acc1 is titled "Home", which is how bars for acc2 are told apart from
        // those for acc1.
        environment.accountTitle = [](const krel::string& id) {
            return id.view() == krel::string_ref("acc1") ? QStringLiteral("Office") : QStringLiteral("Home");
        };
        environment.regLocationPolicy = [this] { return locationPolicy; };
        environment.isDndActive = [this] { return dnd; };
        environment.setDndActive = [this](bool on) { dnd = on; };
        environment.playDndOffTone = [this] { ++dndTones; };
        environment.showImmediateDnd = [this] { return showDnd; };
        environment.alwaysOnTop = [this] { return alwaysOnTop; };
        environment.audioDebug = [this] { return audioDebug; };
        environment.clearDiagnosticData = [this] { ++diagnosticClears; };
        environment.provisioningCode = [this] { return provisioningCode; };
        environment.storedCloudUserName = [this] { return storedUser; };
        environment.reprovision = [this] { ++reprovisions; };
        environment.resetAndReprovision = [this](const ProvisioningCommand& command) { resets.push_back(command.cloudId); };
        // Construction already has effects: the host gets its button and the always-on-top setting
        // is applied once.
        reactions.emplace(host, *calls, confirmation, std::move(environment));
    }
    void TearDown() override {
        // Teardown reverses the setup: the reactions refer to the calls, so they go first, and the
        // widgets have to be gone before the application object is.
        reactions.reset();
        calls.reset();
        host.deleteWidgets();
        application.reset();
    }

    void report(const char* account, std::int32_t value) { reactions->dirizivStateChanged(krel::string(account), state(value)); }

    std::optional<app_test::Application> application;
    // Expected texts in these tests are translation keys with their argument, such as
    // "registration_succeeded(Office)", not wording in some language.
    main_window_test::KeyTranslation translation;
    RecordingHost host;
    main_window_test::FakeClock clock;
    AnsweringConfirmation confirmation;
    std::vector<QString> placed;
    bool defaultRegistered = false;
    QString locationPolicy = QStringLiteral("none");
    bool dnd = false;
    int dndTones = 0;
    bool showDnd = true;
    bool alwaysOnTop = false;
    // Starts on, so that switching it off is a change the controller can notice.
    bool audioDebug = true;
    int diagnosticClears = 0;
    QString provisioningCode = QStringLiteral("cloud7?region=eu");
    QString storedUser = QStringLiteral("alice");
    int reprovisions = 0;
    std::vector<QString> resets;
    std::optional<MainWindowCalls> calls;
    std::optional<MainWindowReactions> reactions;
};

// The previous state is kept per account. For acc1 reporting 5, 5, 2, 5 the first 5 shows a bar,
// the second repeats the state and shows none, 2 shows none under the policy "none", and the last
// 5 shows a bar again: two in all. The location bar differs, since it is shown for a repeated
// report as well.
TEST_F(MainWindowReactionsTest, RegistrationReportsShowTheirBarsByTheAccountsPreviousState) {
    const struct {
        const char* name;
        std::vector<std::pair<const char*, std::int32_t>> reports;
        const char* policy;
        std::vector<QString> bars;
    } cases[] = {
        {"registered once, again, after a failure",
         {{"acc1", Registered}, {"acc1", Registered}, {"acc1", NotRegistered}, {"acc1", Registered}},
         "none",
         {"registration_succeeded(Office)", "registration_succeeded(Office)"}},
        {"two accounts each once", {{"acc1", Registered}, {"acc2", Registered}, {"acc1", Registered}}, "none",
         {"registration_succeeded(Office)", "registration_succeeded(Home)"}},
        {"unauthorized twice in a row", {{"acc1", Unauthorized}, {"acc1", Unauthorized}}, "none",
         {"account_unauthorized(Office)"}},
        {"unauthorized, registering, unauthorized", {{"acc1", Unauthorized}, {"acc1", Registering}, {"acc1", Unauthorized}},
         "none",
         {"account_unauthorized(Office)", "account_unauthorized(Office)"}},
        {"not registered while a location is required", {{"acc1", NotRegistered}, {"acc1", NotRegistered}}, "required",
         {"registration_failed_location_required", "registration_failed_location_required"}},
        {"the policy compares exactly", {{"acc1", NotRegistered}}, "Required", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with accounts never heard of.
        makeReactions();
        // The host outlives the controller, so the bars of the previous case would otherwise be
        // counted in this one.
        host.bars.clear();
        locationPolicy = QString::fromUtf8(c.policy);
        for (const auto& [account, value] : c.reports)
            report(account, value);
        EXPECT_EQ(host.barMessages(), c.bars);
        for (const NotificationBarRequest& bar : host.bars) {
            EXPECT_TRUE(bar.showDuringCalls);
            EXPECT_EQ(bar.position, NotificationBarRequest::Bottom);
            EXPECT_EQ(bar.kind, 0);
            // Only the location bar asks the user for something: it stays until closed and carries
            // the "Grant" action. The others go after five seconds and have an empty action id.
            const bool location = bar.message == QStringLiteral("registration_failed_location_required");
            EXPECT_EQ(bar.displayTimeMs, location ? NotificationBarRequest::untilClosed : 5000);
            EXPECT_EQ(bar.action.id, location ? QStringLiteral("Grant") : QString());
        }
    }
}

// The kept outside call goes out at the default account's registration only, and not at all once
// it has waited more than two minutes.
TEST_F(MainWindowReactionsTest, AKeptCallIsPlacedAtTheDefaultAccountsRegistrationAndExpires) {
    // The default account is not registered here, so the command is kept instead of dialled.
    calls->processInitiateCallCommand(QStringLiteral("sip"), QStringLiteral("sip:bob@127.0.0.1"), QStringLiteral("voiceCall"));
    report("acc2", Registered);
    EXPECT_TRUE(placed.empty());
    // The report itself releases the call; defaultRegistered is still false at this point.
    report("acc1", Registered);
    EXPECT_EQ(placed, std::vector<QString>{"sip:bob@127.0.0.1/0/voiceCall"});
    EXPECT_FALSE(calls->hasPendingCallCommand());

    placed.clear();
    // Makes the Registered report below a change of state, so that the age of the command is the
    // only thing left to stop the call.
    report("acc1", NotRegistered);
    calls->processInitiateCallCommand(QStringLiteral("sip"), QStringLiteral("sip:carol@127.0.0.1"), QStringLiteral("voiceCall"));
    // 121 seconds against a limit of 120. The clock is moved by hand, so the test does not wait.
    clock.now += std::chrono::minutes(2) + std::chrono::seconds(1);
    report("acc1", Registered);
    EXPECT_TRUE(placed.empty());
    // An expired command is dropped, not held for a later registration.
    EXPECT_FALSE(calls->hasPendingCallCommand());
}

TEST_F(MainWindowReactionsTest, TheDndButtonTurnsItTheOtherWayAndSaysSo) {
    // The cast gives null both for a missing button and for a widget of another class, so the one
    // assertion below covers both.
    auto* button = qobject_cast<QPushButton*>(host.dndButton);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->objectName(), QStringLiteral("doNotDisturbButton"));
    EXPECT_FALSE(button->property("selected").toBool());
    // The tooltip names what the next click will do, not the present state: while the mode is off
    // it offers to turn it on.
    EXPECT_EQ(button->toolTip(), QStringLiteral("turn_do_not_disturb_on"));

    button->click();
    EXPECT_TRUE(dnd);
    EXPECT_EQ(dndTones, 0);
    EXPECT_TRUE(button->property("selected").toBool());
    EXPECT_EQ(button->toolTip(), QStringLiteral("turn_do_not_disturb_off"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("turn_do_not_disturb_off"));
    button->click();
    EXPECT_FALSE(dnd);
    // The tone belongs to switching off only; after the first click the count was still 0.
    EXPECT_EQ(dndTones, 1);
    EXPECT_FALSE(button->property("selected").toBool());
    EXPECT_EQ(host.barMessages(), (std::vector<QString>{"do_not_disturb_turned_on", "do_not_disturb_turned_off"}));
    for (const NotificationBarRequest& bar : host.bars) {
        EXPECT_EQ(bar.displayTimeMs, 3000);
        EXPECT_TRUE(bar.showDuringCalls);
    }
}

TEST_F(MainWindowReactionsTest, SettingsChangesApplyWhatChangedAndAskBeforeRemovingDiagnostics) {
    auto* button = host.dndButton;
    // This one entry comes from the controller's construction. Later entries are appended only
    // when the setting differs from the last one applied.
    EXPECT_EQ(host.alwaysOnTop, std::vector<bool>{false});

    // Nothing changed: nothing applied, nothing asked.
    reactions->onSettingsChanged();
    EXPECT_EQ(host.alwaysOnTop.size(), 1u);
    EXPECT_TRUE(confirmation.questions.empty());

    alwaysOnTop = true;
    showDnd = false;
    reactions->onSettingsChanged();
    EXPECT_EQ(host.alwaysOnTop, (std::vector<bool>{false, true}));
    EXPECT_TRUE(button->isHidden());

    // Diagnostics off asks once; "no" keeps the data, "yes" removes the older folders.
    audioDebug = false;
    reactions->onSettingsChanged();
    // The second call sees the same value as the first and must not ask again, so exactly one
    // question is expected.
    reactions->onSettingsChanged();
    ASSERT_EQ(confirmation.questions, std::vector<QString>{"do_you_want_to_remove_all_the_diagnostic_data"});
    confirmation.answer(false);
    EXPECT_EQ(diagnosticClears, 0);
    audioDebug = true;
    // Switching diagnostics back on asks nothing, but it makes the next switching off a change
    // again, which brings the second question.
    reactions->onSettingsChanged();
    EXPECT_EQ(confirmation.questions.size(), 1u);
    audioDebug = false;
    reactions->onSettingsChanged();
    confirmation.answer(true);
    EXPECT_EQ(diagnosticClears, 1);
}

// A reset is needed when the cloud id differs, or when the command names another user and is not
// forced. The stored id is the part before '?', compared whole and without regard to case:
// "CLOUD7" matches "cloud7?region=eu", while "cloud77" does not match "cloud7". Forcing never
// excuses another cloud id, and no case goes ahead without a question.
TEST_F(MainWindowReactionsTest, ProvisioningCommandsAreAlwaysConfirmedAndForcedOnlySkipsTheUserCheck) {
    const struct {
        const char* name;
        const char* code;
        ProvisioningCommand command;
        const char* question;
        bool resets;
    } cases[] = {
        {"same cloud id in another case, no user", "cloud7?region=eu", {"CLOUD7", {}, false},
         "action_download_apply_the_provisioning", false},
        {"same cloud id and user", "cloud7", {"cloud7", QStringLiteral("alice"), false},
         "action_download_apply_the_provisioning", false},
        {"same cloud id, another user, forced", "cloud7", {"cloud7", QStringLiteral("bob"), true},
         "action_download_apply_the_provisioning", false},
        {"same cloud id, another user", "cloud7", {"cloud7", QStringLiteral("bob"), false},
         "action_reset_and_apply_the_provisioning", true},
        {"another cloud id, forced", "cloud7", {"cloud8", {}, true}, "action_reset_and_apply_the_provisioning", true},
        {"a longer cloud id", "cloud7", {"cloud77", {}, false}, "action_reset_and_apply_the_provisioning", true},
        {"no stored code, empty cloud id", "", {"", {}, false}, "action_download_apply_the_provisioning", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provisioningCode = QString::fromUtf8(c.code);
        for (bool yes : {false, true}) {
            // Cleared for each answer, because the confirmation keeps answered questions and the
            // check below expects exactly one.
            confirmation.questions.clear();
            reprovisions = 0;
            resets.clear();
            reactions->processProvisioningCommand(c.command);
            // Nothing happens before the answer.
            EXPECT_EQ(reprovisions, 0);
            EXPECT_TRUE(resets.empty());
            ASSERT_EQ(confirmation.questions, std::vector<QString>{QString::fromUtf8(c.question)});
            confirmation.answer(yes);
            // At most one of the two paths runs. For "cloud7" with user bob, not forced, "yes"
            // leaves reprovisions at 0 and puts "cloud7" in resets; "no" leaves both untouched.
            EXPECT_EQ(reprovisions, yes && !c.resets ? 1 : 0);
            EXPECT_EQ(resets, yes && c.resets ? std::vector<QString>{c.command.cloudId} : std::vector<QString>());
        }
    }
}

// Call links as the deep-link handler hands them on: the number with its leading '/'.
TEST_F(MainWindowReactionsTest, CallLinksBecomeCallCommandsThatDialAtOnce) {
    // With the default account registered, commands are dialled at once instead of being kept.
    defaultRegistered = true;
    const struct {
        const char* scheme;
        const char* number;
        const char* dialAction;
        const char* placed;
    } cases[] = {
        {"sip", "/bob@127.0.0.1", "", "sip:bob@127.0.0.1/6/voiceCall"},
        {"SIP", "/bob@127.0.0.1", "", "sip:bob@127.0.0.1/6/voiceCall"},
        {"sips", "/bob@127.0.0.1", "videoCall", "sips:bob@127.0.0.1/6/videoCall"},
        {"tel", "/+4930123", "", "+4930123/6/voiceCall"},
        {"callto", "/200", "", "200/6/voiceCall"},
        {"tel", "/", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + c.number);
        placed.clear();
        reactions->processCallLink(QString::fromUtf8(c.scheme), QString::fromUtf8(c.number), QString::fromUtf8(c.dialAction));
        if (c.placed != nullptr) {
            EXPECT_EQ(placed, std::vector<QString>{QString::fromUtf8(c.placed)});
        } else {
            EXPECT_TRUE(placed.empty());
        }
    }
}

TEST_F(MainWindowReactionsTest, ANetworkComingBackReloadsTheWebTabAfterTheNotice) {
    // The loss has to be reported first, so that Wifi counts as a network coming back.
    reactions->onNetworkChangeDetected(Rurezizer::Network::Type::None);
    reactions->onNetworkChangeDetected(Rurezizer::Network::Type::Wifi);
    // The reload is not made inside the call; it arrives later through the event loop, which
    // waitForEvents() runs.
    EXPECT_EQ(host.reloads, 0);
    ASSERT_TRUE(waitForEvents([&] { return host.reloads > 0; }));
    // One more round of events gives a second, unwanted reload the chance to show before the count
    // is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(host.reloads, 1);
}

// The program's confirmation: a message box that returns at once and answers when a button is used.
TEST_F(MainWindowReactionsTest, TheMessageBoxConfirmationAnswersByTheButtonWithoutALoopOfItsOwn) {
    QWidget parent;
    MessageBoxConfirmation boxes(&parent);
    for (const bool yes : {true, false}) {
        SCOPED_TRACE(yes ? "yes" : "no");
        std::optional<bool> answer;
        boxes.ask(QStringLiteral("confirmation"), QStringLiteral("question"), [&](bool chosen) { answer = chosen; });
        // A box running its own event loop would not have returned from ask() before a button was
        // used, so reaching this line without an answer shows that it does not.
        EXPECT_FALSE(answer.has_value());
        // The box is found as a child of the parent. This takes the first match, which is why each
        // round waits at its end until the old box is gone.
        QMessageBox* box = parent.findChild<QMessageBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("question"));
        ASSERT_EQ(box->buttons().size(), 2);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QString::fromLatin1(yes ? "yes" : "no"))
                button->click();
        ASSERT_TRUE(waitForEvents([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, yes);
        // The box goes once answered.
        ASSERT_TRUE(waitForEvents([&] {
            // Deferred deletions are sent explicitly, since handling events outside a running loop
            // can leave them queued.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return parent.findChild<QMessageBox*>() == nullptr;
        }));
    }
}

// logind's PrepareForSleep from dbusmock's logind template on a private bus.
TEST_F(MainWindowReactionsTest, SleepUnloadsTheWebPagesAndWakingReloadsTheOneInFront) {
    if (!toast_test::dbusmockAvailable())
        GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
    toast_test::PrivateBus bus;
    storage_test::TempFolder folder;
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    // The logind template uses the system bus, so that address is pointed at the private bus and
    // the machine's own logind is not involved.
    Sip::test::peer_process logind({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address, "/usr/bin/python3", "-m", "dbusmock",
                                    "--template", "logind"},
                                   folder / "logind.log");
    // A started process does not yet own its name on the bus; signals can be requested only once
    // it does.
    ASSERT_TRUE(waitForEvents([&] { return bus.connection.interface()->isServiceRegistered(login1).value(); }))
        << toast_test::readLog(folder / "logind.log");
    // The subscription comes before the first signal, because D-Bus does not keep signals for
    // those who subscribe later.
    ASSERT_TRUE(reactions->watchSleep(bus.connection));

    const auto prepareForSleep = [&](bool start) {
        QDBusMessage call = QDBusMessage::createMethodCall(login1, QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("EmitSignal"));
        // EmitSignal takes the interface, the signal name, the argument signature and a list of
        // variants: here "b" and a single boolean, true before sleep and false after waking.
        call.setArguments({QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                           QStringLiteral("b"), QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
        // The reply only shows that the mock accepted the request. The signal reaches the
        // controller through the event loop, so the checks below wait for its effect.
        const QDBusMessage reply = bus.connection.call(call, QDBus::Block, 10'000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    prepareForSleep(true);
    ASSERT_TRUE(waitForEvents([&] { return host.unloads == 1; }));
    // Going to sleep must only unload; the reload belongs to waking.
    EXPECT_EQ(host.reloads, 0);
    prepareForSleep(false);
    ASSERT_TRUE(waitForEvents([&] { return host.reloads == 1; }));
    EXPECT_EQ(host.unloads, 1);
}

} // namespace
