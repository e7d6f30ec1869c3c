// The SDK delegate's start and shut-down over a temporary home, each start in a process of its own
// (a restart of the program is one): the running SDK with its facade holding the delegate's observer,
// the command line's traffic-log switch, the provisioning document, the refusals and failures with
// their log lines, each leaving no context, facade or observer behind; the key store's real start on
// a session bus with and without an unlocked keyring; the log file name; and what the running SDK's
// history and the program's requests give the desktop's app interface and message notifications.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "delegate_sdk_test_support.h"

#include "Call/DefaultCallHandler_Desktop.h"
#include "Gui/DebugViewer.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/MainWindowScreen.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Notifications/MessageNotifications.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "Rurezizer/SoftphoneSDKAppInterface.h"

#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/EventHistory/EventHistoryStorage.h"
#include "shared/EventHistory/EventStream.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Interface/Log.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/AppInterfaces/SoftphoneAppInterface.h"

#include "Qt/krel_qt_str_utils.h"

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QWidget>
#include <QCoreApplication>
#include <QDate>
#include <QRegularExpression>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using strings = std::vector<std::string>;
using delegate_test::DesktopSdk;
using delegate_test::Keys;

using delegate_test::str;
using Log = delegate_test::LogLines;

// Nothing of a start is left: no context, no facade, the delegate observes nothing.
void expectNothingRuns() {
    EXPECT_FALSE(SoftphoneDelegate::instance().isObserving());
    EXPECT_EQ(Rurezizer::Context::currentOrNull(), nullptr);
    EXPECT_EQ(Rurezizer::instance(), nullptr);
}

class Heard final : public CallsDelegate {
public:
    void onCallRepositoryChanged() override { ++changes; }
    int changes = 0;
};

// The running desktop context dials through the desktop's handler: with SIP traffic logging on,
// the debug-viewer code opens the one debug viewer over the collected log, and the reprovisioning
// code asks the context, which has none to start here and says so.
TEST(DelegateStart, TheDesktopContextDialsThroughTheDesktopCallHandler) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text());
        Log log;
        int argc = 1;
        char name[] = "softphone";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        char traffic[] = "/trafficlogenable";
        char* start[] = {name, traffic};
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(2, start)) << ::testing::PrintToString(log.lines());
        auto* handler = dynamic_cast<DefaultCallHandler_Desktop*>(Rurezizer::Context::currentCallHandler());
        ASSERT_NE(handler, nullptr);

        const krel::string viewerCode(krel::string_ref("*#50619072516#"));
        EXPECT_TRUE(handler->handleSpecialNumber(viewerCode));
        Rurezizer::DebugViewer* viewer = Rurezizer::DebugViewer::current();
        ASSERT_NE(viewer, nullptr);
        EXPECT_TRUE(viewer->isVisible());
        EXPECT_EQ(viewer->text(), krel::qt::to_qstring(Rurezizer::instance()->log->collectedLog(0, true)));
        EXPECT_TRUE(handler->handleSpecialNumber(viewerCode));
        EXPECT_EQ(Rurezizer::DebugViewer::current(), viewer);

        EXPECT_TRUE(handler->handleSpecialNumber(krel::string(krel::string_ref("*#952013#"))));
        EXPECT_TRUE(log.has("Info Requesting reprovisioning"));
        EXPECT_TRUE(log.has("Warning Reprovisioning could not be started"));

        // Closing it destroys it; the program's end destroys one left open.
        viewer->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(Rurezizer::DebugViewer::current(), nullptr);
        EXPECT_TRUE(handler->handleSpecialNumber(viewerCode));
        ASSERT_NE(Rurezizer::DebugViewer::current(), nullptr);
        Rurezizer::DebugViewer::closeViewer();
        EXPECT_EQ(Rurezizer::DebugViewer::current(), nullptr);
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
    });
}

