// The desktop application object: which incoming calls the auto-answer list answers, what becomes of
// a call it does not answer, and an exception out of an event handler, which is logged and dropped
// while the process goes on.
#include "DesktopApplication.h"
#include "app_test_support.h"

#include "Services/Web/WebEngineService.h"
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;

// Two conditions have to hold together: the display name starts with "Extension", and the number
// in the address starts with an item of the list. The number inside the display name plays no
// part, since a caller can claim any name: "Extension 1024" calling from 999 is not answered,
// while "Extension 999" calling from 1024 is.
TEST(AppAutoAnswer, MatchesTheListAgainstTheCallersAddress) {
    // The first element is the program's name, which is not searched for the switch. Item 102
    // matches 1024 because it is a prefix; 101 does not match 2101, where it stands one place in.
    const QStringList listed{"softphone", "/autoanswer=101,102"};
    // Every string starts with the empty string, so an empty item taken literally would answer
    // every caller. The rows with "555,,777", with nothing after the sign and with ",555," pin
    // down that empty items are skipped while their neighbours still count.
    struct {
        const char* name;
        QStringList arguments;
        const char* displayName;
        const char* user;
        bool answered;
    } cases[] = {
        {"an item is a prefix of the caller's number", listed, "Extension 1024", "1024", true},
        {"the second item matches", listed, "Extension 1011", "1011", true},
        {"a display name claiming a listed extension from another number", listed, "Extension 1024", "999", false},
        {"a listed number under a display name naming another one", listed, "Extension 999", "1024", true},
        {"an item inside the number, not at its start", listed, "Extension 2101", "2101", false},
        {"a display name not from an extension", listed, "Alice", "1024", false},
        {"the display name's prefix is case-sensitive", listed, "extension 101", "101", false},
        {"an item longer than the number", {"softphone", "/autoanswer=10245"}, "Extension 1024", "1024", false},
        {"no number in the caller's address", listed, "Extension 1024", "", false},
        {"an empty item between two commas answers nobody", {"softphone", "/autoanswer=555,,777"}, "Extension 1",
         "1", false},
        {"nothing after the sign answers nobody", {"softphone", "/autoanswer="}, "Extension 1", "1", false},
        {"items around an empty one still match", {"softphone", "/autoanswer=,555,"}, "Extension 5551", "5551", true},
        {"only the first list counts", {"softphone", "/autoanswer=555", "/autoanswer=101"}, "Extension 101", "101",
         false},
        {"the first list of two", {"softphone", "/autoanswer=555", "/autoanswer=101"}, "Extension 555", "555", true},
        {"the switch is case-sensitive", {"softphone", "/AutoAnswer=101"}, "Extension 101", "101", false},
        {"the program's own name is not an argument", {"/autoanswer=101"}, "Extension 101", "101", false},
        {"no list at all", {"softphone", "/minimized"}, "Extension 101", "101", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DesktopApplication::autoAnswerMatches(c.arguments, QString::fromUtf8(c.displayName),
                                                        QString::fromUtf8(c.user)),
                  c.answered);
    }
}

// Builds the event as an incoming call with a single remote user, whose address is what
// auto-answer goes by.
CallEvent::Pointer incomingCall(const char* displayName, const char* uri) {
    Event::Pointer event = Event::create(EventType::Call);
    event->direction = Rurezizer::EventHistory::DirectionIncoming;
    Rurezizer::EventHistory::RemoteUser caller;
    caller.displayName = krel::string(displayName);
    caller.transportUri = krel::string(uri);
    event->remoteUsers.push_back(std::move(caller));
    // The downcast holds because the event was created with EventType::Call. The new pointer is
    // made from the raw address while `event` still owns the object, so the reference count has to
    // live in the object itself.
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// Without an SDK there is nobody to answer through: the call is announced like any other, so that
// an auto-answer that cannot be carried out never leaves a call unseen.
TEST(AppAutoAnswer, ACallThatIsNotAnsweredIsAnnouncedToTheMainWindow) {
    app_test::Application application({"softphone", "/autoanswer=102"});
    std::vector<std::string> announced;
    // A functor connected without a context object is called directly, inside the emit, so the
    // list is filled without running an event loop.
    QObject::connect(&application.app(), &DesktopApplication::hasIncomingCallEvent,
                     [&](const CallEvent::Pointer& call) {
                         announced.emplace_back(
                             Rurezizer::EventHistory::getRemoteUser(*call).transportUri.c_str());
                     });
    application.app().onNewEvent(Event::Pointer(incomingCall("Extension 1024", "sip:999@127.0.0.1")));
    // Number 1024 matches the listed 102, unlike 999 before it, yet with no SDK this call is
    // announced too. The message that follows is no call and adds nothing, which leaves two
    // entries in the order of arrival.
    application.app().onNewEvent(Event::Pointer(incomingCall("Extension 1024", "sip:1024@127.0.0.1")));
    application.app().onNewEvent(Event::create(EventType::Message));
    EXPECT_EQ(announced, (std::vector<std::string>{"sip:999@127.0.0.1", "sip:1024@127.0.0.1"}));
}

// While it lives the application object is one of the calls, account and network delegates, and a
// cast by class name reaches each of its bases.
TEST(AppDesktopApplication, IsADelegateOfEachKindWhileItLives) {
    // Counts are compared with those from before the object existed, so delegates registered
    // elsewhere in the test process do not matter.
    const std::int32_t calls = CallsDelegate::registeredCount();
    const std::int32_t accounts = AccountDelegate::registeredCount();
    const std::int32_t networks = NetworkDelegate::registeredCount();
    {
        app_test::Application application;
        DesktopApplication& app = application.app();
        EXPECT_EQ(CallsDelegate::registeredCount(), calls + 1);
        EXPECT_EQ(AccountDelegate::registeredCount(), accounts + 1);
        EXPECT_EQ(NetworkDelegate::registeredCount(), networks + 1);
        // With several base classes, each base can sit at a different address inside the object.
        // The static_cast gives the address that belongs to each base, and qt_metacast returns a
        // bare void*, so a result not adjusted to the right base would be caught. SettingsDelegate
        // is not a base and has to give null.
        struct {
            const char* name;
            void* expected;
        } casts[] = {
            {"DesktopApplication", &app},
            {"CallsDelegate", static_cast<CallsDelegate*>(&app)},
            {"AccountDelegate", static_cast<AccountDelegate*>(&app)},
            {"NetworkDelegate", static_cast<NetworkDelegate*>(&app)},
            {"krel::enable_handle2_disposer", static_cast<krel::enable_handle2_disposer*>(&app)},
            {"QApplication", static_cast<QApplication*>(&app)},
            {"QObject", static_cast<QObject*>(&app)},
            {"SettingsDelegate", nullptr},
        };
        for (const auto& c : casts) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(app.qt_metacast(c.name), c.expected);
        }
        // A class without its own Q_OBJECT would report the name of its base here.
        EXPECT_STREQ(app.metaObject()->className(), "DesktopApplication");
    }
    // The application was destroyed at the end of the block above, so the counts have to be back
    // where they began; a delegate left registered would point to a dead object.
    EXPECT_EQ(CallsDelegate::registeredCount(), calls);
    EXPECT_EQ(AccountDelegate::registeredCount(), accounts);
    EXPECT_EQ(NetworkDelegate::registeredCount(), networks);
}

