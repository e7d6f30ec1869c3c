// Ended calls leave the program's call repository: the program, registered with kamailio on
// 127.0.0.1, is called twice by sipp, which gives up after a moment of ringing each time. Once each
// missed call's end has gone round the screens, the desktop application closes the calls that are
// over, and the repository holds no call any more.
#include "startup_test_support.h"

// By their paths from here, so that the scan that labels the peer tests follows them to kamailio and
// sipp (the kamailio proxy lives beside the baresip peer).
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

TEST(CallUtilsCall, AMissedCallIsClosedOnceItsEndHasGoneRound) {
    if (!Sip::test::have_program("sipp") || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "sipp or kamailio is not installed";
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());

    ProgramHome home;
    home.provision(startup_test::accountProvisioning(proxy.port()));
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SOFTPHONE_SCREENSHOT"};
    ProgramRun app(home.path(""), options);
    ASSERT_TRUE(app.waitForOutput("Application is activated\n")) << app.out() << app.err();
    ASSERT_TRUE(startup_test::waitUntilRegistered(home, app)) << app.err();

    const std::string scenario = home.path("caller.xml");
    std::ofstream(scenario) << startup_test::callerScenario("Bob", "bob",
                                                            startup_test::ringsThenGivesUp(1000));
    const std::string summary = "CallUtils::closeAllTerminalCalls closed ";
    for (std::size_t call = 1; call <= 2; ++call) {
        SCOPED_TRACE(call);
        Sip::test::sipp_process caller({"127.0.0.1:" + std::to_string(proxy.port()), "-sf", scenario, "-m",
                                        "1", "-i", "127.0.0.1", "-timeout", "30s", "-timeout_error",
                                        "-nostdin"});
        ASSERT_TRUE(krel_test::wait_until([&] { return caller.exited(); }, std::chrono::seconds(40)));
        EXPECT_EQ(caller.status(), 0) << caller.output();
        ASSERT_TRUE(krel_test::wait_until(
            [&] { return startup_test::countOf(startup_test::logLines(home.logFile()), summary) >= call; },
            std::chrono::seconds(20)))
            << "no close of the ended calls after call " << call;
        // The line of this call's close: nothing is left in the repository. The close runs after
        // every screen has heard of the end, so the repository may have set the call aside first;
        // then there is nothing to close.
        std::string last;
        for (const std::string& line : startup_test::logLines(home.logFile()))
            if (line.find(summary) != std::string::npos)
                last = line;
        EXPECT_NE(last.find("in repository remains 0 calls"), std::string::npos) << last;
        EXPECT_TRUE(last.find("closed 1 calls") != std::string::npos ||
                    last.find("closed 0 calls") != std::string::npos)
            << last;
    }
    EXPECT_EQ(startup_test::countOf(startup_test::logLines(home.logFile()), "Closing all calls for group"),
              startup_test::countOf(startup_test::logLines(home.logFile()), "closed 1 calls"))
        << "each call closed is logged with its group";
    EXPECT_FALSE(app.ended()) << app.err();
}

} // namespace
