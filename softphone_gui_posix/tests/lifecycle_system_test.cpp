// The end of the program, in the program itself on an X server of the test's own against kamailio
// on 127.0.0.1: a quit link from a second start, once confirmed, un-registers the account before the
// process ends; with kamailio frozen (SIGSTOP) the end comes at the 10 s limit; a restart link leaves
// exactly one new copy, which later second starts reach, and no INI file holds a provisioning
// command.

// By its path from here, so that the scan that labels the peer tests follows it to kamailio.
#include "app_test_support.h"
#include "startup_test_support.h"
#include "toast_test_support.h"
#include "x_server_test_support.h"
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

bool havePeers() {
    return Sip::test::have_program("kamailio") && toast_test::dbusmockAvailable() && pulse_test::havePulse();
}

// The processes running the program with this home, found through /proc.
std::vector<pid_t> programCopies(const ProgramHome& home) {
    std::vector<pid_t> found;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::canonical(SOFTPHONE_PROGRAM, error);
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path() / "exe", linkError) != program)
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string wanted = std::string(1, '\0') + "HOME=" + home.environment().at("HOME") + std::string(1, '\0');
        if ((std::string(1, '\0') + environment).find(wanted) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Ends a copy the test did not start itself, by its process id.
void endCopy(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!krel_test::wait_until([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)))
        ::kill(pid, SIGKILL);
}

