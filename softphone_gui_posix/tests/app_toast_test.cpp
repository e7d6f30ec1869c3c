// The toasts the application object raises from the SDK's call and voicemail notices, seen on a
// notification server: what each says, when there is none, and what its buttons do.
#include "DesktopApplication.h"
#include "app_test_support.h"
#include "key_translator_support.h"
#include "toast_test_support.h"

#include "krel_translator.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"
#include "shared/Registrator/MessageWaiting.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using key_translator::KeyTranslator;
using toast_test::waitForEvents;

// What the environment's call hook was asked to dial. The defaulted comparison lets a test compare
// the whole list at once, so a wrong address, account or flag, or one call too many, fails the
// same check.
struct PlacedCall {
    std::string address;
    std::string accountId;
    bool tapChoice;
    friend bool operator==(const PlacedCall&, const PlacedCall&) = default;
};

class AppToastTest : public ::testing::Test {
protected:
    // Each step needs the one before: the server is built on the bus, and the scope takes the
    // bus's connection. The environment's hooks go in last, when the application object exists.
    // GTEST_SKIP returns from here before anything is built, so TearDown must cope with empty
    // members.
    void SetUp() override {
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        application.emplace();
        bus.emplace();
        server.emplace(*bus);
        scope.emplace(bus->connection);
        // The lookup holds a weak pointer, so the fixture's member stays the owner of the
        // translator and a lookup left behind would not keep it alive.
        krel::weak_ptr<KeyTranslator> weak(translator);
        // Installing a lookup hands back the one that was in place. It is kept for TearDown,
        // because the setting is global and would otherwise leak into later tests of the same
        // process.
        previousTranslator = krel::translation::set_translator_lookup(
            [weak](const krel::location&) { return krel::weak_ptr<krel::translation::translator>(weak); });

        DesktopApplication::ToastEnvironment environment;
        // The map is searched at the moment of the question, not when the hook is installed. A
        // test can therefore change or clear `accounts` between raising a toast and clicking it.
        // An empty optional stands for an account that does not exist.
        environment.account = [this](krel::string_ref id) -> krel::optional<DesktopApplication::ToastAccount> {
            const auto found = accounts.find(std::string(id.data(), static_cast<std::size_t>(id.size())));
            if (found == accounts.end())
                return {};
            return found->second;
        };
        environment.maxAccounts = [this] { return maxAccounts; };
        // Both texts are copied into strings, since a string_ref does not own its characters and
        // the record is compared after the hook has returned.
        environment.call = [this](krel::string_ref address, krel::string_ref accountId, bool tapChoice) {
            calls.push_back({std::string(address.data(), static_cast<std::size_t>(address.size())),
                             std::string(accountId.data(), static_cast<std::size_t>(accountId.size())), tapChoice});
            return true;
        };
        environment.troubleshooting = [this] { return troubleshooting; };
        app().setToastEnvironment(std::move(environment));
    }
    // googletest runs this even when SetUp skipped. An empty `application` is the sign that
    // nothing was built, and then there is no previous lookup to put back either.
    void TearDown() override {
        if (!application)
            return;
        // The old lookup goes back first, then the members fall in the reverse of their building
        // order, so the scope is gone before the bus whose connection it took.
        krel::translation::set_translator_lookup(std::move(previousTranslator));
        scope.reset();
        server.reset();
        bus.reset();
        application.reset();
    }

    DesktopApplication& app() { return application->app(); }

    static DesktopApplication::ToastAccount account(const char* title, const char* voiceMail, bool notifyMissed) {
        DesktopApplication::ToastAccount a;
        a.title = krel::string(title);
        a.voiceMailNumber = krel::string(voiceMail);
        a.notifyMissedCalls = notifyMissed;
        return a;
    }

    // The static_cast relies on EventType::Call making a CallEvent; another type here would make
    // it invalid. The returned pointer is made from the raw one while `event` still holds the
    // object, which relies on the reference count living in the object itself.
    static CallEvent::Pointer call(const char* accountId) {
        Event::Pointer event = Event::create(EventType::Call);
        event->direction = Rurezizer::EventHistory::DirectionIncoming;
        event->accountId = krel::string(accountId);
        Rurezizer::EventHistory::RemoteUser caller;
        caller.displayName = krel::string("Bob");
        caller.transportUri = krel::string("sip:bob@example.org");
        event->remoteUsers.push_back(std::move(caller));
        return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
    }

    // Sets `known` in each record, so the cases differ just in the count and in whether something
    // waits.
    static Voicemail::Record summary(std::int32_t newMessages, bool waiting) {
        Voicemail::Record record;
        record.newMessages = newMessages;
        record.waiting = waiting;
        record.known = true;
        return record;
    }

    std::optional<app_test::Application> application;
    std::optional<toast_test::PrivateBus> bus;
    std::optional<toast_test::NotificationServer> server;
    std::optional<toast_test::ToastBusScope> scope;
    krel::shared_ptr<KeyTranslator> translator = krel::make_shared<KeyTranslator>();
    krel::translation::translator_lookup previousTranslator;

