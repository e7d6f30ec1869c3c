// The voice-message player over the SDK's playback on a private PulseAudio (pulse_test_support.h):
// the headless SDK plays through the media bridge on the sound server's voice unit, whose "spk" sink
// is read back from its monitor. The player's play is heard as the file's 1 kHz tone, an incoming
// call's interruption request silences it and holds its position, play resumes it; an empty WAV
// shows 0:00 without a fault. The sound server is started in a folder of its own and stopped by its
// PID.
#include "Gui/Common/ClickSlider/ClickSlider.h"
#include "Gui/Common/VoiceMessagePlayer/VoiceMessagePlayer.h"

#include "context_start_test_support.h"
#include "pulse_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Playback.h"
#include "shared/Interface/Preferences.h"
#include "shared/Media/PlaybackControlService.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <fstream>
#include <future>
#include <string>

namespace {

using Rurezizer::Media::PlaybackControlService;

void runFor(context_test::Sdk& sdk, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        sdk.pump.run_for(10);
        sdk.clock.advance_ms(10);
        QCoreApplication::processEvents();
    }
}

pulse_test::PrivatePulse::Heard listen(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse, double seconds) {
    std::future<pulse_test::PrivatePulse::Heard> heard =
        std::async(std::launch::async, [&] { return pulse.listen("spk", seconds); });
    for (int waited = 0; waited < static_cast<int>(seconds * 1000) + 20000 &&
                         heard.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         waited += 10)
        runFor(sdk, 10);
    return heard.get();
}

// Listened again until the tone is there: a stream just opened starts when a loaded machine decides.
pulse_test::PrivatePulse::Heard listenForTone(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse) {
    pulse_test::PrivatePulse::Heard heard;
    for (int i = 0; i < 4; ++i) {
        heard = listen(sdk, pulse, 0.8);
        if (heard.rms > 0.02 && std::abs(heard.frequency - 1000) < 30)
            break;
    }
    return heard;
}

TEST(VoiceMessagePlayerPeer, TheMessageIsHeardAndAnIncomingCallPausesIt) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string tone = pulse.dir() + "/message.wav";
    pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + tone + " synth 20 sine 1000 vol 0.5");
    const std::string empty = pulse.dir() + "/empty.wav";
    pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + empty + " trim 0 0");
    ASSERT_TRUE(std::filesystem::exists(tone));
    storage_test::TempFolder home;

    sdk_test::inFreshProcess([&] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "voice_message_peer";
        static char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        Rurezizer::Preferences preferences(krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>());
        Rurezizer::Implementation facade(&preferences);
        const auto playback = VoiceMessagePlayer::facadePlayback([&] { return facade.playback.get(); });
        {
            QWidget host;
            new QVBoxLayout(&host);
            auto* player = new VoiceMessagePlayer(&host, *playback);
            player->playVoiceMessage(QString::fromStdString(tone).toStdWString());
            EXPECT_EQ(player->findChild<QLabel*>(QStringLiteral("dur_label"))->text(), QStringLiteral("0:20"));
            EXPECT_TRUE(facade.playback->isPlaying());
            runFor(sdk, 300);
            const auto heard = listenForTone(sdk, pulse);
            EXPECT_GT(heard.rms, 0.02) << "the message on spk's monitor";
            EXPECT_NEAR(heard.frequency, 1000, 30);
            player->refreshTimerTicked();
            EXPECT_GT(player->findChild<ClickSlider*>(QStringLiteral("time_slider"))->value(), 0) << "the slider follows";

            // A call rings: the program asks for an interruption, the player pauses and says so.
            auto control = Rurezizer::SdkServiceHolder::get<PlaybackControlService>().lock();
            ASSERT_TRUE(control);
            control->requestInterruption(PlaybackControlService::InterruptionReason::IncomingCall());
            EXPECT_TRUE(facade.playback->isPaused());
            EXPECT_FALSE(player->findChild<QPushButton*>(QStringLiteral("play_button"))->property("selected").toBool());
            runFor(sdk, 300);
            const std::int32_t held = facade.playback->position();
            EXPECT_LT(listen(sdk, pulse, 0.6).rms, 0.005) << "silent while paused";
            EXPECT_EQ(facade.playback->position(), held);

            // Play resumes from there.
            player->findChild<QPushButton*>(QStringLiteral("play_button"))->click();
            EXPECT_FALSE(facade.playback->isPaused());
            EXPECT_GT(listenForTone(sdk, pulse).rms, 0.02);
            EXPECT_GE(facade.playback->position(), held);

            // An empty message: no duration to map onto, 0:00 and the slider at the start.
            player->playVoiceMessage(QString::fromStdString(empty).toStdWString());
            runFor(sdk, 100);
            player->refreshTimerTicked();
            player->setSliderPosition(5000);
            EXPECT_EQ(player->findChild<QLabel*>(QStringLiteral("time_label"))->text(), QStringLiteral("0:00"));
            EXPECT_EQ(player->findChild<ClickSlider*>(QStringLiteral("time_slider"))->value(), 0);
            VoiceMessagePlayer::stopPlayback();
            facade.playback->stop();
        }
    });
}

} // namespace