// The call handling's requests reach the desktop's app interface once the program has installed it
// over its window: a box over the window, the clipboard, the refused address. The facade lets it go
// at shut-down, and the program's instance goes with it.
TEST(DelegateStart, TheCallHandlersRequestsReachTheInstalledAppInterface) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text());
        Log log;
        int argc = 1;
        char name[] = "softphone";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv)) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(Rurezizer::SoftphoneSDKAppInterface::current(), nullptr);
        auto window = std::make_unique<MainApplicationScreen>();
        ASSERT_TRUE(Rurezizer::SoftphoneSDKAppInterface::initialize(*new Rurezizer::MainWindowScreen(*window)));
        ASSERT_NE(Rurezizer::SoftphoneSDKAppInterface::current(), nullptr);
        EXPECT_EQ(Rurezizer::instance()->appInterface(), Rurezizer::SoftphoneSDKAppInterface::current());

        SoftphoneAppInterface* requests = Rurezizer::Context::currentOrNull()->appInterface();
        ASSERT_NE(requests, nullptr);
        requests->showMaxCallAlert(1);
        QMessageBox* box = window->findChild<QMessageBox*>();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->icon(), QMessageBox::Information);
        box->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(window->findChild<QMessageBox*>(), nullptr);

        EXPECT_TRUE(requests->copyNumber(krel::string("+15550100")));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("+15550100"));
        EXPECT_FALSE(requests->openUrl(krel::string("file:///etc/passwd")));

        // The window goes first at the program's end: requests then have no window to reach.
        window.reset();
        requests->showMaxCallAlert(1);
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* orphan = qobject_cast<QMessageBox*>(top))
                orphan->close();
        SoftphoneDelegate::instance().shutdown();
        EXPECT_EQ(Rurezizer::SoftphoneSDKAppInterface::current(), nullptr);
        expectNothingRuns();
    });
}

// What the new-message examination reads of the running SDK (its SDK environment): the provisioned
// tab order has a messages tab (kinds in any case), the conversations come newest first, only
// incoming visible messages after the read mark count, the last event is the conversation's newest
// and the sender is named by the conversation's party. No toast is shown here: Qt's bus connections
// cannot be made in a forked copy of a process that has made one.
TEST(DelegateStart, NewMessagesAreCountedFromTheRunningHistory) {
    sdk_test::inFreshProcess([] {
        namespace History = Rurezizer::EventHistory;
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text());
        Log log;
        std::filesystem::create_directories(DesktopSdk::dataPath());
        storage_test::writeFile(DesktopSdk::dataPath() + "/provisioning.xml",
                                "<root><prefKeys><prop name='tabOrder2' default='keypad,Messages'/></prefKeys></root>");
        int argc = 1;
        char name[] = "softphone";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv)) << ::testing::PrintToString(log.lines());
        ASSERT_NE(History::currentStorage(), nullptr);

        const auto conversation = [](const char* address, const char* shown) {
            History::StreamParty party{krel::string_ref(address)};
            party.genericUri = krel::string(address);
            party.displayName = krel::string(shown);
            return History::EventStream::loadOrCreateSingle(party, true);
        };
        double clock = 1000;
        const auto message = [&clock](const History::EventStream::Pointer& stream, const char* body,
                                      std::uint32_t direction = History::DirectionIncoming, bool hidden = false) {
            History::Event::Pointer event = History::Event::create(History::EventType::Message);
            event->direction = direction;
            event->hidden = hidden;
            event->streamKey = stream->streamKey;
            event->timestamp = clock += 10;
            event->setAttribute(krel::string_ref("body"), krel::string_ref(body));
            ASSERT_TRUE(History::currentStorage()->saveEvent(*event));
            stream->eventId = event->eventId;
            stream->lastEventTimestamp = event->timestamp;
            stream->markModified();
            stream->saveIfModified();
        };
        History::EventStream::Pointer bob = conversation("sip:bob@example.org", "Bob");
        History::EventStream::Pointer eve = conversation("sip:eve@example.org", "Eve");
        ASSERT_TRUE(bob && eve);
        ASSERT_NE(str(bob->streamKey.view()), str(eve->streamKey.view()));

        Rurezizer::MessageNotifications notifier;
        const auto sdkReads = Rurezizer::MessageNotifications::sdkEnvironment(&notifier);
        EXPECT_TRUE(sdkReads.hasMessagesTab());
        EXPECT_FALSE(sdkReads.defaultAccountSyncing());
        EXPECT_EQ(sdkReads.displayName(*bob), QStringLiteral("Bob"));
        const auto lastBody = [&](const History::EventStream& stream) {
            const History::Event::Pointer last = sdkReads.lastEvent(stream);
            return last ? str(last->attribute(krel::string_ref("body")).value.view()) : std::string("(none)");
        };

        message(bob, "sent by us", History::DirectionOutgoing);
        message(bob, "hidden", History::DirectionIncoming, true);
        EXPECT_EQ(sdkReads.unreadCount(*bob), 0);
        message(bob, "hi from bob");
        message(bob, "second");
        EXPECT_EQ(sdkReads.unreadCount(*bob), 2);
        EXPECT_EQ(lastBody(*bob), "second");
        message(eve, "hi from eve");
        EXPECT_EQ(sdkReads.unreadCount(*eve), 1);

        // Eve spoke last, so hers comes before Bob's (the SDK may hold conversations of its own).
        const std::vector<History::EventStream::Pointer> streams = sdkReads.streams();
        const auto at = [&](const History::EventStream::Pointer& wanted) {
            return std::find(streams.begin(), streams.end(), wanted) - streams.begin();
        };
        ASSERT_LT(at(bob), static_cast<std::ptrdiff_t>(streams.size()));
        EXPECT_LT(at(eve), at(bob));

        // Read up to now, as the toast's "mark as read" leaves it.
        bob->markSeen(clock + 1);
        bob->saveIfModified();
        EXPECT_EQ(sdkReads.unreadCount(*bob), 0);
        message(bob, "after reading");
        EXPECT_EQ(sdkReads.unreadCount(*bob), 1);

        bob.reset();
        eve.reset();
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
    });
}

