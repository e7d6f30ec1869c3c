// The program started as a user starts it, judged from outside: what it prints, the order of the
// milestones in its log, the picture of its first window (off screen and on a virtual X display), and
// the exit code of every way a start can end.
#include "Gui/MainApplicationScreen.h"
#include "Gui/Provisioning/ProvisioningScreen.h"
#include "startup_test_support.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

RunOptions offscreen(const ProgramHome& home, std::vector<std::string> arguments = {}) {
    RunOptions options;
    options.arguments = std::move(arguments);
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["SOFTPHONE_SCREENSHOT"] = home.path("first-window.png");
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    return options;
}

const std::vector<std::string> activatedMilestones = {
    "Message loop created",        "Preparing for QApplication",   "Creating QApplication",
    "Application is activated",    "Initializing SoftphoneDelegate", "Screenshot written",
    "Application is about to quit",
};

// The height of the offscreen platform's screen.
int offscreenHeight() {
    char name[] = "softphone";
    char* argv[] = {name, nullptr};
    int argc = 1;
    const QGuiApplication application(argc, argv);
    return QGuiApplication::primaryScreen()->geometry().height();
}

struct Display {
    const char* name;
    bool virtualDisplay;
};

class StartupOnDisplay : public ::testing::TestWithParam<Display> {};

TEST_P(StartupOnDisplay, AProvisionedStartShowsTheMainWindowAndStopsCleanly) {
    ProgramHome home;
    home.provision();
    RunOptions options = offscreen(home);
    if (GetParam().virtualDisplay) {
        if (!krel_test::have_program("/usr/bin/xvfb-run"))
            GTEST_SKIP() << "xvfb-run is not installed";
        options.environment.erase("QT_QPA_PLATFORM");
        options.virtualDisplay = true;
    }
    ProgramRun run(home.path(""), options);
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(), 0) << run.err();

    const std::string out = run.out();
    const std::size_t loop = out.find("Creating message loop\n");
    const std::size_t activated = out.find("Application is activated\n");
    ASSERT_NE(loop, std::string::npos) << out;
    ASSERT_NE(activated, std::string::npos) << out;
    EXPECT_LT(loop, activated);
    EXPECT_NE(out.find("Screenshot written: " + home.path("first-window.png") + "\n"), std::string::npos) << out;

    startup_test::expectInOrder(startup_test::logLines(home.logFile()), activatedMilestones);
    // Nothing stored yet: the window opens at its minimum size for the screen (the virtual display's
    // is 1280 x 1024; the offscreen platform's is this process's own).
    startup_test::expectWindowPicture(home.path("first-window.png"),
                                      MainApplicationScreen::defaultSize(GetParam().virtualDisplay ? 1024 : offscreenHeight()));
    // The web engine's module was loaded once the first window had painted, and the web views'
    // profiles were made with it, each in its folder of the SDK's data; the engine found what it
    // needs (the shared OpenGL context, the schemes registered before its first object) without a
    // complaint.
    startup_test::expectInOrder(startup_test::logLines(home.logFile()),
                                {"Creating QApplication", "Loading the web engine after the first paint",
                                 "Web engine module loaded", "Application is about to quit"});
    for (const char* folder : {"web_cache", "web_ipc_cache"})
        EXPECT_TRUE(std::filesystem::is_directory(home.path(std::string(".local/share/softphone/Data/") + folder))) << folder;
    const std::string err = run.err();
    for (const char* complaint : {"Qt WebEngine seems to be initialized", "registerScheme", "must be set before"})
        EXPECT_EQ(err.find(complaint), std::string::npos) << err;
}

