// Toasts against a notification server: what a toast becomes on the bus, how the server's answers
// come back to the toast's actions and result callback, and when those are let go.
#include "toast_test_support.h"

#include "Posix/PlatformToast.h"
#include "Rurezizer/Notifications/Toast.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using Notification::Toast;
using Notification::ToastResult;
using toast_test::NotificationServer;
using toast_test::PrivateBus;
using toast_test::ToastBusScope;
using toast_test::waitForEvents;

// Passed to waitForEvents as its condition. Tests wait on it before they make the server speak
// about an id, because the id is known here only once the answer to Notify has been handled.
constexpr auto allAnswered = toast_test::toastCallsAnswered;

// What one toast was told, and a token its callbacks hold: while the platform keeps the toast, the
// token has more than one owner.
struct Outcome {
    // Kept as a list and not as the last value, so that a result reported twice shows up as a
    // second entry.
    std::vector<std::pair<ToastResult, QString>> results;
    std::vector<QString> actionsRun;
    std::shared_ptr<int> token = std::make_shared<int>(0);

    // The callback writes through `this`, so an Outcome must stay where it is for as long as its
    // callbacks can run. The default tag is the same for each Outcome, so two toasts made without
    // a tag of their own compete for one place on screen.
    Toast toast(const QString& title, krel::string tag = krel::string("call")) {
        Toast t(QStringLiteral("TEST"), QString(), title, QStringLiteral("second"), QString(),
                [this, hold = token](ToastResult r, QString text) { results.emplace_back(r, text); });
        t.tag = std::move(tag);
        return t;
    }
    krel::callback<void()> record(const QString& name) {
        return [this, name, hold = token] { actionsRun.push_back(name); };
    }
    // One owner means that only the member itself is left. A Toast object still in the test's
    // scope holds the token as well, so a test must let its own copy go before it can expect true.
    bool released() const { return token.use_count() == 1; }
};

class ToastTest : public ::testing::Test {
protected:
    // The application object comes first because D-Bus answers and signals are delivered through
    // its event loop. After a skip the test body does not run, but TearDown does; it then resets
    // members that are still empty.
    void SetUp() override {
        if (!toast_test::dbusmockAvailable())
            GTEST_SKIP() << "dbus-daemon or python3-dbusmock is missing";
        app = std::make_unique<QCoreApplication>(argc, argv);
        bus.emplace();
        scope.emplace(bus->connection);
    }
    // The order matters: the scope gives the default bus back while the private connection still
    // exists, the server holds a reference to the bus and so goes before it, and the application
    // outlives them all.
    void TearDown() override {
        scope.reset();
        server.reset();
        bus.reset();
        app.reset();
    }

    // Not part of SetUp, so that a test can also run on a bus that has no notification server.
    void startServer() { server.emplace(*bus); }

    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so both are
    // members declared ahead of `app` and not locals of SetUp.
    int argc = 1;
    char name[8] = "toasts";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    std::optional<PrivateBus> bus;
    std::optional<NotificationServer> server;
    std::optional<ToastBusScope> scope;
};