// A start over a fresh home: the facade holds an observer that reaches the delegates, the provisioned
// defaults and the command line's switch are in force, and shut-down takes it all down; a second
// start over the same home runs again.
TEST(DelegateStart, TheSdkRunsWithTheDelegateObservingItUntilShutdown) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text());
        Log log;
        std::filesystem::create_directories(DesktopSdk::dataPath());
        storage_test::writeFile(DesktopSdk::dataPath() + "/provisioning.xml",
                                "<root><prefKeys><prop name='nrTestingNumber' default='+15550100'/></prefKeys></root>");
        // The program's own name is never read as a switch; near misses do not count.
        char program[] = "/trafficlogenable";
        char other[] = "-x";
        char upper[] = "/TrafficLogEnable";
        char longer[] = "/trafficlogenable2";
        char traffic[] = "/trafficlogenable";
        char* first[] = {program, other, upper, longer};
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(4, first)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(SoftphoneDelegate::instance().isObserving());
        Rurezizer::Instance* facade = Rurezizer::instance();
        ASSERT_NE(facade, nullptr);
        ASSERT_NE(facade->observer(), nullptr);
        EXPECT_NE(Rurezizer::Context::currentOrNull(), nullptr);
        EXPECT_EQ(str(DesktopSdk::keys().nrTestingNumber.getCurrentValue().view()), "+15550100");
        EXPECT_FALSE(DesktopSdk::keys().sipTrafficLogging.getCurrentValue());
        EXPECT_EQ(DesktopSdk::keys().icm.getCurrentValue(), Rurezizer::IncomingCallsMode{2});

        Heard heard;
        facade->observer()->onCallRepositoryChanged();
        EXPECT_EQ(heard.changes, 1);
        EXPECT_TRUE(log.has("Info SoftphoneDelegate::onCallRepositoryChanged, calls count 0"));

        // A second initialize is refused and leaves the running SDK alone.
        EXPECT_FALSE(SoftphoneDelegate::instance().initialize(1, first));
        EXPECT_TRUE(log.has("Error Initialization failed!"));
        EXPECT_EQ(Rurezizer::instance(), facade);
        EXPECT_TRUE(SoftphoneDelegate::instance().isObserving());

        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
        EXPECT_TRUE(log.has("Info SoftphoneDelegate::closeTerminatedCalls"));
        facade = nullptr;

        char* second[] = {program, other, traffic, traffic};
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(4, second)) << ::testing::PrintToString(log.lines());
        EXPECT_TRUE(DesktopSdk::keys().sipTrafficLogging.getCurrentValue());
        Rurezizer::instance()->observer()->onCallRepositoryChanged();
        EXPECT_EQ(heard.changes, 2);
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
        // Shut down again, there is nothing to stop.
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
    });
}

