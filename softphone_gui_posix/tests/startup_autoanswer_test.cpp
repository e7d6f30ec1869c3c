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

std::string provisioningWithAccount(std::uint16_t registrar) {
    return "<provisioning><accounts><account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" +
           std::to_string(registrar) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm></account></accounts></provisioning>";
}

// The INVITE of a caller with that number and the display name "Extension 1024"; what follows the
// INVITE's provisional answers is the scenario's own.
std::string callerScenario(const std::string& user, const std::string& afterRinging) {
    return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="caller">
  <send retrans="500">
    <![CDATA[
      INVITE sip:alice@127.0.0.1:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Extension 1024" <sip:)" +
           user + R"(@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@127.0.0.1:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:)" +
           user + R"(@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=- 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0 8
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
)" + afterRinging +
           R"(
</scenario>
)";
}

// Rings: a 180 comes, and in the while that follows no answer does (an answer there is an unexpected
// message, which fails the scenario); then the caller gives up.
const std::string ringsOnly = R"(
  <recv response="180"/>
  <pause milliseconds="2000"/>
  <send>
    <![CDATA[
      CANCEL sip:alice@127.0.0.1:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200"/>
  <recv response="487"/>
  <send>
    <![CDATA[
      ACK sip:alice@127.0.0.1:[remote_port] SIP/2.0
      [last_Via:]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>)";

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

std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(StartupAutoAnswer, AListedNumberIsAnsweredAndADisplayNameAloneOnlyRings) {
    if (!Sip::test::have_program("sipp") || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "sipp or kamailio is not installed";
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());

    ProgramHome home;
    home.provision(provisioningWithAccount(proxy.port()));
    RunOptions options;
    options.arguments = {"/autoanswer=102"};
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SOFTPHONE_SCREENSHOT"};
    ProgramRun app(home.path(""), options);
    ASSERT_TRUE(app.waitForOutput("Application is activated\n")) << app.out() << app.err();
    // Registered: kamailio answered the account's REGISTER with 200, and the agent says so.
    ASSERT_TRUE(krel_test::wait_until(
        [&] {
            return countOf(startup_test::logLines(home.logFile()), "REGSTATECHANGED agentId=acc1, current=Registered") >
                       0 ||
                   app.ended();
        },
        std::chrono::seconds(30)));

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
        std::ofstream(scenario) << callerScenario(c.user, c.scenario);
        Sip::test::sipp_process caller({"127.0.0.1:" + std::to_string(proxy.port()), "-sf", scenario, "-m", "1", "-i",
                                        "127.0.0.1", "-timeout", "30s", "-timeout_error", "-nostdin"});
        ASSERT_TRUE(krel_test::wait_until([&] { return caller.exited(); }, std::chrono::seconds(40)));
        EXPECT_EQ(caller.status(), 0) << caller.output();
        const std::vector<std::string> log = startup_test::logLines(home.logFile());
        EXPECT_EQ(countOf(log, "Incoming call announced"), c.announced);
        EXPECT_EQ(countOf(log, "CallManagerServiceImpl::acceptCall"), c.answered);
    }
    EXPECT_FALSE(app.ended()) << app.err();
}

} // namespace