// The program's log goes to the troubleshooting folder's "Logs", in a file of the user's own named
// after the run, which begins with the log header and holds the milestones.
TEST(StartupLog, TheFirstLogFileOfARunIsPrivateAndBeginsWithTheHeaders) {
    ProgramHome home;
    home.provision();
    ProgramRun run(home.path(""), offscreen(home));
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    const pid_t pid = *run.programPid();
    run.signal(SIGTERM);
    ASSERT_EQ(run.exitCode(), 0) << run.err();

    const std::string file = home.logFile();
    const std::string name = std::filesystem::path(file).filename().string();
    EXPECT_TRUE(name.ends_with("_" + std::to_string(pid) + "_1.log")) << name;
    EXPECT_EQ(std::count(name.begin(), name.end(), '_'), 4) << name;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(home.logsFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    const std::string text = krel_test::read_file(file);
    EXPECT_EQ(text.rfind("  --  Pre-Init  --  \n\n", 0), 0u) << text.substr(0, 400);
    EXPECT_NE(text.find("Modules: "), std::string::npos);
    // The runtime's property list, the desktop's entries among them (no manifest beside the program).
    for (const char* entry : {"Installer type: Unknown", "Qt version: ???", "OS Product Name: ", "UID: ", "App ID: "})
        EXPECT_NE(text.substr(0, text.find("  --  Post-Init")).find(entry), std::string::npos) << entry;
    const std::string separator = "\n\n" + std::string(60, '-') + "\n\n";
    const std::size_t post = text.find(separator + "  --  Post-Init  --");
    ASSERT_NE(post, std::string::npos) << "the context's header follows once it has initialised";
    EXPECT_NE(text.find("Identifier: ", post), std::string::npos);
    EXPECT_NE(text.find("~> "), std::string::npos);
    startup_test::expectInOrder(startup_test::logLines(file), activatedMilestones);
}

// Under a home of its own, after "/register" the program is the default handler of its call links: the
// welcome wizard of the first start leaves out its default-application page, and the log says why.
TEST(StartupLog, AfterRegisterTheProgramReportsItselfTheDefaultCallHandler) {
    ProgramHome home;
    home.provision();
    {
        ProgramRun registration(home.path(""), offscreen(home, {"/register"}));
        ASSERT_EQ(registration.exitCode(), 0) << registration.err();
    }
    ProgramRun run(home.path(""), offscreen(home));
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.exitCode(), 0) << run.err();
    // Each check's entry: its message line and its field lines, up to the next entry ("~> ...").
    const std::vector<std::string> lines = startup_test::logLines(home.logFile());
    std::vector<std::string> checks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find("Checking if EXE/MSI is default") == std::string::npos)
            continue;
        std::string entry;
        for (std::size_t j = i; j < lines.size() && (j == i || lines[j].rfind("~> ", 0) != 0); ++j)
            entry += lines[j] + "\n";
        checks.push_back(entry);
    }
    ASSERT_FALSE(checks.empty());
    for (const std::string& entry : checks) {
        EXPECT_NE(entry.find("IsDefault: : true"), std::string::npos) << entry;
        EXPECT_NE(entry.find("org.rurezizer.softphone.urlhandler.desktop"), std::string::npos) << entry;
    }
    EXPECT_NE(checks.front().find("Scheme: : sip\n"), std::string::npos) << checks.front();
}