// The desktop context's own defaults are in force after a start, and provisioning's "prefKeys",
// which come after them, still change each.
TEST(DelegateStart, TheDesktopDefaultsHoldUntilProvisioningChangesThem) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text());
        Log log;
        char program[] = "softphone";
        char* argv[] = {program};
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv))
            << ::testing::PrintToString(log.lines());
        auto& keys = DesktopSdk::keys();
        EXPECT_TRUE(keys.pelsoDisabled.getCurrentValue());
        EXPECT_FALSE(keys.useLegacyStream.getCurrentValue());
        EXPECT_EQ(keys.icm.getCurrentValue(), Rurezizer::IncomingCallsMode{2});
        EXPECT_EQ(keys.maxAccounts.getCurrentValue(), 1);
        EXPECT_FALSE(keys.echoSuppressionEnabled.getCurrentValue());
        // The override of a value equal to the built-in default is recorded all the same.
        bool echoLogged = false;
        for (const std::string& line : log.lines())
            if (line.rfind("Info Overriding default prefkeys", 0) == 0)
                echoLogged = line.find(" echoSuppressionEnabled=0") != std::string::npos &&
                             line.find(" maxAccounts=1") != std::string::npos;
        EXPECT_TRUE(echoLogged);
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();

        std::filesystem::create_directories(DesktopSdk::dataPath());
        storage_test::writeFile(DesktopSdk::dataPath() + "/provisioning.xml",
                                "<root><prefKeys><prop name='maxAccounts' default='3'/>"
                                "<prop name='pelsoDisabled' default='0'/></prefKeys></root>");
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv))
            << ::testing::PrintToString(log.lines());
        EXPECT_EQ(DesktopSdk::keys().maxAccounts.getCurrentValue(), 3);
        EXPECT_FALSE(DesktopSdk::keys().pelsoDisabled.getCurrentValue());
        EXPECT_FALSE(DesktopSdk::keys().useLegacyStream.getCurrentValue());
        SoftphoneDelegate::instance().shutdown();
        expectNothingRuns();
    });
}

// Starts that must not go on: each is answered with false and its Error line, and leaves nothing
// running; a provisioning document that cannot be read is left as it was.
TEST(DelegateStart, AStartThatCannotGoOnLeavesNothingBehind) {
    struct Case {
        std::string what;
        Keys keys;
        // Prepares the home (its data folder given) before the start.
        std::function<void(const std::string&)> prepare;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"provisioning that is no XML document", Keys::fixed,
         [](const std::string& data) { storage_test::writeFile(data + "/provisioning.xml", "<root><prefKeys>"); },
         "Error Failed to load provisioning file path="},
        {"provisioning that is a folder", Keys::fixed,
         [](const std::string& data) { std::filesystem::create_directories(data + "/provisioning.xml"); },
         "Error Failed to load provisioning file path="},
        {"a context that runs already", Keys::fixed,
         [](const std::string&) { Rurezizer::Context::create<Rurezizer::Context>(krel::xml::tree()); },
         "Error Initialization failed! Reason=An SDK context exists already"},
        {"a key store that cannot give its keys", Keys::locked, [](const std::string&) {},
         "Error Initialization failed! Reason="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdk_test::inFreshProcess([&] {
            storage_test::TempFolder home;
            DesktopSdk sdk(home.text(), c.keys);
            Log log;
            const std::string data = DesktopSdk::dataPath();
            std::filesystem::create_directories(data);
            c.prepare(data);
            const bool otherContext = Rurezizer::Context::currentOrNull() != nullptr;
            char program[] = "softphone";
            char* argv[] = {program};
            EXPECT_FALSE(SoftphoneDelegate::instance().initialize(1, argv));
            EXPECT_TRUE(log.has(c.logged)) << ::testing::PrintToString(log.lines());
            EXPECT_FALSE(SoftphoneDelegate::instance().isObserving());
            EXPECT_EQ(Rurezizer::instance(), nullptr);
            if (otherContext) {
                EXPECT_NE(Rurezizer::Context::currentOrNull(), nullptr) << "somebody else's context stays";
                Rurezizer::Context::destroyCurrent();
            }
            EXPECT_EQ(Rurezizer::Context::currentOrNull(), nullptr);
            if (std::filesystem::is_regular_file(data + "/provisioning.xml")) {
                EXPECT_EQ(krel_test::read_file(data + "/provisioning.xml"), "<root><prefKeys>");
            }
        });
    }
}

// ---- closing the calls that are over

class EndedCall final : public Call::Base {
public:
    EndedCall(Call::State::Type state, const char* id)
        : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "acc", "key"), _state(state) {
        event()->setAttribute(Rurezizer::EventHistory::CallEvent::callIdKey, id);
    }
    Call::State::Type state() const override { return _state; }

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }

private:
    Call::State::Type _state;
};