TEST_F(ToastTest, ArrivesWithItsTextsButtonsAndHints) {
    startServer();
    Outcome outcome;
    Toast toast = outcome.toast(QStringLiteral("Missed call <Bob>"));
    toast.imagePath = QStringLiteral("/opt/pictures/bob & alice.png");
    toast.line3 = QStringLiteral("third");
    toast.silent = true;
    // The default action takes one of the three places like an ordinary one, so the fourth call
    // adds nothing.
    toast.addDefaultAction(QStringLiteral("SHOW"), QStringLiteral("Show"), {})
        .addAction(QStringLiteral("CALL_BACK"), QStringLiteral("Call back"), {})
        .addAction(QStringLiteral("DISMISS"), QStringLiteral("Dismiss"), {})
        .addAction(QStringLiteral("FOURTH"), QStringLiteral("Fourth"), {});
    ASSERT_EQ(toast.actions.size(), 3u);
    EXPECT_EQ(Toast::showToast(toast), Notification::ToastShown);

    Toast plain = outcome.toast(QStringLiteral("Plain"), krel::string("other"));
    EXPECT_EQ(Toast::showToast(plain), Notification::ToastShown);

    // showToast returns before the server has answered. The log can still be read at once: this
    // blocking call travels over the same connection after both Notify calls, and D-Bus keeps the
    // order of messages between two peers.
    const auto calls = server->notifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& shown = calls[0];
    EXPECT_FALSE(shown.appName.isEmpty());
    // In the notification protocol 0 asks for a new notification; any other value names the one to
    // replace.
    EXPECT_EQ(shown.replacesId, 0u);
    // The summary is plain text for the server; only the body is markup.
    EXPECT_EQ(shown.summary, QStringLiteral("Missed call <Bob>"));
    EXPECT_EQ(shown.body, QStringLiteral("second\nthird"));
    // Keys and labels alternate. "default" stands for a click on the body and has no label; the
    // buttons are numbered from 6 in the order they were added. The default action is thus
    // reachable in two ways, as "default" and as its own button "6".
    EXPECT_EQ(shown.actions, (QStringList{"default", "", "6", "Show", "7", "Call back", "8", "Dismiss"}));
    // The hint is a URL and not markup: the space becomes %20, while the ampersand stays as it is.
    EXPECT_EQ(shown.hints.value("image-path").toString(), QStringLiteral("file:///opt/pictures/bob%20&%20alice.png"));
    EXPECT_EQ(shown.hints.value("suppress-sound"), QVariant(true));
    EXPECT_TRUE(shown.hints.value("desktop-entry").toString().endsWith(QStringLiteral(".urlhandler")));
    // -1 leaves the time on screen to the server.
    EXPECT_EQ(shown.timeout, -1);

    EXPECT_EQ(calls[1].body, QStringLiteral("second"));
    // The "default" pair is sent even for a toast without actions, so a click on its body can
    // still be reported.
    EXPECT_EQ(calls[1].actions, (QStringList{"default", ""}));
    // A toast that is not silent leaves the hint out instead of sending false.
    EXPECT_FALSE(calls[1].hints.contains("suppress-sound"));
    EXPECT_EQ(Rurezizer::posix::pendingToastCount(), 2u);
}

// A button's key is also its result and its text, while "default" gives ToastActivated with an
// empty text. Key "6" is the first action added and "7" the second, so "7" and "default" both run
// "show". Key "8" is the dismiss action, which runs no callback but is reported all the same.
TEST_F(ToastTest, ActionReachesItsCallbackOnceAndTheToastIsLetGoWhenItCloses) {
    startServer();
    struct Case {
        QString key;
        ToastResult result;
        QString text;
        std::vector<QString> run;
    };
    const Case cases[] = {
        {QStringLiteral("default"), Notification::ToastActivated, QString(), {QStringLiteral("show")}},
        {QStringLiteral("6"), static_cast<ToastResult>(6), QStringLiteral("6"), {QStringLiteral("call back")}},
        {QStringLiteral("7"), static_cast<ToastResult>(7), QStringLiteral("7"), {QStringLiteral("show")}},
        {QStringLiteral("8"), static_cast<ToastResult>(8), QStringLiteral("8"), {}},
    };
    // The server counts notifications from 1 and each case shows one, so the id can be predicted;
    // the close call checked below confirms it.
    uint expectedId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        Outcome outcome;
        {
            // The toast lives in an inner block so that its own copies of the token are gone
            // before the checks. Any owner left after that is the platform's.
            Toast toast = outcome.toast(QStringLiteral("Missed call"), krel::string(c.key.toStdString().c_str()));
            toast.addAction(QStringLiteral("CALL_BACK"), QStringLiteral("Call back"), outcome.record("call back"))
                .addDefaultAction(QStringLiteral("SHOW"), QStringLiteral("Show"), outcome.record("show"))
                .addDismissAction();
            ASSERT_EQ(Toast::showToast(toast), Notification::ToastShown);
        }
        const uint id = ++expectedId;
        ASSERT_EQ(server->notifyCalls().back().summary, QStringLiteral("Missed call"));
        EXPECT_FALSE(outcome.released());

        // The server's answer names the notification: a report before it is taken in finds no toast.
        ASSERT_TRUE(waitForEvents(allAnswered));
        // A second report of the same notification (a server that sends it twice, a second click
        // before the close) runs nothing more.
        server->emitActionInvoked(id, c.key);
        server->emitActionInvoked(id, c.key);
        ASSERT_TRUE(waitForEvents([&] { return outcome.released(); }));
        EXPECT_EQ(outcome.actionsRun, c.run);
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0].first, c.result);
        EXPECT_EQ(outcome.results[0].second, c.text);
        // The toast asked for the close itself, and the server's report let the callback go.
        EXPECT_EQ(server->closeCalls().back(), id);
        EXPECT_EQ(Rurezizer::posix::pendingToastCount(), 0u);
    }
}

