// The main window's calls and reactions in the program itself, against kamailio on 127.0.0.1, a
// baresip peer, python3-dbusmock's notification daemon on a private session bus and a private sound
// server: the registration bars with good and wrong credentials, the incoming call's presentation by
// display mode and its notification's Answer, and call links from a second start and from the
// program's own start before it has registered.
#include "app_test_support.h"
#include "startup_test_support.h"
#include "toast_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and baresip.
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

// Last: Xlib defines None, Bool and Status.
#include "x_server_test_support.h"

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;
using toast_test::waitForEvents;

bool havePeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("baresip") && toast_test::dbusmockAvailable() &&
           pulse_test::havePulse();
}

// alice's account at the registrar with the password given and the preference elements given.
std::string aliceProvisioning(std::uint16_t registrar, const std::string& password, const std::string& prefKeys = {}) {
    std::string document = startup_test::accountProvisioning(registrar, prefKeys);
    const std::string secret = "<password>secret</password>";
    document.replace(document.find(secret), secret.size(), "<password>" + password + "</password>");
    return document;
}

// The program under test with its peers: its home, the notification server on its session bus and
// the sound server it plays on.
class Scene {
public:
    Scene() : server(bus) {}
    explicit Scene(const std::string& proxyChecks) : proxy(proxyChecks), server(bus) {}