// Groups of calls as the test lists them; removals are recorded by the calls' ids.
class GroupedCalls final : public Call::Repository {
public:
    std::vector<std::pair<std::string, std::vector<Call::Base*>>> groups;
    strings removed;

    krel::array<krel::string> getAllGroupIds(bool dead) override {
        krel::array<krel::string> ids;
        if (!dead)
            for (const auto& [id, calls] : groups)
                ids.push_back(krel::string(std::string_view(id)));
        return ids;
    }
    Calls getAllCallsInGroup(const krel::string& groupId) override {
        Calls out;
        for (const auto& [id, calls] : groups)
            if (id == str(groupId.view()))
                for (Call::Base* call : calls)
                    out.push_back(call);
        return out;
    }
    krel::array<Listed> listCalls() override { return {}; }
    void removeCall(const EventPointer& id) override {
        removed.push_back(str(id->attribute(Rurezizer::EventHistory::CallEvent::callIdKey).value.view()));
    }
};

// Every call that is over is closed once, also when two groups list it, in the order of the calls'
// objects; the live ones stay.
TEST(DelegateShutdown, ClosesEachCallThatIsOverOnceAndLeavesTheLiveOnes) {
    sdk_test::inFreshProcess([] {
        storage_test::TempFolder home;
        DesktopSdk sdk(home.text(), Keys::fixed, [](krel::service_collection& b) {
            b.register_service(krel::service_definition::make<GroupedCalls, Call::Repository>(
                [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GroupedCalls>()); }));
        });
        Log log;
        // The slots lie at ascending addresses.
        std::array<std::optional<EndedCall>, 5> calls;
        calls[0].emplace(Call::State::IncomingMissed, "missed");
        calls[1].emplace(Call::State::Established, "talking");
        calls[2].emplace(Call::State::Terminated, "ended");
        calls[3].emplace(Call::State::IncomingRinging, "ringing");
        calls[4].emplace(Call::State::Busy, "busy");
        const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        auto* grouped = dynamic_cast<GroupedCalls*>(repository.get());
        ASSERT_NE(grouped, nullptr);
        grouped->groups = {{"g1", {&*calls[2], &*calls[1]}},
                           {"g2", {&*calls[4], &*calls[3], &*calls[2]}},
                           {"g3", {&*calls[0]}}};
        SoftphoneDelegate::instance().closeTerminatedCalls();
        EXPECT_EQ(grouped->removed, (strings{"missed", "ended", "busy"}));
        EXPECT_TRUE(log.has("Info SoftphoneDelegate::closeTerminatedCalls"));
    });
}

// ---- the desktop's own key store on a session bus

// Runs the child test below once in a session bus of its own under `home`: with `unlocked`, a
// keyring daemon unlocked with a password runs in the session first (stopped by its process id
// afterwards); without, the bus starts the daemon itself when the key store asks, with no keyring
// unlocked, as on a server with no desktop session. Answers what the child wrote.
std::string startOnSessionBus(const std::string& home, bool unlocked) {
    const std::string result = home + "/result";
    std::filesystem::remove(result);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return "fork failed";
    if (child == 0) {
        ::setenv("DELEGATE_TEST_HOME", home.c_str(), 1);
        ::setenv("DELEGATE_TEST_RESULT", result.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        // No display: an unlock prompt fails at once instead of waiting for a user.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        // GLib keeps its caches until the process ends.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        char self[4096];
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0)
            ::_exit(93);
        self[n] = '\0';
        ::setenv("DELEGATE_TEST_BINARY", self, 1);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        const char* script =
            unlocked ? "echo test-login-password | gnome-keyring-daemon --foreground --unlock --components=secrets "
                       ">/dev/null 2>&1 &\n"
                       "pid=$!\n"
                       "gdbus wait --session --timeout 60 org.freedesktop.secrets || { kill \"$pid\"; exit 91; }\n"
                       "\"$DELEGATE_TEST_BINARY\" --gtest_filter=DelegateStartChild.OnSessionBus\n"
                       "status=$?\n"
                       "kill \"$pid\"\n"
                       "wait \"$pid\"\n"
                       "exit $status\n"
                     : "exec \"$DELEGATE_TEST_BINARY\" --gtest_filter=DelegateStartChild.OnSessionBus\n";
        ::execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", script,
                static_cast<char*>(nullptr));
        ::_exit(94);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return "wait failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "session failed with " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return krel_test::read_file(result);
}