// The result follows the reason the server gives, and reason 4 is treated like 2, a dismissal by
// the user. The text is "Dismissed" for each of them, a timeout included, so only the result tells
// them apart.
TEST_F(ToastTest, CloseReasonsReportOnceAndLetTheToastGo) {
    startServer();
    const std::pair<uint, ToastResult> cases[] = {
        {1, Notification::ToastTimedOut},
        {2, Notification::ToastDismissedByUser},
        {3, Notification::ToastHiddenByApplication},
        {4, Notification::ToastDismissedByUser},
    };
    uint id = 0;
    for (const auto& [reason, result] : cases) {
        SCOPED_TRACE(reason);
        Outcome outcome;
        // The toast is a temporary and is gone at the end of this statement, so no inner block is
        // needed before the wait for released().
        ASSERT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastShown);
        // The server closes what it has numbered: its reports follow the answer that gave the number.
        ASSERT_TRUE(waitForEvents(allAnswered));
        ++id;
        server->emitClosed(id, reason);
        server->emitClosed(id, reason);
        // An action reported after the close finds nothing to run.
        server->emitActionInvoked(id, QStringLiteral("default"));
        ASSERT_TRUE(waitForEvents([&] { return outcome.released(); }));
        ASSERT_EQ(outcome.results.size(), 1u);
        EXPECT_EQ(outcome.results[0], std::make_pair(result, QStringLiteral("Dismissed")));
    }
    EXPECT_EQ(Rurezizer::posix::pendingToastCount(), 0u);
}

// The ids follow the order of showing: "a" is 1, "b" is 2 and the long tag is 3. The second toast
// of "a" keeps id 1, so removing "a" and the long tag must close 1 and 3 and leave 2 alone. At 65
// characters the long tag is filed under a substitute, which showing and removing must derive
// alike.
TEST_F(ToastTest, RemoveToastClosesTheToastOfItsTagOnly) {
    startServer();
    const krel::string longTag(std::string(65, 'x').c_str());
    Outcome first, second, replaced, longOne;
    ASSERT_EQ(Toast::showToast(first.toast(QStringLiteral("one"), krel::string("a"))), Notification::ToastShown);
    ASSERT_EQ(Toast::showToast(second.toast(QStringLiteral("two"), krel::string("b"))), Notification::ToastShown);
    ASSERT_EQ(Toast::showToast(longOne.toast(QStringLiteral("long"), longTag)), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents(allAnswered));
    // A toast with a tag already on screen takes the earlier one's place.
    ASSERT_EQ(Toast::showToast(replaced.toast(QStringLiteral("one again"), krel::string("a"))), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents(allAnswered));
    const auto calls = server->notifyCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].replacesId, 1u);
    // Being replaced is not a result: the earlier toast's callbacks are dropped without a call.
    EXPECT_TRUE(first.released());
    EXPECT_TRUE(first.results.empty());

    EXPECT_TRUE(Toast::removeToast(krel::string("a")));
    EXPECT_TRUE(Toast::removeToast(longTag));
    ASSERT_TRUE(waitForEvents([&] { return replaced.released() && longOne.released(); }));
    EXPECT_EQ(server->closeCalls(), (std::vector<uint>{1, 3}));
    // The result comes with the server's report of the close and not from removeToast itself,
    // hence the wait above.
    EXPECT_EQ(replaced.results, (decltype(replaced.results){{Notification::ToastHiddenByApplication, "Dismissed"}}));
    EXPECT_EQ(longOne.results, (decltype(longOne.results){{Notification::ToastHiddenByApplication, "Dismissed"}}));
    EXPECT_FALSE(second.released());
    EXPECT_TRUE(second.results.empty());
    // A tag with nothing on screen is removed already.
    EXPECT_TRUE(Toast::removeToast(krel::string("a")));
    // Still two: removing the absent tag returned true without asking the server for anything.
    EXPECT_EQ(server->closeCalls().size(), 2u);

    EXPECT_TRUE(Toast::clearToastHistory());
    ASSERT_TRUE(waitForEvents([&] { return second.released(); }));
    EXPECT_EQ(second.results, (decltype(second.results){{Notification::ToastHiddenByApplication, "Dismissed"}}));
}