    std::map<std::string, DesktopApplication::ToastAccount> accounts;
    // Above one, so a test that leaves it alone gets the wording that names the account, as the
    // 0xFFFF row of the voicemail table shows.
    int maxAccounts = 0xFFFF;
    bool troubleshooting = false;
    std::vector<PlacedCall> calls;
};

TEST_F(AppToastTest, VoicemailToastSaysWhatWaitsAndOnlyWhenSomethingDoes) {
    accounts["office"] = account("Office", "*97", false);
    accounts["novm"] = account("No voicemail", "", false);
    // The bodies are the test translator's rendering: the key, its arguments, then the count after
    // '#'. With 3 new messages and one account the result is
    // "you_have_n_new_voice_message_s(3)#3"; with many accounts the title is an argument too, as
    // in "(Office,0)#0".
    const struct {
        const char* name;
        const char* accountId;
        Voicemail::Record record;
        int maxAccounts;
        const char* body; // null: no toast
    } cases[] = {
        {"new messages, one account", "office", summary(3, false), 1, "you_have_n_new_voice_message_s(3)#3"},
        {"messages waiting, none new, many accounts", "office", summary(0, true), 0xFFFF,
         "user_has_new_voice_message_count(Office,0)#0"},
        {"no accounts allowed counts as one", "office", summary(1, true), 0, "you_have_n_new_voice_message_s(1)#1"},
        {"nothing new and nothing waiting", "office", summary(0, false), 1, nullptr},
        {"an account without voicemail number", "novm", summary(2, true), 1, nullptr},
        {"an unknown account", "gone", summary(2, true), 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        maxAccounts = c.maxAccounts;
        // The server's list grows over the whole table, so each case is judged by the difference:
        // one more entry for a toast, the same number for none.
        const std::size_t before = server->notifyCalls().size();
        app().onVoiceMail(krel::string(c.accountId), c.record);
        // The next toast of the account replaces this one by the id the server answers.
        ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
        const auto notified = server->notifyCalls();
        if (c.body == nullptr) {
            EXPECT_EQ(notified.size(), before);
            continue;
        }
        ASSERT_EQ(notified.size(), before + 1);
        EXPECT_EQ(notified.back().summary, QStringLiteral("voice_mail"));
        EXPECT_EQ(notified.back().body, QString::fromUtf8(c.body));
        // The list alternates action id and label. "default" is the click on the body and has an
        // empty label; the buttons are numbered from 6 in the order they appear.
        EXPECT_EQ(notified.back().actions, (QStringList{"default", "", "6", "open", "7", "dismiss"}));
        EXPECT_FALSE(notified.back().hints.contains("suppress-sound"));
    }
    // One voicemail toast per account: each later one took the first one's place.
    const auto notified = server->notifyCalls();
    // The first three cases raise a toast and the last three do not, so indices 0 to 2 are the
    // toasts of "office". The server answered the first with id 1, and the later two must name
    // that id.
    EXPECT_EQ(notified[1].replacesId, 1u);
    EXPECT_EQ(notified[2].replacesId, 1u);
}

TEST_F(AppToastTest, VoicemailOpenCallsTheNumberTheAccountHasThen) {
    accounts["office"] = account("Office", "*97", false);
    app().onVoiceMail(krel::string("office"), summary(1, true));
    // The number changes while the toast is on screen. The call below must go to *98, which shows
    // that the click looks the account up again and does not use the number known when the toast
    // was raised.
    accounts["office"].voiceMailNumber = krel::string("*98");
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(1, QStringLiteral("default"));
    ASSERT_TRUE(waitForEvents([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<PlacedCall>{{"*98", "office", false}}));
    // Waits until the clicked toast is forgotten. The next voicemail must start a toast of its
    // own, which the check for a replacesId of 0 below relies on.
    ASSERT_TRUE(waitForEvents([&] { return Rurezizer::posix::pendingToastCount() == 0; }));

    // The account went away before the click: nothing is called.
    app().onVoiceMail(krel::string("office"), summary(1, true));
    ASSERT_EQ(server->notifyCalls().back().replacesId, 0u);
    accounts.clear();
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(2, QStringLiteral("default"));
    // No call is expected, so there is nothing in `calls` to wait for. The pending count reaching
    // zero shows that the click was handled; checking `calls` earlier would prove nothing.
    ASSERT_TRUE(waitForEvents([&] { return Rurezizer::posix::pendingToastCount() == 0; }));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(AppToastTest, MissedCallToastCallsBackOrShowsTheCall) {
    accounts["office"] = account("Office", "", true);
    std::vector<CallEvent::Pointer> shown;
    QObject::connect(&app(), &DesktopApplication::showCallEventRequested,
                     [&](const CallEvent::Pointer& event) { shown.push_back(event); });

    const CallEvent::Pointer first = call("office");
    app().onCallStateChanged(Call::State::IncomingMissed, first);
    auto notified = server->notifyCalls();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].summary, QStringLiteral("missed_call_from_1(Bob)"));
    // The button ids follow the position in this toast, not the meaning: "7" calls back here but
    // dismisses in the voicemail toast. A button added in the middle shifts the ids after it.
    EXPECT_EQ(notified[0].actions, (QStringList{"default", "", "6", "show", "7", "call_back", "8", "dismiss"}));
    EXPECT_EQ(notified[0].hints.value("suppress-sound"), QVariant(true));
    // A click names its toast by the server's id, which the application learns from the answer to
    // its notify call. The answer must be in before the click is sent.
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(1, QStringLiteral("7"));
    ASSERT_TRUE(waitForEvents([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<PlacedCall>{{"sip:bob@example.org", "office", true}}));
    EXPECT_TRUE(shown.empty());

    // A new event object, so that the pointer comparison below can tell that the signal carries
    // the second call and not the first. Its toast is the second one the server numbers, hence id
    // 2 in the click.
    const CallEvent::Pointer second = call("office");
    app().onCallStateChanged(Call::State::IncomingMissed, second);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(2, QStringLiteral("default"));
    ASSERT_TRUE(waitForEvents([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0].get(), second.get());
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(AppToastTest, LaterStatesOfACallTakeItsToastAwayAndShowTheirOwn) {
    accounts["quiet"] = account("Quiet", "", false);
    const CallEvent::Pointer event = call("quiet");

    app().onCallStateChanged(Call::State::IncomingAnsweredElsewhere, event);
    auto notified = server->notifyCalls();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].summary, QStringLiteral("call_from_1_was_answered_from_another(Bob)"));
    EXPECT_EQ(notified[0].actions, (QStringList{"default", "", "6", "show", "7", "dismiss"}));

    // A missed call on an account that asks for no toast shows none, but still takes the call's
    // earlier toast away.
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    app().onCallStateChanged(Call::State::IncomingMissed, event);
    // The close request needs the id of the earlier toast and travels over the bus, so the calls
    // are let through before the server's lists are read. One notify and one close for id 1 mean
    // the missed call removed without showing.
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    EXPECT_EQ(server->notifyCalls().size(), 1u);
    EXPECT_EQ(server->closeCalls(), (std::vector<uint>{1}));
    ASSERT_TRUE(waitForEvents([&] { return Rurezizer::posix::pendingToastCount() == 0; }));

    // Established removes too; states that are neither show nothing and remove nothing.
    const CallEvent::Pointer other = call("quiet");
    app().onCallStateChanged(Call::State::IncomingAnsweredElsewhere, other);
    // Ringing leaves the list of closes at the one entry from before. Established then adds id 2,
    // and with `troubleshooting` false it raises no toast itself, so the notify count stays at
    // two.
    app().onCallStateChanged(Call::State::Ringing, other);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    EXPECT_EQ(server->closeCalls().size(), 1u);
    app().onCallStateChanged(Call::State::Established, other);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    EXPECT_EQ(server->closeCalls(), (std::vector<uint>{1, 2}));
    EXPECT_EQ(server->notifyCalls().size(), 2u);
}

TEST_F(AppToastTest, TroubleshootingToastIsShownOncePerEstablishedCall) {
    std::vector<QString> pages;
    QObject::connect(&app(), &DesktopApplication::navigationRequested,
                     [&](const QString& address) { pages.push_back(address); });
    // `accounts` is empty in this whole test, so the troubleshooting toast must appear without the
    // account being found. This first event shows that an established call alone raises nothing
    // while the option is off.
    const CallEvent::Pointer quiet = call("office");
    app().onCallStateChanged(Call::State::Established, quiet);
    EXPECT_TRUE(server->notifyCalls().empty());

    troubleshooting = true;
    const CallEvent::Pointer event = call("office");
    app().onCallStateChanged(Call::State::Established, event);
    // The same event is reported twice. The first report leaves the attribute checked below on the
    // event, and the second must raise no further toast.
    app().onCallStateChanged(Call::State::Established, event);
    auto notified = server->notifyCalls();
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].summary, QStringLiteral("troubleshooting_option_is_enabled"));
    EXPECT_EQ(notified[0].actions, (QStringList{"default", "", "6", "dismiss", "7", "settings"}));
    EXPECT_EQ(std::string(event->attribute(krel::string_ref("troubleshootNotificationDisplayed")).value.c_str()), "true");

    // "Skip" does nothing; a click on the body opens the troubleshooting settings.
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(1, QStringLiteral("6"));
    ASSERT_TRUE(waitForEvents([&] { return Rurezizer::posix::pendingToastCount() == 0; }));
    EXPECT_TRUE(pages.empty());
    // A fresh event does not carry the mark, so the toast appears again and gets id 2. Reusing
    // `event` would leave nothing to click.
    const CallEvent::Pointer next = call("office");
    app().onCallStateChanged(Call::State::Established, next);
    ASSERT_TRUE(waitForEvents(toast_test::toastCallsAnswered));
    server->emitActionInvoked(2, QStringLiteral("default"));
    ASSERT_TRUE(waitForEvents([&] { return !pages.empty(); }));
    EXPECT_EQ(pages, (std::vector<QString>{QStringLiteral("@troubleshooting")}));
}

} // namespace