bool sessionProgramsInstalled() {
    for (const char* program : {"/usr/bin/gnome-keyring-daemon", "/usr/bin/dbus-run-session", "/usr/bin/gdbus"})
        if (::access(program, X_OK) != 0)
            return false;
    return true;
}

// A first start on a session bus where no keyring is unlocked (and none can be made without a
// prompt) keeps the master secret in a file, and the next start reads it there. A profile whose
// secret went to an unlocked keyring does not start while the keyring is locked: the start fails
// with its log line instead of making a new secret.
TEST(DelegateStart, TheDesktopKeyStoreStartsOnAnyBusAndRefusesALockedKeyring) {
    if (!sessionProgramsInstalled())
        GTEST_SKIP() << "gnome-keyring, dbus-run-session or gdbus is not installed (scripts/install-deps.sh)";
    {
        SCOPED_TRACE("no keyring unlocked");
        storage_test::TempFolder home;
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        const std::string first = startOnSessionBus(home.text(), false);
        EXPECT_NE(first.find("initialized=1"), std::string::npos) << first;
        EXPECT_NE(first.find("record=file"), std::string::npos) << first;
        EXPECT_NE(first.find("The Secret Service did not take the master secret; it goes to a file"), std::string::npos)
            << first;
        const std::string second = startOnSessionBus(home.text(), false);
        EXPECT_NE(second.find("initialized=1"), std::string::npos) << second;
        EXPECT_NE(second.find("record=file"), std::string::npos) << second;
    }
    {
        SCOPED_TRACE("the secret in a keyring that is locked later");
        storage_test::TempFolder home;
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        const std::string first = startOnSessionBus(home.text(), true);
        EXPECT_NE(first.find("initialized=1"), std::string::npos) << first;
        EXPECT_NE(first.find("record=secret-service"), std::string::npos) << first;
        const std::string locked = startOnSessionBus(home.text(), false);
        EXPECT_NE(locked.find("initialized=0"), std::string::npos) << locked;
        EXPECT_NE(locked.find("Error Initialization failed! Reason=The master secret cannot be had from the Secret Service"),
                  std::string::npos)
            << locked;
        EXPECT_NE(locked.find("record=secret-service"), std::string::npos) << locked << ": the record stays";
    }
}

// One start of the desktop's own key store in the session the test above makes; skipped in a plain run.
TEST(DelegateStartChild, OnSessionBus) {
    const char* home = std::getenv("DELEGATE_TEST_HOME");
    const char* result = std::getenv("DELEGATE_TEST_RESULT");
    if (home == nullptr || result == nullptr)
        GTEST_SKIP() << "run by DelegateStart.TheDesktopKeyStoreStartsOnAnyBusAndRefusesALockedKeyring only";
    DesktopSdk sdk(home, Keys::real);
    Log log;
    char program[] = "softphone";
    char* argv[] = {program};
    const bool initialized = SoftphoneDelegate::instance().initialize(1, argv);
    SoftphoneDelegate::instance().shutdown();
    // Found in the home rather than asked of the SDK, whose services do not start without the secret.
    std::string record;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.path().filename() == "keystore.record")
            record = krel_test::read_file(entry.path().string());
    std::string out = "initialized=" + std::to_string(initialized) + " record=" + record + "\n";
    for (const std::string& line : log.lines())
        out += line + "\n";
    storage_test::writeFile(result, out);
}

// ---- the log file name

TEST(DelegateLogFileName, NamesTheApplicationDateSystemAndProcess) {
    const QString stem = QStringLiteral("Rurezizer Softphone_%1_%2_%3").arg(
        QStringLiteral("%1"), QSysInfo::productType(), QString::number(QCoreApplication::applicationPid()));
    struct Case {
        std::int32_t index;
        QString suffix;
        QString tail;
    };
    const std::vector<Case> cases = {
        {0, QString(), ".log"},
        {3, "web", "_3_web.log"},
        {0, "webview", "_webview.log"},
        {12, QString(), "_12.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail.toStdString());
        const QString before = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QString name = c.index == 0 && c.suffix.isEmpty() ? SoftphoneDelegate::logFileName()
                                                                : SoftphoneDelegate::logFileName(c.index, c.suffix);
        const QString after = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        // The call may run over midnight.
        EXPECT_TRUE(name == stem.arg(before) + c.tail || name == stem.arg(after) + c.tail) << name.toStdString();
    }
    EXPECT_EQ(SoftphoneDelegate::logFileName().count('_'), 3) << "four parts before the extension";
}

} // namespace
