// The number field over the real SDK in a real call: alice's SDK registered with kamailio on
// 127.0.0.1 calls bob, a baresip phone there, with RFC 4733 events as its DTMF method. The keys
// 5, -, # and * typed into a sending number field reach bob as the events 5, # and * in that order;
// the hyphen never goes out and never joins the group's digits.
// In tone-only mode (the dial pad's field) a held 5 is heard on the speaker of a private PulseAudio
// as the DTMF pair 770 + 1336 Hz, by a Goertzel filter over what parec records from its monitor.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"
#include "tone_test_support.h"

#include "Gui/Common/NumberEdit/NumberEdit.h"
#include "shared/Interface/Calls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cmath>
#include <thread>

namespace {

using namespace facade_peer;

TEST(NumberEditPeer, TypedDialKeysReachThePeerAsEventsAndTheHyphenNever) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "numberedit";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port(), "<dtmfOrder>rfc2833</dtmfOrder>"));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        {
            NumberEdit edit;
            edit.show();
            edit.setFocus();
            QTest::keyClick(&edit, Qt::Key_5);
            EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5"; }))
                << bob->control().messages();
            QTest::keyClick(&edit, Qt::Key_Minus);
            QTest::keyClick(&edit, Qt::Key_NumberSign);
            QTest::keyClick(&edit, Qt::Key_Asterisk);
            // Anything sent for the hyphen would have come before the #.
            EXPECT_TRUE(runUntil(app.sdk, [&] { return Sip::test::dtmf_keys_heard(*bob) == "5#*"; }))
                << bob->control().messages();
            EXPECT_EQ(edit.text(), QStringLiteral("5#*"));
            EXPECT_EQ(str(facade().calls->getGroupDtmfDigits(call).view()), "5#*");
        }
        closeAll(app, {call});
    });
}

// The power of one frequency over the samples (the Goertzel recurrence), relative to full scale.
double goertzel(const std::vector<std::int16_t>& samples, double frequency, double rate) {
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double previous = 0, beforePrevious = 0;
    for (const std::int16_t sample : samples) {
        const double current = sample / 32768.0 + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    return power / (double(samples.size()) * double(samples.size()));
}

TEST(NumberEditPeer, AHeldFiveInToneOnlyModeIsHeardAsItsTwoTones) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "pulseaudio, pactl or parec is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "numberedit";
        char* argv[] = {name};
        QApplication application(argc, argv);
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::SdkApiService>().lock();
        ASSERT_TRUE(service);
        service->createPreferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        service->createInstance();
        {
            tone_test::MonitorRecorder recorder(pulse, "spk");
            NumberEdit edit;
            edit.setToneOnly(true);
            edit.show();
            edit.setFocus();
            // What came before the key is silence; the key's own samples start at the first loud one.
            runUntil(sdk, [&] { return recorder.count() > 4800; });
            QTest::keyPress(&edit, Qt::Key_5);
            std::ptrdiff_t start = -1;
            EXPECT_TRUE(runUntil(sdk, [&] { return (start = recorder.firstSound()) >= 0 &&
                                                   recorder.count() > std::size_t(start) + 9600; }))
                << "no tone on the speaker";
            QTest::keyRelease(&edit, Qt::Key_5);
            recorder.stop();
            EXPECT_EQ(edit.text(), QStringLiteral("5"));
            if (start >= 0) {
                // 150 ms from 50 ms after the start, clear of the tone's attack.
                std::vector<std::int16_t> tone = recorder.samples(std::size_t(start) + 2400);
                tone.resize(std::min<std::size_t>(tone.size(), 7200));
                ASSERT_EQ(tone.size(), 7200u);
                const double low = goertzel(tone, 770, tone_test::monitorRate);
                const double high = goertzel(tone, 1336, tone_test::monitorRate);
                EXPECT_GT(low, 1e-4);
                EXPECT_GT(high, 1e-4);
                for (const double other : {697.0, 852.0, 941.0, 1209.0, 1477.0, 1633.0}) {
                    SCOPED_TRACE(other);
                    const double power = goertzel(tone, other, tone_test::monitorRate);
                    EXPECT_LT(power * 20, low);
                    EXPECT_LT(power * 20, high);
                }
            }
        }
        sdk.pump.run_until_idle();
        service->destroyInstance();
        sdk.pump.run_until_idle();
    });
}

} // namespace