// The answer to Notify comes from the event loop, so whatever the program does before the loop turns
// again happens before the answer: that is how these cases order their steps.
TEST_F(ToastTest, ToastsOfOneTagBeforeTheAnswerLeaveOnlyTheLatestOnScreen) {
    startServer();
    Outcome first, second, latest;
    // All three leave before an id is known, so each asks for a new notification, and they become
    // 1, 2 and 3. As their answers come in, 1 and 2 are recognised as outdated and closed, which
    // leaves 3 under the tag.
    ASSERT_EQ(Toast::showToast(first.toast(QStringLiteral("one"))), Notification::ToastShown);
    ASSERT_EQ(Toast::showToast(second.toast(QStringLiteral("two"))), Notification::ToastShown);
    ASSERT_EQ(Toast::showToast(latest.toast(QStringLiteral("three"))), Notification::ToastShown);
    // The outdated toasts' callbacks go at once, as a replaced toast's does.
    EXPECT_TRUE(first.released());
    EXPECT_TRUE(second.released());

    ASSERT_TRUE(waitForEvents(allAnswered));
    const auto calls = server->notifyCalls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls)
        EXPECT_EQ(call.replacesId, 0u);
    // The ids came too late to be replaced: the outdated notifications are closed instead.
    EXPECT_EQ(server->closeCalls(), (std::vector<uint>{1, 2}));
    EXPECT_TRUE(first.results.empty());
    EXPECT_TRUE(second.results.empty());
    // The outdated notifications may still be counted at this point, so the count is waited for
    // and not checked at once.
    ASSERT_TRUE(waitForEvents([] { return Rurezizer::posix::pendingToastCount() == 1; }));

    // The tag names the latest toast's notification, which a later toast replaces in place.
    Outcome replacing;
    ASSERT_EQ(Toast::showToast(replacing.toast(QStringLiteral("four"))), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents([&] { return latest.released(); }));
    EXPECT_EQ(server->notifyCalls().back().replacesId, 3u);
    EXPECT_TRUE(latest.results.empty());
    EXPECT_TRUE(Toast::removeToast(krel::string("call")));
    ASSERT_TRUE(waitForEvents([&] { return replacing.released(); }));
    EXPECT_EQ(server->closeCalls().back(), 3u);
    EXPECT_EQ(replacing.results, (decltype(replacing.results){{Notification::ToastHiddenByApplication, "Dismissed"}}));
}

// Both ways of removal return true although there is no id to close yet. The wish is remembered
// and carried out when the answer brings the id. Unlike a toast outdated by a newer one, a removed
// toast keeps its callback until the close is reported, so it still gets its result.
TEST_F(ToastTest, ToastTakenOffBeforeItsAnswerIsClosedOnceItsIdIsKnown) {
    startServer();
    const std::pair<const char*, bool (*)()> removals[] = {
        {"removeToast", [] { return Toast::removeToast(krel::string("call")); }},
        {"clearToastHistory", [] { return Toast::clearToastHistory(); }},
    };
    uint id = 0;
    for (const auto& [name, takeOff] : removals) {
        SCOPED_TRACE(name);
        Outcome shown;
        ASSERT_EQ(Toast::showToast(shown.toast(QStringLiteral("on its way"))), Notification::ToastShown);
        EXPECT_TRUE(takeOff());
        // Each round shows one notification, so the ids to be closed are 1 and then 2.
        ++id;
        ASSERT_TRUE(waitForEvents([&] { return shown.released(); }));
        EXPECT_EQ(server->closeCalls().back(), id);
        EXPECT_EQ(shown.results, (decltype(shown.results){{Notification::ToastHiddenByApplication, "Dismissed"}}));
    }
    // Nothing is filed under the tag any more: a new toast of it is a new notification.
    Outcome fresh;
    ASSERT_EQ(Toast::showToast(fresh.toast(QStringLiteral("fresh"))), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents(allAnswered));
    EXPECT_EQ(server->notifyCalls().back().replacesId, 0u);
    EXPECT_EQ(Rurezizer::posix::pendingToastCount(), 1u);
}

