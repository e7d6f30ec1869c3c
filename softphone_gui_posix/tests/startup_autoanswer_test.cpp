// Auto-answer end to end: the program, started with "/autoanswer=102", registers its account with
// kamailio on 127.0.0.1, and sipp calls it through kamailio. A caller whose display name claims a
// listed extension but whose number is another one hears it ring; a caller whose number is listed is
// answered at once.
#include "startup_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and sipp.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;

// Answered: a 200 with the answer's media comes; the caller confirms it and hangs up.
const std::string answered = R"(
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [routes]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>)";

// The caller hears it ring for two seconds and gives up.
const std::string ringsOnly = startup_test::ringsThenGivesUp(2000);

TEST(StartupAutoAnswer, AListedNumberIsAnsweredAndADisplayNameAloneOnlyRings) {
    if (!Sip::test::have_program("sipp") || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "sipp or kamailio is not installed";
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());

    ProgramHome home;
    home.provision(startup_test::accountProvisioning(proxy.port()));
    RunOptions options;
    options.arguments = {"/autoanswer=102"};
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SOFTPHONE_SCREENSHOT"};
    ProgramRun app(home.path(""), options);
    ASSERT_TRUE(app.waitForOutput("Application is activated\n")) << app.out() << app.err();
    // Registered: kamailio answered the account's REGISTER with 200, and the agent says so.
    ASSERT_TRUE(startup_test::waitUntilRegistered(home, app)) << app.err();

    struct {
        const char* name;
        const char* user;
        const std::string& scenario;
        // Counted in the log from the start, so over this case and the ones before it.
        std::size_t announced;
        std::size_t answered;
    } cases[] = {
        {"Extension 1024 calling from 999", "999", ringsOnly, 1, 0},
        {"Extension 1024 calling from 1024", "1024", answered, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario = home.path(std::string("caller-") + c.user + ".xml");
        std::ofstream(scenario) << startup_test::callerScenario("Extension 1024", c.user, c.scenario);
        Sip::test::sipp_process caller({"127.0.0.1:" + std::to_string(proxy.port()), "-sf", scenario, "-m", "1", "-i",
                                        "127.0.0.1", "-timeout", "30s", "-timeout_error", "-nostdin"});
        ASSERT_TRUE(krel_test::wait_until([&] { return caller.exited(); }, std::chrono::seconds(40)));
        EXPECT_EQ(caller.status(), 0) << caller.output();
        // The log is written after the program's own steps: wait for the lines this case should add.
        std::vector<std::string> log;
        (void)krel_test::wait_until(
            [&] {
                log = startup_test::logLines(home.logFile());
                return startup_test::countOf(log, "Incoming call announced") >= c.announced &&
                       startup_test::countOf(log, "CallManagerServiceImpl::acceptCall") >= c.answered;
            },
            std::chrono::seconds(10));
        EXPECT_EQ(startup_test::countOf(log, "Incoming call announced"), c.announced);
        EXPECT_EQ(startup_test::countOf(log, "CallManagerServiceImpl::acceptCall"), c.answered);
    }
    EXPECT_FALSE(app.ended()) << app.err();
}

} // namespace
