// The facade's playback area heard through the sound server: the headless SDK runs on a private
// PulseAudio (its "spk" sink is our loudspeaker, read back from the sink's monitor), plays a WAV file
// of two tones (500 Hz for the first four seconds, 1000 Hz for the next four) through the media
// bridge, and the controls do what a listener hears: pause silences it and holds the position,
// resume goes on, seek lands in the second tone, stop ends it. A source of no known type is refused
// and leaves nothing playing, also when it replaces a running playback. PulseAudio is started by
// the test in a folder of its own and stopped by its PID.

#include "shared/Interface/Implementation/Implementation.h"

#include "context_start_test_support.h"
#include "pulse_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "Posix/RTP/ControllerImpl_Posix.h"
#include "Posix/VU/VoiceUnit_Posix.h"
#include "krel_serializer.h"
#include "shared/Interface/Playback.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Rurezizer::Implementation;
using Rurezizer::Preferences;
using Rurezizer::SdkServiceHolder;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

constexpr double firstTone = 500;
constexpr double secondTone = 1000;

krel::shared_ptr<krel::deserializer> bytesOf(const std::vector<char>& data) {
    krel::array<unsigned char> bytes;
    bytes.resize(static_cast<std::int32_t>(data.size()));
    if (!data.empty())
        std::memcpy(bytes.data(), data.data(), data.size());
    return krel::shared_ptr<krel::deserializer>(
        krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes)));
}

krel::shared_ptr<krel::deserializer> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytesOf(std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

Rurezizer::VU::VoiceUnit_Desktop* voiceUnit() {
    const auto controller = SdkServiceHolder::get<Rtp::Bridge::Controller_Posix>().lock();
    auto* posix = dynamic_cast<Rtp::Bridge::ControllerImpl_Posix*>(controller.get());
    return posix ? posix->voiceUnit() : nullptr;
}

// The SDK's loop runs on the test's fake clock, moved on with real time.
void runFor(context_test::Sdk& sdk, int ms) {
    for (int waited = 0; waited < ms; waited += 10) {
        sdk.pump.run_for(10);
        sdk.clock.advance_ms(10);
    }
}

// What "spk" plays for `seconds`, while the SDK's loop keeps running.
pulse_test::PrivatePulse::Heard listen(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse, double seconds) {
    std::future<pulse_test::PrivatePulse::Heard> heard =
        std::async(std::launch::async, [&] { return pulse.listen("spk", seconds); });
    for (int waited = 0; waited < static_cast<int>(seconds * 1000) + 20000 &&
                         heard.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         waited += 10)
        runFor(sdk, 10);
    return heard.get();
}

// Listened again (up to `tries` times) until the tone is there: a stream that has just been opened
// starts at a moment a loaded machine decides.
pulse_test::PrivatePulse::Heard listenFor(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse,
                                          double frequency, int tries = 4) {
    pulse_test::PrivatePulse::Heard heard;
    for (int i = 0; i < tries; ++i) {
        heard = listen(sdk, pulse, 0.8);
        if (heard.rms > 0.02 && std::abs(heard.frequency - frequency) < 30)
            break;
    }
    return heard;
}

TEST(SdkCallInterfacePlayback, AFileIsHeardAndItsControlsDoWhatTheListenerHears) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string first = pulse.dir() + "/first.wav", second = pulse.dir() + "/second.wav",
                      tones = pulse.dir() + "/tones.wav";
    pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + first + " synth 4 sine " + std::to_string(firstTone) + " vol 0.5");
    pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + second + " synth 4 sine " + std::to_string(secondTone) + " vol 0.5");
    pulse_test::run("sox " + first + " " + second + " " + tones);
    ASSERT_TRUE(std::filesystem::exists(tones));
    storage_test::TempFolder home;

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        ASSERT_NE(dynamic_cast<Rurezizer::VU::VoiceUnit_Posix*>(voiceUnit()), nullptr)
            << "the sound server's unit plays, not the silent stand-in";
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        Rurezizer::Instance::Playback& playback = *facade.playback;

        ASSERT_TRUE(playback.play(fileBytes(tones), false));
        EXPECT_TRUE(playback.isPlaying());
        EXPECT_FALSE(playback.isPaused());
        EXPECT_EQ(playback.duration(), 8000) << "from the header";
        EXPECT_EQ(playback.length(), 8000) << "from the samples";
        runFor(sdk, 300);
        const auto start = listenFor(sdk, pulse, firstTone);
        EXPECT_GT(start.rms, 0.02) << "the file on spk's monitor";
        EXPECT_NEAR(start.frequency, firstTone, 30);
        EXPECT_GT(playback.position(), 0);
        EXPECT_LT(playback.position(), 4000) << "still in the first tone";

        // Paused: silent, and the position holds.
        playback.pause();
        EXPECT_TRUE(playback.isPaused());
        EXPECT_TRUE(playback.isPlaying()) << "paused is still a playback";
        runFor(sdk, 300);
        const std::int32_t held = playback.position();
        const auto paused = listen(sdk, pulse, 0.6);
        EXPECT_LT(paused.rms, 0.005) << "nothing heard while paused";
        EXPECT_EQ(playback.position(), held);

        // Resumed: the position moves on from there.
        playback.resume();
        EXPECT_FALSE(playback.isPaused());
        runFor(sdk, 500);
        EXPECT_GT(playback.position(), held);

        // Sought into the second tone: that is what is heard.
        playback.seek(5000);
        EXPECT_GE(playback.position(), 5000);
        EXPECT_LT(playback.position(), 8000);
        const auto later = listenFor(sdk, pulse, secondTone);
        EXPECT_GT(later.rms, 0.02);
        EXPECT_NEAR(later.frequency, secondTone, 30);

        EXPECT_TRUE(playback.stop());
        EXPECT_FALSE(playback.isPlaying());
        EXPECT_FALSE(playback.isPaused());
        EXPECT_EQ(playback.position(), 0);
        EXPECT_EQ(playback.duration(), 0);
        EXPECT_FALSE(playback.stop()) << "nothing left to stop";
        runFor(sdk, 300);
        EXPECT_LT(listen(sdk, pulse, 0.6).rms, 0.005) << "nothing heard after stop";
    });
}

