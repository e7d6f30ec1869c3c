// Links and second starts in the program itself, on an X server of the test's own, against kamailio
// on 127.0.0.1 and a baresip peer: the program registered as the desktop's link handler ("/register")
// claims no command scheme; a "sip:" link opened with xdg-open reaches the running program and calls
// the peer through kamailio; a start without arguments brings the window forward; a link that would
// restart the program asks first and does nothing on its own; the "/ForceQuit" switch ends it.

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and baresip.
#include "app_test_support.h"
#include "startup_test_support.h"
#include "toast_test_support.h"
#include "x_server_test_support.h"
#include "../../libtessara/tests/pulse_test_support.h"
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

bool havePeers() {
    return Sip::test::have_program("kamailio") && Sip::test::have_program("baresip") && toast_test::dbusmockAvailable() &&
           pulse_test::havePulse() && ::access("/usr/bin/xdg-open", X_OK) == 0;
}

// The program's home, its peers and the display they share; each run of the program or of another
// command gets the home's environment.
class Scene {
public:
    Scene() : notifications(bus) {}

    app_test::Arguments arguments{{"links_system_test"}};
    QCoreApplication application{arguments.count(), arguments.vector()};

    std::unique_ptr<ProgramRun> run(std::vector<std::string> arguments, const std::string& folder,
                                    std::vector<std::string> command = {}) {
        RunOptions options;
        options.arguments = std::move(arguments);
        options.command = std::move(command);
        options.environment = home.environment();
        options.environment["QT_QPA_PLATFORM"] = "xcb";
        options.environment["DISPLAY"] = x.display();
        options.environment["PULSE_SERVER"] = pulse.server();
        options.environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
        options.unset = {"WAYLAND_DISPLAY", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND", "DBUS_SYSTEM_BUS_ADDRESS",
                         "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "BROWSER"};
        std::filesystem::create_directories(home.path(folder));
        return std::make_unique<ProgramRun>(home.path(folder), options);
    }
    std::size_t logged(const std::string& text) { return startup_test::countOf(startup_test::logLines(home.logFile()), text); }
    bool waitForLog(const std::string& text, ProgramRun& app, std::size_t count = 1) {
        return krel_test::wait_until([&] { return logged(text) >= count || app.ended(); }, std::chrono::seconds(30)) &&
               logged(text) >= count;
    }
    // What xdg-mime names as the handler of the scheme, empty when none.
    std::string defaultHandler(const std::string& scheme) {
        auto query = run({}, "query-" + scheme, {"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/" + scheme});
        EXPECT_EQ(query->exitCode(), 0) << query->err();
        std::string out = query->out();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }

    x_server_test::PrivateXServer x;
    pulse_test::PrivatePulse pulse;
    Sip::test::kamailio_proxy proxy;
    toast_test::PrivateBus bus;
    toast_test::NotificationServer notifications;
    ProgramHome home;
};

TEST(LinksSystem, ALinkOpenedOnTheDesktopCallsThroughTheRunningProgramAndSecondStartsAreObeyed) {
    if (!havePeers())
        GTEST_SKIP() << "kamailio, baresip, python3-dbusmock, the sound server or xdg-utils is not installed";
    Scene scene;
    if (scene.x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    ASSERT_TRUE(scene.proxy.running());

    // The program becomes the handler of its call and provisioning links, never of its commands.
    auto registration = scene.run({"/register"}, "register");
    ASSERT_EQ(registration->exitCode(), 0) << registration->err();
    const std::string handler = scene.defaultHandler("sip");
    EXPECT_FALSE(handler.empty());
    EXPECT_EQ(scene.defaultHandler("vukzc"), handler);
    EXPECT_EQ(scene.defaultHandler("app"), "");
    EXPECT_EQ(scene.defaultHandler("vukzcommand"), "");

    auto bob = std::make_unique<Sip::test::baresip_process>("<sip:bob@127.0.0.1:" + std::to_string(scene.proxy.port()) +
                                                            ">;auth_pass=secret;regint=600");
    ASSERT_TRUE(bob->running() && krel_test::wait_until([&] { return bob->registered(); }, std::chrono::seconds(20)))
        << "bob did not register";
    scene.home.provision(startup_test::accountProvisioning(scene.proxy.port()));
    auto app = scene.run({}, "first");
    ASSERT_TRUE(app->waitForOutput("Application is activated\n")) << app->out() << app->err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(scene.home, *app)) << app->err();

    bob->control().forget();
    const std::string link = "sip:bob@127.0.0.1:" + std::to_string(scene.proxy.port());
    auto opened = scene.run({link}, "xdg-open", {"/usr/bin/xdg-open"});
    // The second start it runs hands the link over and ends; what xdg-open makes of that is its own.
    (void)opened->exitCode();
    ASSERT_TRUE(krel_test::wait_until([&] { return bob->control().saw("CALL_INCOMING"); }, std::chrono::seconds(20)))
        << bob->control().messages() << krel_test::read_file(scene.home.logFile());
    bob->control().command("hangup");

    // A start without arguments hands its command line over and brings the window forward.
    auto front = scene.run({}, "front");
    EXPECT_EQ(front->exitCode(), 1);
    EXPECT_TRUE(scene.waitForLog("Received command to start the app, bring it into foreground", *app));

    // A link that would restart the program waits for the user's answer, and nobody answers.
    auto restart = scene.run({"app:restart"}, "restart");
    EXPECT_EQ(restart->exitCode(), 1);
    EXPECT_TRUE(scene.waitForLog("Processing new URL", *app, 2));
    EXPECT_FALSE(app->ended()) << app->err();
    EXPECT_EQ(scene.logged("Outside link answered"), 0u);

    // The switch ends the running program as it would end itself.
    auto quit = scene.run({"/ForceQuit"}, "quit");
    EXPECT_EQ(quit->exitCode(), 1);
    EXPECT_EQ(app->exitCode(), 0) << app->err();
    EXPECT_EQ(scene.logged("ForceQuit received"), 1u);
}

} // namespace
