// The ringtone of a real incoming call: the program, registered with kamailio on 127.0.0.1 and
// provisioned to ring on the sink "ring" of a private sound server, is called by sipp, which gives
// up after a few seconds of ringing. The ringtone (880 Hz) sounds on "ring" and nowhere else while
// the call rings, and stops when the caller gives up.
#include "startup_test_support.h"
#include "tone_test_support.h"

// By its path from here, so that the scan that labels the peer tests follows it to kamailio and sipp.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using startup_test::ProgramHome;
using startup_test::ProgramRun;
using startup_test::RunOptions;
using tone_test::MonitorRecorder;

std::string provisioning(std::uint16_t registrar) {
    return "<provisioning><prefKeys><prop name=\"preferredRingtoneDeviceUid\" default=\"ring\"/></prefKeys>"
           "<accounts><account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" +
           std::to_string(registrar) +
           "</host><transport>udp</transport><listeningPort>0</listeningPort><expires>300</expires>"
           "<icm>keepAwake</icm></account></accounts></provisioning>";
}

// An INVITE that rings for three seconds and is then cancelled.
const char* const ringingCaller = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="caller">
  <send retrans="500">
    <![CDATA[
      INVITE sip:alice@127.0.0.1:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Bob" <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@127.0.0.1:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:bob@[local_ip]:[local_port]>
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
  <recv response="180"/>
  <pause milliseconds="3000"/>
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
  </send>
</scenario>
)";

std::size_t countOf(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines)
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST(RingtoneCall, AnIncomingCallRingsOnTheChosenSinkUntilTheCallerGivesUp) {
    if (!Sip::test::have_program("sipp") || !Sip::test::have_program("kamailio") || !pulse_test::havePulse())
        GTEST_SKIP() << "sipp, kamailio or the sound server's tools are not installed";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    std::string ringModule = pulse.pactl("load-module module-null-sink sink_name=ring format=s16le rate=48000 channels=2");
    while (!ringModule.empty() && (ringModule.back() == '\n' || ringModule.back() == ' '))
        ringModule.pop_back();
    pulse.waitSettled();
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());

    ProgramHome home;
    home.provision(provisioning(proxy.port()));
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["PULSE_SERVER"] = pulse.server();
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND"};
    {
        ProgramRun app(home.path(""), options);
        ASSERT_TRUE(app.waitForOutput("Application is activated\n")) << app.out() << app.err();
        ASSERT_TRUE(krel_test::wait_until(
            [&] {
                return countOf(startup_test::logLines(home.logFile()), "REGSTATECHANGED agentId=acc1, current=Registered") >
                           0 ||
                       app.ended();
            },
            std::chrono::seconds(30)));

        MonitorRecorder ring(pulse, "ring");
        MonitorRecorder spk(pulse, "spk");
        const std::string scenario = home.path("caller.xml");
        std::ofstream(scenario) << ringingCaller;
        Sip::test::sipp_process caller({"127.0.0.1:" + std::to_string(proxy.port()), "-sf", scenario, "-m", "1", "-i",
                                        "127.0.0.1", "-timeout", "30s", "-timeout_error", "-nostdin"});
        ASSERT_TRUE(krel_test::wait_until([&] { return caller.exited(); }, std::chrono::seconds(40)));
        EXPECT_EQ(caller.status(), 0) << caller.output();
        // The call is over: a second more on the monitors, of which the first 300 ms may still carry
        // the end of the ringing.
        const std::size_t ended = ring.count();
        const std::size_t more = std::size_t(tone_test::monitorRate);
        krel_test::wait_until([&] { return ring.count() >= ended + more; }, std::chrono::seconds(3));
        ring.stop();
        spk.stop();

        const std::vector<std::int16_t> all = ring.samples();
        const std::vector<std::int16_t> during(all.begin(), all.begin() + std::ptrdiff_t(std::min(ended, all.size())));
        const tone_test::Heard ringing = tone_test::judge(during);
        EXPECT_GT(ringing.rms, 0.02) << "the ringtone on the chosen sink";
        EXPECT_NEAR(ringing.frequency, 880, 20);
        const tone_test::Heard after = tone_test::judge(ring.samples(ended + std::size_t(tone_test::monitorRate * 0.3)));
        EXPECT_FALSE(after.rms >= 0.005) << "still ringing after the caller gave up: " << after.rms;
        EXPECT_NE(tone_test::judge(spk.samples()).frequency, 880) << "the ringtone on the default sink";
        const std::vector<std::string> log = startup_test::logLines(home.logFile());
        EXPECT_GE(countOf(log, "ToneProxy::play"), 1u);
        EXPECT_GE(countOf(log, "ToneProxy::stop"), 1u);
        EXPECT_FALSE(app.ended()) << app.err();
    }
    pulse.pactl("unload-module " + ringModule);
}

} // namespace