// Fails in two ways, from its event handler and from a slot, and counts the events that still
// arrive afterwards. Being declared in a source file with Q_OBJECT, it needs the .moc include at
// the end of this file.
class ThrowingReceiver : public QObject {
    Q_OBJECT
public:
    int handled = 0;
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User)
            throw std::runtime_error("the handler failed");
        if (e->type() == QEvent::User + 1) {
            ++handled;
            return true;
        }
        // Queued slot calls arrive as events too, and QObject::event carries them out; without
        // this call failingSlot would never run.
        return QObject::event(e);
    }
public Q_SLOTS:
    void failingSlot() { throw krel::general_exception("the slot failed"); }
};

TEST(AppNotify, AnExceptionOutOfAHandlerOrSlotIsLoggedAndTheEventLoopGoesOn) {
    app_test::Application application;
    app_test::LogCapture log;
    ThrowingReceiver receiver;
    // The log entries are expected to name the receiver by class and object name.
    receiver.setObjectName("receiver");
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::User));
    // Queued, so that the slot runs inside the event loop. A direct call would throw straight into
    // this test body instead of passing through notify.
    QMetaObject::invokeMethod(&receiver, "failingSlot", Qt::QueuedConnection);
    // An int has no message to report, which is the case logged as an unknown type.
    QTimer::singleShot(0, &receiver, [] { throw 42; });
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 1)));
    // Started after the throwing timer, so the loop ends once the failures are behind it. The
    // unusual exit code 5 shows that the loop ended here and not for another reason.
    QTimer::singleShot(0, &receiver, [] { QCoreApplication::exit(5); });
    EXPECT_EQ(application.exec(), 5);
    EXPECT_EQ(receiver.handled, 1);

    // Entries are delivered before they are looked up below.
    EXPECT_EQ(application.deliverLog(log), 0);
    const std::vector<app_test::LoggedEntry> dropped = log.matching("DesktopApplication::notify");
    // Three failures, three entries: the handler, the slot and the timer. It has to stop on
    // another count, since the entries are indexed below.
    ASSERT_EQ(dropped.size(), 3u);
    for (const app_test::LoggedEntry& entry : dropped) {
        EXPECT_EQ(entry.level, static_cast<std::int32_t>(krel::incident::level::error));
        EXPECT_NE(entry.message.find("ThrowingReceiver \"receiver\""), std::string::npos) << entry.message;
    }
    // Entries stand in the order of the throws: the event posted first, then the queued slot call,
    // then the timer.
    EXPECT_NE(dropped[0].message.find("the handler failed"), std::string::npos);
    EXPECT_NE(dropped[1].message.find("the slot failed"), std::string::npos);
    EXPECT_NE(dropped[2].message.find("unknown type"), std::string::npos);
}

// Beside a program built without Qt WebEngine there is no module (nor is there one beside this test):
// the start goes on without web profiles and says why in the log. Asking again does not look again.
TEST(AppWebEngine, WithoutTheModuleThereIsNoServiceAndTheLogSaysSo) {
    app_test::Application application;
    app_test::LogCapture log;
    EXPECT_FALSE(application.app().loadWebEngine());
    // The second call has to give the same answer from memory; the count of log entries at the end
    // tells whether it looked again.
    EXPECT_FALSE(application.app().loadWebEngine());
    EXPECT_EQ(application.app().webEngine(), nullptr);
    // Calls the loader directly, past what the application remembers, with a folder that does not
    // exist.
    EXPECT_EQ(loadWebEngineService(QDir::tempPath() + QStringLiteral("/no-such-folder")), nullptr);

    EXPECT_EQ(application.deliverLog(log), 0);
    // One entry comes from the first loadWebEngine and one from the direct call of the loader. A
    // second loadWebEngine that looked again would make it three.
    EXPECT_EQ(log.matching("no web engine module").size(), 2u);
}

} // namespace

#include "app_desktop_application_test.moc"