// ToastShown means only that the request was sent. The refusal arrives later as the answer to
// Notify, so it can reach the program only through the result callback, with the server's message
// in the text.
TEST_F(ToastTest, NotifyRefusedByTheServerReportsFailedAndLetsTheToastGo) {
    startServer();
    server->refuseNotify(QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
    Outcome refused;
    ASSERT_EQ(Toast::showToast(refused.toast(QStringLiteral("one"))), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents([&] { return refused.released(); }));
    ASSERT_EQ(refused.results.size(), 1u);
    EXPECT_EQ(refused.results[0].first, Notification::ToastFailed);
    EXPECT_TRUE(refused.results[0].second.contains(QStringLiteral("no room"))) << refused.results[0].second.toStdString();
    EXPECT_EQ(Rurezizer::posix::pendingToastCount(), 0u);
    // Nothing was filed under the tag.
    EXPECT_TRUE(Toast::removeToast(krel::string("call")));
    // With no id ever given there is nothing to close, so the removal succeeds without a call to
    // the server.
    EXPECT_TRUE(server->closeCalls().empty());
}

TEST_F(ToastTest, AnswerOwedToAnotherBusIsDropped) {
    startServer();
    Outcome outcome;
    ASSERT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastShown);
    // Choosing the bus again drops what the old choice knew, the calls on their way included.
    Rurezizer::posix::setToastBus(bus->connection);
    EXPECT_TRUE(outcome.released());
    EXPECT_EQ(Rurezizer::posix::unansweredToastCallCount(), 0u);
    // The server got the toast and answers it; nothing here is told.
    ASSERT_TRUE(waitForEvents([&] { return server->notifyCalls().size() == 1; }));
    // Hands over an answer that has already arrived, so that a result delivered by mistake would
    // show in the check below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcome.results.empty());
}

// When the server's name leaves the bus no close report can follow, so the callbacks are dropped
// without a result. The loss is noticed in the event loop, hence the wait; from then on showToast
// refuses at once and keeps nothing of the toast it was given.
TEST_F(ToastTest, ServerThatLeavesTakesTheCallbacksAlong) {
    startServer();
    Outcome outcome;
    ASSERT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastShown);
    ASSERT_TRUE(waitForEvents(allAnswered));
    server->stop();
    ASSERT_TRUE(waitForEvents([&] { return outcome.released(); }));
    EXPECT_TRUE(outcome.results.empty());
    EXPECT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastUnavailable);
    EXPECT_TRUE(outcome.released());
}

TEST_F(ToastTest, WithoutServerToastsAreUnavailable) {
    Outcome outcome;
    EXPECT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastUnavailable);
    // False here means that there is no server to ask. With a server running, a tag that has
    // nothing on screen gives true.
    EXPECT_FALSE(Toast::removeToast(krel::string("call")));
    EXPECT_FALSE(Toast::clearToastHistory());
    EXPECT_TRUE(outcome.released());

    // A bus that cannot be reached at all.
    const QString name = QStringLiteral("toast-test-nowhere");
    Rurezizer::posix::setToastBus(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), name));
    EXPECT_EQ(Toast::showToast(outcome.toast(QStringLiteral("t"))), Notification::ToastUnavailable);
    EXPECT_FALSE(Toast::removeToast(krel::string("call")));
    // The toasts are moved back to the working bus before the dead connection's name is given up,
    // so they are not left on a connection that has been removed.
    Rurezizer::posix::setToastBus(bus->connection);
    QDBusConnection::disconnectFromBus(name);
}

