// scripts/run.sh on a machine without a display: it builds the program, runs it on a virtual display
// with a private session bus, says where the picture of the first window is, and ends on Ctrl-C.
#include "Gui/Provisioning/ProvisioningScreen.h"
#include "startup_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

TEST(StartupRunScript, WithoutADisplayItShowsTheFirstWindowOnAVirtualOne) {
    if (!krel_test::have_program("/usr/bin/xvfb-run") || !krel_test::have_program("/usr/bin/dbus-run-session"))
        GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
    ProgramHome home;
    RunOptions options;
    options.command = {"/bin/bash", std::string(SOFTPHONE_SOURCE_DIR) + "/scripts/run.sh"};
    options.environment = home.environment();
    // The build keeps the compiler cache of whoever runs the tests, and the machine's share of jobs.
    const char* cache = std::getenv("CCACHE_DIR");
    const char* realHome = std::getenv("HOME");
    options.environment["CCACHE_DIR"] = cache != nullptr ? std::string(cache) : std::string(realHome) + "/.cache/ccache";
    options.environment["CCACHE_BASEDIR"] = SOFTPHONE_SOURCE_DIR;
    options.environment["CCACHE_NOHASHDIR"] = "1";
    options.environment["JOBS"] = "6";
    // The picture goes where this run says: the test may run twice at once (CTest beside the whole
    // binary run), and the two starts share the build but not their pictures.
    const std::string picture = home.path("first-window.png");
    options.environment["SOFTPHONE_SCREENSHOT"] = picture;
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM"};
    ProgramRun run(home.path(""), options);

    ASSERT_TRUE(run.waitForOutput("The first window's picture: " + picture + "\n", std::chrono::seconds(280)))
        << run.out() << run.err();
    startup_test::expectWindowPicture(picture, Rurezizer::Provisioning::ProvisioningScreen::initialSize());

    run.signalGroup(SIGINT);
    ASSERT_TRUE(run.waitForEnd(std::chrono::seconds(30))) << run.out();
}

} // namespace
