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

// The caller rings for three seconds and then gives up.
const std::string ringingCaller = startup_test::callerScenario("Bob", "bob", startup_test::ringsThenGivesUp(3000));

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
    home.provision(startup_test::accountProvisioning(
        proxy.port(), "<prop name=\"preferredRingtoneDeviceUid\" default=\"ring\"/>"));
    RunOptions options;
    options.environment = home.environment();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.environment["PULSE_SERVER"] = pulse.server();
    options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "SOFTPHONE_SCREENSHOT", "QT_MEDIA_BACKEND"};
    {
        ProgramRun app(home.path(""), options);
        ASSERT_TRUE(app.waitForOutput("Application is activated\n")) << app.out() << app.err();
        ASSERT_TRUE(startup_test::waitUntilRegistered(home, app)) << app.err();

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
        EXPECT_GE(startup_test::countOf(log, "ToneProxy::play"), 1u);
        EXPECT_GE(startup_test::countOf(log, "ToneProxy::stop"), 1u);
        EXPECT_FALSE(app.ended()) << app.err();
    }
    pulse.pactl("unload-module " + ringModule);
}

} // namespace