// The top-level window of that title, or None.
Window windowTitled(Display* display, const std::string& title) {
    Window root = DefaultRootWindow(display), parent = None, *children = nullptr;
    unsigned int count = 0;
    Window found = None;
    if (XQueryTree(display, root, &root, &parent, &children, &count) == 0)
        return None;
    for (unsigned int i = 0; i < count && found == None; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
            if (title == name)
                found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

class Scene {
public:
    app_test::Arguments arguments{{"lifecycle_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};

    std::unique_ptr<ProgramRun> run(std::vector<std::string> arguments, const std::string& folder,
                                    const std::string& systemBus = "",
                                    const std::map<std::string, std::string>& extra = {}) {
        RunOptions options;
        options.arguments = std::move(arguments);
        options.environment = home.environment();
        for (const auto& [name, value] : extra)
            options.environment[name] = value;
        options.environment["QT_QPA_PLATFORM"] = "xcb";
        options.environment["DISPLAY"] = x.display();
        options.environment["PULSE_SERVER"] = pulse.server();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
        options.unset = {"WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS",
                         "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER"};
        if (!systemBus.empty()) {
            options.unset.erase(std::remove(options.unset.begin(), options.unset.end(), "DBUS_SYSTEM_BUS_ADDRESS"),
                                options.unset.end());
            options.environment["DBUS_SYSTEM_BUS_ADDRESS"] = systemBus;
        }
        std::filesystem::create_directories(home.path(folder));
        return std::make_unique<ProgramRun>(home.path(folder), options);
    }
    std::size_t logged(const std::string& text) {
        std::size_t n = 0;
        for (const auto& item : std::filesystem::directory_iterator(home.logsFolder()))
            if (item.path().extension() == ".log")
                n += startup_test::countOf(startup_test::logLines(item.path().string()), text);
        return n;
    }
    // The log lines holding any of the texts, for a failure's message.
    std::string lines(const std::vector<std::string>& texts) {
        std::string out;
        for (const auto& item : std::filesystem::directory_iterator(home.logsFolder()))
            if (item.path().extension() == ".log")
                for (const std::string& line : startup_test::logLines(item.path().string()))
                    for (const std::string& text : texts)
                        if (line.find(text) != std::string::npos) {
                            out += line + "\n";
                            break;
                        }
        return out;
    }
    bool waitForLog(const std::string& text, std::size_t count = 1, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return krel_test::wait_until([&] { return logged(text) >= count; }, limit);
    }
    // Answers the confirmation of an outside link with its default button ("yes").
    bool confirmOutsideLink() {
        // A window that goes away under a request is an error to ride over, not a reason for Xlib to
        // end the test's process (and leave its peers running).
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Display* display = XOpenDisplay(x.display().c_str());
        if (display == nullptr)
            return false;
        Window box = None;
        krel_test::wait_until([&] { return (box = windowTitled(display, "Confirmation")) != None; }, std::chrono::seconds(20));
        const bool typed = box != None && x_server_test::typeInto(display, box, "", true);
        XCloseDisplay(display);
        return typed;
    }
    // Starts the program registered at kamailio.
    std::unique_ptr<ProgramRun> startRegistered(const std::map<std::string, std::string>& extra = {}) {
        home.provision(startup_test::accountProvisioning(proxy.port()));
        auto app = run({}, "first", "", extra);
        if (!app->waitForOutput("Application is activated\n") || !startup_test::waitUntilRegistered(home, *app))
            ADD_FAILURE() << app->out() << app->err();
        return app;
    }

    x_server_test::PrivateXServer x;
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy;
    toast_test::PrivateBus bus;
    ProgramHome home;
};

TEST(LifecycleSystem, AQuitLinkUnregistersBeforeTheProcessEnds) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, python3-dbusmock or the sound server is not installed";
    Scene scene;
    if (scene.x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(scene.proxy.running());
    auto app = scene.startRegistered();

    auto quit = scene.run({"app:?action=quit"}, "quit");
    EXPECT_EQ(quit->exitCode(), 1);
    ASSERT_TRUE(scene.confirmOutsideLink());
    ASSERT_TRUE(app->waitForEnd(std::chrono::seconds(20))) << app->err();
    EXPECT_EQ(app->exitCode(), 0) << app->err();
    EXPECT_EQ(scene.logged("Termination intent: quitting"), 1u);
    // The registrar answered the REGISTER with Expires 0 before the end.
    EXPECT_EQ(scene.logged("REGSTATECHANGED-WHEN-UNREGISTERING agentId=acc1, state = Unregistering"), 1u)
        << scene.lines({"REGSTATECHANGED", "death loop", "Termination", "agent", "close UI", "quit"});
    EXPECT_EQ(scene.logged("REGSTATECHANGED-WHEN-UNREGISTERING agentId=acc1, state = NotRegistered"), 1u);
    EXPECT_TRUE(programCopies(scene.home).empty());
}

TEST(LifecycleSystem, WithTheRegistrarFrozenTheQuitComesAtTheTenSecondLimit) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, python3-dbusmock or the sound server is not installed";
    Scene scene;
    if (scene.x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(scene.proxy.running());
    auto app = scene.startRegistered();

    scene.proxy.signal_group(SIGSTOP);
    auto quit = scene.run({"app:?action=quit"}, "quit");
    EXPECT_EQ(quit->exitCode(), 1);
    ASSERT_TRUE(scene.confirmOutsideLink());
    ASSERT_TRUE(scene.waitForLog("About to start death loop"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(app->waitForEnd(std::chrono::seconds(30))) << app->err();
    const auto took = std::chrono::steady_clock::now() - started;
    scene.proxy.signal_group(SIGCONT);
    EXPECT_EQ(app->exitCode(), 0) << app->err();
    EXPECT_GE(took, std::chrono::milliseconds(9'000));
    EXPECT_LT(took, std::chrono::milliseconds(16'000));
    EXPECT_EQ(scene.logged("REGSTATECHANGED-WHEN-UNREGISTERING agentId=acc1, state = NotRegistered"), 0u);
}

TEST(LifecycleSystem, ARestartLinkLeavesOneNewCopyThatLaterStartsReach) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, python3-dbusmock or the sound server is not installed";
    Scene scene;
    if (scene.x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(scene.proxy.running());
    auto app = scene.startRegistered();
    const std::optional<pid_t> first = app->programPid();
    ASSERT_TRUE(first);

    auto restart = scene.run({"app:restart"}, "restart");
    EXPECT_EQ(restart->exitCode(), 1);
    ASSERT_TRUE(scene.confirmOutsideLink());
    ASSERT_TRUE(app->waitForEnd(std::chrono::seconds(20))) << app->err();
    EXPECT_EQ(app->exitCode(), 0) << app->err();
    EXPECT_EQ(scene.logged("Termination intent: restarting"), 1u);

    // One new copy: a new process, registered again, with one main window.
    std::vector<pid_t> copies;
    ASSERT_TRUE(krel_test::wait_until([&] { return !(copies = programCopies(scene.home)).empty(); }, std::chrono::seconds(20)));
    ASSERT_TRUE(scene.waitForLog("REGSTATECHANGED agentId=acc1, current=Registered", 2));
    copies = programCopies(scene.home);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(copies[0], *first);

    // A later second start reaches the new copy.
    auto front = scene.run({}, "front");
    EXPECT_EQ(front->exitCode(), 1);
    EXPECT_TRUE(scene.waitForLog("Received command to start the app, bring it into foreground", 2));
    EXPECT_EQ(programCopies(scene.home), copies);

    // No INI store holds a provisioning command (an account URL would carry the user's secret).
    for (const auto& item : std::filesystem::recursive_directory_iterator(scene.home.path("."))) {
        if (item.path().extension() == ".ini") {
            EXPECT_EQ(krel_test::read_file(item.path().string()).find("ProvisioningCommand"), std::string::npos)
                << item.path();
        }
    }

    auto quit = scene.run({"/ForceQuit"}, "quit");
    EXPECT_EQ(quit->exitCode(), 1);
    EXPECT_TRUE(krel_test::wait_until([&] { return programCopies(scene.home).empty(); }, std::chrono::seconds(20)));
    for (const pid_t left : programCopies(scene.home))
        endCopy(left);
}

// A user's start while the copy that quits or restarts tears down (lengthened here past the old 5 s
// window for an answer): the ending copy no longer takes command lines it would never run, and keeps
// the instance lock until its process is gone, so the start waits. After a quit it becomes the next
// copy, which takes the profile (the key store's lock) without a crash; after a restart it and the
// restarted copy leave exactly one copy between them. Later starts reach that copy.
TEST(LifecycleSystem, AStartDuringATeardownLeavesOneNextCopy) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, python3-dbusmock or the sound server is not installed";
    const struct {
        const char* link;
        bool restart;
    } cases[] = {{"app:?action=quit", false}, {"app:restart", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        Scene scene;
        if (scene.x.display().empty())
            GTEST_SKIP() << "no Xvfb";
        ASSERT_TRUE(scene.proxy.running());
        auto app = scene.startRegistered({{"SOFTPHONE_TEST_TEARDOWN_PAUSE_MS", "7000"}});
        const std::optional<pid_t> first = app->programPid();
        ASSERT_TRUE(first);

        auto ending = scene.run({c.link}, "ending");
        EXPECT_EQ(ending->exitCode(), 1);
        ASSERT_TRUE(scene.confirmOutsideLink());
        ASSERT_TRUE(app->waitForOutput("Teardown paused\n", std::chrono::seconds(20))) << app->err();
        ASSERT_FALSE(app->ended());

        auto next = scene.run({}, "next");
        ASSERT_TRUE(app->waitForEnd(std::chrono::seconds(20))) << app->err();
        EXPECT_EQ(app->exitCode(), 0) << app->err();
        if (!c.restart) {
            ASSERT_TRUE(next->waitForOutput("Application is activated\n", std::chrono::seconds(40)))
                << "exit " << (next->ended() ? next->exitCode() : 0) << "\n" << next->err();
        }
        ASSERT_TRUE(scene.waitForLog("REGSTATECHANGED agentId=acc1, current=Registered", 2));
        // The start that lost to the restarted copy handed its command line over.
        if (c.restart && next->waitForEnd(std::chrono::seconds(5))) {
            EXPECT_EQ(next->exitCode(), 1) << next->err();
        }
        const std::vector<pid_t> copies = programCopies(scene.home);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_NE(copies[0], *first);

        auto front = scene.run({}, "front");
        EXPECT_EQ(front->exitCode(), 1) << front->err();
        EXPECT_TRUE(scene.waitForLog("Received command to start the app, bring it into foreground"));

        auto end = scene.run({"/ForceQuit"}, "end");
        EXPECT_EQ(end->exitCode(), 1);
        EXPECT_TRUE(krel_test::wait_until([&] { return programCopies(scene.home).empty(); }, std::chrono::seconds(20)));
        for (const pid_t left : programCopies(scene.home))
            endCopy(left);
    }
}

// A profile held by a process that is not a copy of the program (here: the test) refuses the start
// with its reason on standard error and exit code 2, not a crash.
TEST(LifecycleSystem, AProfileHeldElsewhereEndsTheStartWithAMessage) {
    ProgramHome home;
    home.provision();
    const std::string folder = std::filesystem::path(home.storedProvisioning()).parent_path();
    const int lock = ::open((folder + "/profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.unset = {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY",
                     "SOFTPHONE_SCREENSHOT"};
    std::filesystem::create_directories(home.path("refused"));
    ProgramRun app(home.path("refused"), options);
    EXPECT_EQ(app.exitCode(), 2) << app.err();
    EXPECT_NE(app.err().find("The program could not start: The profile folder " + folder + " is in use by another process"),
              std::string::npos)
        << app.err();
    ::close(lock);
}

// logind's PrepareForSleep from python3-dbusmock's logind template on a bus the program takes for its
// system bus: the lifecycle goes to the background before the sleep and back when the system wakes,
// and the program still quits as it should.
TEST(LifecycleSystem, SleepAndWakeFromLogindMoveTheProgramsLifecycle) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, python3-dbusmock or the sound server is not installed";
    Scene scene;
    if (scene.x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    toast_test::PrivateBus system;
    Sip::test::peer_process logind({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + system.address, "/usr/bin/python3", "-m",
                                    "dbusmock", "--template", "logind"},
                                   scene.home.path("logind.log"));
    const QString login1 = QStringLiteral("org.freedesktop.login1");
    ASSERT_TRUE(toast_test::waitForEvents([&] { return system.connection.interface()->isServiceRegistered(login1).value(); }));
    scene.home.provision(startup_test::accountProvisioning(scene.proxy.port()));
    auto app = scene.run({}, "first", system.address);
    ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(scene.home, *app)) << app->err();

    const auto prepareForSleep = [&](bool start) {
        QDBusMessage call = QDBusMessage::createMethodCall(login1, QStringLiteral("/org/freedesktop/login1"),
                                                           QStringLiteral("org.freedesktop.DBus.Mock"),
                                                           QStringLiteral("EmitSignal"));
        call.setArguments({QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                           QStringLiteral("b"), QVariant::fromValue(QVariantList{QVariant::fromValue(QDBusVariant(start))})});
        const QDBusMessage reply = system.connection.call(call, QDBus::Block, 10'000);
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    };
    const std::string background = "Application::LifecycleImpl::updateState: Background";
    const std::string active = "Application::LifecycleImpl::updateState: Active";
    EXPECT_EQ(scene.logged(background), 0u);
    prepareForSleep(true);
    EXPECT_TRUE(scene.waitForLog(background)) << scene.lines({"System state", "updateState"});
    const std::size_t activeBefore = scene.logged(active);
    prepareForSleep(false);
    EXPECT_TRUE(scene.waitForLog(active, activeBefore + 1)) << scene.lines({"System state", "updateState"});

    auto quit = scene.run({"/ForceQuit"}, "quit");
    EXPECT_EQ(quit->exitCode(), 1);
    ASSERT_TRUE(app->waitForEnd(std::chrono::seconds(20)));
    EXPECT_EQ(app->exitCode(), 0) << app->err();
}

} // namespace