    // The test's own end of the session bus needs an application object's event loop.
    app_test::Arguments arguments{{"main_window_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};

    std::unique_ptr<ProgramRun> start(const std::string& provisioning, std::vector<std::string> arguments = {}) {
        home.provision(provisioning);
        return run(std::move(arguments));
    }
    std::unique_ptr<ProgramRun> run(std::vector<std::string> arguments, const std::string& folder = "") {
        RunOptions options;
        options.arguments = std::move(arguments);
        options.environment = home.environment();
        options.environment["QT_QPA_PLATFORM"] = display.empty() ? "offscreen" : "xcb";
        if (!display.empty())
            options.environment["DISPLAY"] = display;
        options.environment["PULSE_SERVER"] = pulse.server();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
        options.unset = {display.empty() ? "DISPLAY" : "WAYLAND_DISPLAY", "WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS"};
        std::filesystem::create_directories(home.path(folder));
        return std::make_unique<ProgramRun>(home.path(folder), options);
    }
    std::size_t logged(const std::string& text) { return startup_test::countOf(startup_test::logLines(home.logFile()), text); }
    bool waitForLog(const std::string& text, ProgramRun& app, std::size_t count = 1) {
        return krel_test::wait_until([&] { return logged(text) >= count || app.ended(); }, std::chrono::seconds(30)) &&
               logged(text) >= count;
    }

    // An X display to show the program on, in place of the off-screen platform.
    std::string display;
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy;
    toast_test::PrivateBus bus;
    toast_test::NotificationServer server;
    ProgramHome home;
};

// bob on a baresip peer, registered with the scene's kamailio.
std::unique_ptr<Sip::test::baresip_process> registeredBob(Scene& scene) {
    auto bob = std::make_unique<Sip::test::baresip_process>("<sip:bob@127.0.0.1:" + std::to_string(scene.proxy.port()) +
                                                            ">;auth_pass=secret;regint=600");
    if (!bob->running() || !krel_test::wait_until([&] { return bob->registered(); }, std::chrono::seconds(20)))
        return nullptr;
    return bob;
}

std::string aliceAddress(Scene& scene) {
    return "sip:alice@127.0.0.1:" + std::to_string(scene.proxy.port());
}

TEST(MainWindowSystem, RegistrationBarsFollowTheCredentials) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3-dbusmock or the sound server is not installed";
    const struct {
        const char* password;
        const char* state;
        std::size_t succeeded;
        std::size_t unauthorized;
    } cases[] = {
        {"secret", "current=Registered", 1, 0},
        {"wrong", "current=Unauthorized", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        Scene scene;
        ASSERT_TRUE(scene.proxy.running());
        auto app = scene.start(aliceProvisioning(scene.proxy.port(), c.password));
        ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
        ASSERT_TRUE(scene.waitForLog("REGSTATECHANGED agentId=acc1, " + std::string(c.state), *app)) << app->err();
        ASSERT_TRUE(scene.waitForLog("Notification bar shown", *app)) << app->err();
        app->signal(SIGTERM);
        EXPECT_EQ(app->exitCode(), 0) << app->err();
        const std::string log = krel_test::read_file(scene.home.logFile());
        // One bar, whatever the agent reported after its first answer.
        EXPECT_EQ(scene.logged("Notification bar shown"), 1u) << log;
        // The bar's texts in the program's English baseline.
        EXPECT_EQ(scene.logged("Message: alice is registered"), c.succeeded) << log;
        EXPECT_EQ(scene.logged("Message: Account alice is not authorized"), c.unauthorized) << log;
    }
}

TEST(MainWindowSystem, AnIncomingCallIsPresentedByTheDisplayModeAndItsAnswerButtonAnswers) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3-dbusmock or the sound server is not installed";
    const struct {
        const char* mode;
        bool toast;
        std::size_t fronts;
    } cases[] = {
        {"none", false, 0},
        {"notification", true, 0},
        {"all", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Scene scene;
        ASSERT_TRUE(scene.proxy.running());
        auto app = scene.start(aliceProvisioning(scene.proxy.port(), "secret",
                                                 std::string("<prop name=\"incomingCallDisplayMode\" default=\"") +
                                                     c.mode + "\"/>"));
        ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
        ASSERT_TRUE(startup_test::waitUntilRegistered(scene.home, *app)) << app->err();
        auto bob = registeredBob(scene);
        ASSERT_TRUE(bob) << "bob did not register";
        const std::size_t frontsBefore = scene.logged("Bringing the application to the front");

        bob->control().command("dial", aliceAddress(scene));
        ASSERT_TRUE(scene.waitForLog("Incoming call presented", *app)) << app->err();
        EXPECT_EQ(scene.logged("Bringing the application to the front") - frontsBefore, c.fronts);
        std::vector<toast_test::NotifyCall> toasts = scene.server.notifyCalls();
        if (!c.toast) {
            EXPECT_TRUE(toasts.empty());
            bob->control().command("hangup");
            continue;
        }
        ASSERT_TRUE(waitForEvents([&] { return !(toasts = scene.server.notifyCalls()).empty(); }));
        ASSERT_EQ(toasts.size(), 1u);
        ASSERT_EQ(toasts.front().actions.size(), 8);
        EXPECT_EQ(toasts.front().actions[0], QStringLiteral("default"));
        EXPECT_EQ(toasts.front().actions[4], QStringLiteral("7"));
        EXPECT_FALSE(toasts.front().actions[5].isEmpty()) << "the Answer button has a caption";
        EXPECT_FALSE(toasts.front().actions[7].isEmpty()) << "the Reject button has a caption";

        // Answer: the mock's notification ids count from 1.
        bob->control().forget();
        scene.server.emitActionInvoked(1, QStringLiteral("7"));
        ASSERT_TRUE(krel_test::wait_until([&] { return bob->control().saw("CALL_ESTABLISHED"); }, std::chrono::seconds(20)))
            << bob->control().messages();
        // The log is written after the program's own steps: wait for the line, then count it.
        EXPECT_TRUE(scene.waitForLog("Incoming call answered from its notification", *app));
        EXPECT_EQ(scene.logged("Incoming call answered from its notification"), 1u);
        // The program has the call established too (its ACK has come) before bob ends it.
        ASSERT_TRUE(scene.waitForLog("new state Established", *app)) << app->err();
        bob->control().command("hangup");
        // The ended call is let go of.
        if (!scene.waitForLog("in repository remains 0 calls", *app)) {
            std::string sweeps;
            for (const std::string& line : startup_test::logLines(scene.home.logFile()))
                if (line.find("closeAllTerminalCalls") != std::string::npos || line.find("BYE") == 0 ||
                    line.find("SoftphoneDelegate::onCallStateChanged") != std::string::npos)
                    sweeps += line + "\n";
            ADD_FAILURE() << "the ended call stayed:\n" << sweeps << bob->control().messages();
        }
        EXPECT_FALSE(app->ended()) << app->err();
    }
}

// A call link: handed over by a second start once the first has registered, and given to the
// first start itself before it has, when it is placed at the registration.
TEST(MainWindowSystem, CallLinksDialFromTheRunningProgram) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3-dbusmock or the sound server is not installed";
    for (const bool ownStart : {false, true}) {
        SCOPED_TRACE(ownStart ? "the program's own start" : "a second start");
        Scene scene;
        ASSERT_TRUE(scene.proxy.running());
        auto bob = registeredBob(scene);
        ASSERT_TRUE(bob) << "bob did not register";
        const std::string link = "sip:bob@127.0.0.1:" + std::to_string(scene.proxy.port());
        bob->control().forget();
        auto app = scene.start(aliceProvisioning(scene.proxy.port(), "secret"),
                               ownStart ? std::vector<std::string>{link} : std::vector<std::string>{});
        ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
        ASSERT_TRUE(startup_test::waitUntilRegistered(scene.home, *app))
            << app->err() << krel_test::read_file(scene.home.logFile());
        // Each later step names what the program had logged when it failed: the first start's log
        // file (a second start writes its own beside it).
        const std::string firstLog = scene.home.logFile();
        if (ownStart) {
            EXPECT_EQ(scene.logged("Call command kept until the default account is registered"), 1u)
                << krel_test::read_file(firstLog);
        } else {
            auto second = scene.run({link}, "second");
            EXPECT_EQ(second->exitCode(), 1)
                << "the second start hands its command over and ends\n"
                << second->out() << second->err() << krel_test::read_file(firstLog);
        }
        ASSERT_TRUE(krel_test::wait_until([&] { return bob->control().saw("CALL_INCOMING"); },
                                          std::chrono::seconds(20)))
            << bob->control().messages() << krel_test::read_file(firstLog);
        bob->control().command("hangup");
        EXPECT_FALSE(app->ended()) << app->err();
    }
}

// The user types 200 into the dial pad and presses Enter: the call goes out through kamailio, which
// hands extension 200 to bob's baresip.
TEST(MainWindowSystem, ANumberTypedOnTheKeypadIsCalled) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3-dbusmock or the sound server is not installed";
    x_server_test::PrivateXServer server;
    if (server.display().empty())
        GTEST_SKIP() << "no Xvfb";
    Scene scene("    if (is_method(\"INVITE\") && $rU == \"200\") { $rU = \"bob\"; }\n");
    scene.display = server.display();
    ASSERT_TRUE(scene.proxy.running());
    auto bob = registeredBob(scene);
    ASSERT_TRUE(bob) << "bob did not register";
    auto app = scene.start(aliceProvisioning(scene.proxy.port(), "secret"));
    ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(scene.home, *app)) << app->err();

    Display* display = XOpenDisplay(server.display().c_str());
    ASSERT_NE(display, nullptr);
    Window window = None;
    ASSERT_TRUE(krel_test::wait_until([&] { return (window = x_server_test::largestTopLevel(display)) != None; },
                                      std::chrono::seconds(20)));
    bob->control().forget();
    ASSERT_TRUE(x_server_test::typeInto(display, window, "200", true));
    const bool rang = krel_test::wait_until([&] { return bob->control().saw("CALL_INCOMING"); }, std::chrono::seconds(20));
    XCloseDisplay(display);
    ASSERT_TRUE(rang) << bob->control().messages() << krel_test::read_file(scene.home.logFile());
    bob->control().command("hangup");
    EXPECT_FALSE(app->ended()) << app->err();
}

} // namespace