INSTANTIATE_TEST_SUITE_P(Displays, StartupOnDisplay,
                         ::testing::Values(Display{"offscreen", false}, Display{"xvfb", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// How each way of starting ends. Runs that show a window are stopped with SIGTERM once the window's
// picture is written, as a user closing it or logging out would.
TEST(StartupExitCodes, EachWayOfStartingEndsWithItsCode) {
    struct {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        const char* provisioning; // null: none in force
        bool stopOnceShown;
        int exitCode;
        bool started; // got as far as the core message loop
        std::vector<std::string> logged;
        const char* settings = nullptr; // a settings file left in the data folder
    } cases[] = {
        {"ForceQuit with no copy running", {"/ForceQuit"}, "", nullptr, false, 0, false, {}},
        {"ForceQuit with a dash, any case", {"-forcequit", "/minimized"}, "", nullptr, false, 0, false, {}},
        {"quit in the test console", {"/console"}, "quit\n", nullptr, false, 0, false, {}},
        {"the test console's return, then ForceQuit", {"/consolenone", "/ForceQuit"}, "return\n", nullptr, false, 0,
         false, {}},
        {"an empty line in the test console starts the user interface", {"/console"}, "\n", "<provisioning/>", true, 0,
         true, activatedMilestones},
        // Cut at 999 characters, the line's tail ("quit") is dropped with it, not read as a command.
        {"an over-long line is one ignored command", {"/console"}, std::string(4995, 'x') + "quit\n\n",
         "<provisioning/>", true, 0, true, activatedMilestones},
        // The second console's quit ends that console only.
        {"cmd starts the user interface beside a second console", {"/console"}, "cmd\nquit\n", "<provisioning/>",
         true, 0, true, activatedMilestones},
        {"registered as the link handler", {"/register"}, "", nullptr, false, 0, false, {}},
        {"the registration removed", {"/unregister"}, "", nullptr, false, 0, false, {}},
        {"the downgrade guard on a later build", {"/upgradeguard=5"}, "", nullptr, false, 0, false, {}},
        {"the downgrade guard on a build it cannot read", {"/upgradeguard=5a"}, "", nullptr, false, 1, false, {}},
        {"a problem report this build cannot send", {"/SubmitProblemReport", "/ForceQuit"}, "", nullptr, false, 1,
         false, {}},
        {"the provisioning screen closed without provisioning", {}, "", nullptr, true, 0, true,
         {"Application is not activated", "Preparing and showing provisioning screen",
          "Provisioning screen about to quit", "Application is still not activated, exiting"}},
        {"the failure box left without a choice", {}, "", "<provisioning><broken>", true, 255, true,
         {"Provisioning could not be loaded. Showing options to user", "Application is still not activated, exiting"}},
        {"a normal run", {}, "", "<provisioning/>", true, 0, true, activatedMilestones},
        // Settings left without the key that encrypted them: the SDK must not start on a new key.
        {"the SDK delegate cannot start", {}, "", "<provisioning/>", false, 1, true,
         {"Application is activated", "Initializing SoftphoneDelegate", "SoftphoneDelegate initialization failed"},
         "not the settings of this key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramHome home;
        if (c.provisioning != nullptr)
            home.provision(c.provisioning);
        if (c.settings != nullptr)
            storage_test::writeFile(home.path(".local/share/softphone/Data/settings.sxml"), c.settings);
        RunOptions options = offscreen(home, c.arguments);
        options.input = c.input;
        ProgramRun run(home.path(""), options);
        if (c.stopOnceShown) {
            ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
            run.signal(SIGTERM);
        }
        EXPECT_EQ(run.exitCode(), c.exitCode) << run.out() << run.err();
        EXPECT_EQ(run.out().find("Creating message loop") != std::string::npos, c.started) << run.out();
        if (!c.started) {
            const std::vector<std::string> lines = startup_test::logLines(home.logFile());
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Message loop created"), 0);
        }
        startup_test::expectInOrder(startup_test::logLines(home.logFile()), c.logged);
    }
}

// Later starts hand their command line to the first copy and end with 1; a later "ForceQuit" ends
// the first copy too, which then leaves through its normal shutdown with 0.
TEST(StartupExitCodes, ASecondStartHandsOverAndEndsWithOne) {
    ProgramHome home;
    home.provision();
    ProgramRun first(home.path(""), offscreen(home));
    ASSERT_TRUE(first.waitForOutput("Screenshot written: ")) << first.out() << first.err();
    int n = 0;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"sip:alice@example.net"},
          std::vector<std::string>{"/ForceQuit"}}) {
        SCOPED_TRACE(arguments.empty() ? "no arguments" : arguments[0]);
        const std::string folder = home.path("later-" + std::to_string(++n));
        startup_test::fs::create_directories(folder);
        RunOptions options = offscreen(home, arguments);
        options.environment.erase("SOFTPHONE_SCREENSHOT");
        ProgramRun later(folder, options);
        EXPECT_EQ(later.exitCode(), 1) << later.out() << later.err();
        EXPECT_EQ(later.out().find("Creating message loop"), std::string::npos) << later.out();
        if (arguments.empty() || arguments[0] != "/ForceQuit") {
            EXPECT_FALSE(first.ended());
        }
    }
    EXPECT_EQ(first.exitCode(), 0) << first.err();
    startup_test::expectInOrder(startup_test::logLines(home.logFile()),
                                {"Application is activated", "ForceQuit received", "Application is about to quit"});
}

TEST(StartupProvisioning, TheFirstStartOffersTheProvisioningScreen) {
    ProgramHome home;
    const std::string leftOver = home.path("run/softphone/provisioning.xml");
    startup_test::fs::create_directories(startup_test::fs::path(leftOver).parent_path());
    storage_test::writeFile(leftOver, "<provisioning/>");
    ProgramRun run(home.path(""), offscreen(home));
    ASSERT_TRUE(run.waitForOutput("Screenshot written: ")) << run.out() << run.err();
    startup_test::expectWindowPicture(home.path("first-window.png"),
                                      Rurezizer::Provisioning::ProvisioningScreen::initialSize());
    EXPECT_EQ(run.out().find("Application is activated"), std::string::npos);
    run.signal(SIGTERM);
    EXPECT_EQ(run.exitCode(), 0);
    // A downloaded document an earlier run left behind is gone, and was not taken for provisioning.
    EXPECT_FALSE(startup_test::fs::exists(leftOver));
    EXPECT_FALSE(startup_test::fs::exists(home.storedProvisioning()));
}

} // namespace