// A source whose type cannot be detected is refused, alone or in place of a running playback, and
// nothing plays afterwards; a good file plays again after that.
TEST(SdkCallInterfacePlayback, ASourceOfUnknownTypeIsRefusedAndLeavesNothingPlaying) {
    if (!pulse_test::havePulse())
        GTEST_SKIP() << "PulseAudio or sox is missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string tone = pulse.dir() + "/tone.wav";
    pulse_test::run("sox -n -r 48000 -c 1 -b 16 " + tone + " synth 4 sine " + std::to_string(firstTone) + " vol 0.5");
    storage_test::TempFolder home;

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml("<config/>"));
        ASSERT_NE(dynamic_cast<Rurezizer::VU::VoiceUnit_Posix*>(voiceUnit()), nullptr);
        Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
        Implementation facade(&preferences);
        Rurezizer::Instance::Playback& playback = *facade.playback;

        const std::string junk = "not audio at all, only text that no reader takes for a header";
        const std::vector<std::vector<char>> refused = {
            std::vector<char>(junk.begin(), junk.end()),
            {},                                   // empty
            {'R', 'I', 'F', 'F', 0, 0, 0, 0},     // a WAV's first bytes and no more
            {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0},  // an Ogg page's first bytes and no more
        };
        for (bool whilePlaying : {false, true}) {
            for (std::size_t i = 0; i < refused.size(); ++i) {
                SCOPED_TRACE(std::to_string(i) + (whilePlaying ? " in place of a playback" : " alone"));
                if (whilePlaying) {
                    ASSERT_TRUE(playback.play(fileBytes(tone), false));
                    runFor(sdk, 100);
                }
                EXPECT_FALSE(playback.play(bytesOf(refused[i]), false));
                EXPECT_FALSE(playback.isPlaying());
                EXPECT_FALSE(playback.isPaused());
                EXPECT_EQ(playback.position(), 0);
                EXPECT_EQ(playback.duration(), 0);
                EXPECT_EQ(playback.length(), 0);
                // The controls have nothing to act on.
                playback.setSpeed(2);
                playback.seek(1000);
                EXPECT_FALSE(playback.isPlaying());
            }
        }
        EXPECT_FALSE(playback.play(krel::shared_ptr<krel::deserializer>(), false)) << "no source at all";
        runFor(sdk, 300);
        EXPECT_LT(listen(sdk, pulse, 0.6).rms, 0.005) << "nothing heard";

        ASSERT_TRUE(playback.play(fileBytes(tone), true));
        const auto heard = listenFor(sdk, pulse, firstTone);
        EXPECT_GT(heard.rms, 0.02);
        EXPECT_NEAR(heard.frequency, firstTone, 30);
        EXPECT_TRUE(playback.stop());
    });
}

} // namespace