// The limit is 1000 UTF-16 units of the unescaped text. After 999 letters the "<" is the
// thousandth unit and is kept, then grows to "&lt;", so the body sent has 1003. The emoji takes
// two units, 1000 and 1001; cutting between them would leave half a character, so it is dropped
// whole and 999 remain.
TEST_F(ToastTest, BodyIsEscapedAndCutBeforeEscaping) {
    startServer();
    struct Case {
        QString line;
        QString body;
    };
    const QString a999(999, u'a');
    const Case cases[] = {
        {QStringLiteral("plain"), QStringLiteral("plain")},
        {QStringLiteral("Tom & Jerry"), QStringLiteral("Tom &amp; Jerry")},
        {QStringLiteral("<b>bold</b>"), QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")},
        {QStringLiteral("&amp; stays text"), QStringLiteral("&amp;amp; stays text")},
        {QStringLiteral("quotes \" ' stay"), QStringLiteral("quotes \" ' stay")},
        {QString(1500, u'z'), QString(1000, u'z')},
        {a999 + QStringLiteral("<tail"), a999 + QStringLiteral("&lt;")},
        // A character outside the BMP is never split.
        {a999 + QString::fromUtf8("\xF0\x9F\x98\x80"), a999},
    };
    for (const Case& c : cases) {
        Outcome outcome;
        Toast toast = outcome.toast(QStringLiteral("title"));
        toast.line2 = c.line;
        ASSERT_EQ(Toast::showToast(toast), Notification::ToastShown);
        // The quotes in the table stay as they are because only "&", "<" and ">" are replaced. An
        // "&amp;" already in the text is escaped again, so that the user sees it as it was
        // written.
        EXPECT_EQ(server->notifyCalls().back().body, c.body) << c.line.left(40).toStdString();
    }
}

// An empty reference is filed under "0". Up to 64 characters a tag is used unchanged; at 65 it is
// replaced by a fixed text of 64 hexadecimal digits, so the result stays within the same length.
TEST(ToastTag, TagAsTheNotificationsAreFiledUnderIt) {
    EXPECT_EQ(Rurezizer::posix::platformTag(krel::string_ref()), QStringLiteral("0"));
    const std::string sixtyFour(64, 'x');
    EXPECT_EQ(Rurezizer::posix::platformTag(krel::string_ref(sixtyFour.data(), sixtyFour.size())),
              QString::fromStdString(sixtyFour));
    const std::string sixtyFive(65, 'x');
    EXPECT_EQ(Rurezizer::posix::platformTag(krel::string_ref(sixtyFive.data(), sixtyFive.size())),
              QStringLiteral("9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"));
}

// Needs no bus, since it works on the Toast alone. The default action comes fourth and is dropped
// whole: its default mark does not pass to the third action, which is why a click on the body
// finds nothing to run.
TEST(ToastRecord, FourthActionIsDroppedAndDeliveryRunsTheNamedAction) {
    std::vector<int> run;
    std::vector<std::pair<ToastResult, QString>> results;
    Toast toast(QStringLiteral("C"), QString(), QStringLiteral("t"), QString(), QString(),
                [&](ToastResult r, QString text) { results.emplace_back(r, text); });
    toast.addAction(QStringLiteral("1"), QStringLiteral("one"), [&] { run.push_back(1); })
        .addAction(QStringLiteral("2"), QStringLiteral("two"), [&] { run.push_back(2); })
        .addAction(QStringLiteral("3"), QStringLiteral("three"), [&] { run.push_back(3); })
        .addDefaultAction(QStringLiteral("4"), QStringLiteral("four"), [&] { run.push_back(4); });
    ASSERT_EQ(toast.actions.size(), 3u);
    EXPECT_EQ(toast.actions[2].title, QStringLiteral("three"));
    EXPECT_FALSE(toast.actions[2].isDefault);

    // No default action: a click on the body runs nothing, but is reported.
    toast.deliver(Notification::ToastActivated, QString());
    // Results from 6 on name actions by position: 8 - 6 = 2 is the third action, so 3 is recorded.
    toast.deliver(static_cast<ToastResult>(8), QStringLiteral("8"));
    toast.deliver(Notification::ToastDismissedByUser, QStringLiteral("Dismissed"));
    EXPECT_EQ(run, (std::vector<int>{3}));
    // Each delivery reaches the result callback, whether or not an action ran: three results
    // against one entry in `run`.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1], std::make_pair(static_cast<ToastResult>(8), QStringLiteral("8")));
}

} // namespace
