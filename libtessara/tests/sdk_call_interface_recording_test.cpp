// The facade's recording area around a call with baresip: the headless SDK runs on a private
// PulseAudio whose "mic" sink's monitor is our microphone (a 1000 Hz tone is played into it). While
// the call is up, the recording area refuses: it records the microphone outside calls, and a call
// is recorded as a call (its group's recording), so a file of its own would be a second, partial
// copy. The refusal leaves no file behind and the call goes on. Once the call is over, the same
// press records the microphone into an Ogg Opus file under the SDK's folders that opusinfo passes
// and whose content opusdec gives back as the tone. kamailio, baresip and PulseAudio are started by
// the test (on 127.0.0.1 and in folders of their own) and stopped by their PIDs.

#include "shared/Interface/Implementation/Implementation.h"

#include "pulse_test_support.h"
#include "sdk_call_baresip_test_support.h"

#include "../../siplib/tests/peer_audio_test_support.h"

#include "shared/Interface/Preferences.h"
#include "shared/Interface/Recording.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace sdk_call_test;
using Rurezizer::Implementation;
using Rurezizer::Instance;
using Rurezizer::Preferences;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

constexpr double ourTone = 1000;

bool toolsInstalled() {
    return baresipInstalled() && pulse_test::havePulse() && std::filesystem::exists("/usr/bin/opusinfo") &&
           std::filesystem::exists("/usr/bin/opusdec") && std::filesystem::exists("/usr/bin/pacat");
}

std::unique_ptr<pulse_test::Child> playIntoMic(const pulse_test::PrivatePulse& pulse) {
    const std::string tone = pulse.dir() + "/ours.raw";
    pulse_test::run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + tone + " synth 120 sine " +
                    std::to_string(ourTone) + " vol 0.5");
    return std::make_unique<pulse_test::Child>(std::vector<std::string>{
        "sh", "-c",
        pulse.tool("pacat --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 -d mic " + tone)});
}

std::optional<std::string> toolOutput(const std::string& command, const std::filesystem::path& log) {
    return Sip::test::run_tool({"sh", "-c", command + " 1>&2"}, log);
}

TEST(SdkCallInterfaceRecording, RefusedDuringACallAndAfterItTheMicrophoneIsRecordedToOggOpus) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto player = playIntoMic(pulse);
    storage_test::TempFolder home;
    const std::filesystem::path duringCall = std::filesystem::path(home.text()) / "during-call.ogg";
    std::string defaultFile;
    PeersOptions peers;
    peers.home = &home;

    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            Preferences preferences(krel::make_shared<KeyOverridesBuilder>());
            Implementation facade(&preferences);
            Instance::Recording& recording = *facade.recording;

            const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(event) << bob.control().messages() << bob.log();
            runUntil(sdk, [] { return false; }, 500);
            for (const std::int32_t format : {Instance::Recording::FormatOpus, Instance::Recording::FormatPcm16,
                                              Instance::Recording::FormatPreferred}) {
                SCOPED_TRACE(format);
                EXPECT_FALSE(recording.startRecording(format, krel::string_ref(duringCall.string().c_str())));
                EXPECT_FALSE(recording.isRecording());
                EXPECT_EQ(recording.recordedDuration(), 0);
            }
            EXPECT_FALSE(recording.startRecording(Instance::Recording::FormatOpus, ""));
            recording.stopRecording();
            EXPECT_FALSE(std::filesystem::exists(duringCall)) << "a refusal makes no file";
            runUntil(sdk, [] { return false; }, 300);
            EXPECT_EQ(onlyCall().state, Call::State::Established) << "the call goes on";
            hangUpAndBury(sdk, bob, event);

            // The call is over: the microphone records.
            ASSERT_TRUE(recording.startRecording(Instance::Recording::FormatOpus, ""));
            EXPECT_TRUE(recording.isRecording());
            EXPECT_FALSE(recording.startRecording(Instance::Recording::FormatOpus, "")) << "one at a time";
            ASSERT_TRUE(runUntil(sdk, [&] { return recording.recordedDuration() >= 2500; }, 20000))
                << recording.recordedDuration();
            recording.stopRecording();
            EXPECT_FALSE(recording.isRecording());
            EXPECT_EQ(recording.recordedDuration(), 0);
        },
        peers);

    // The body ran in a child process: the file is found under the home it was given.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(home.text(), ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->path().string().ends_with("/Recordings/recording.ogg"))
            defaultFile = it->path().string();
    ASSERT_FALSE(defaultFile.empty()) << "no Recordings/recording.ogg under the SDK's data folder";
    ASSERT_TRUE(std::filesystem::exists(defaultFile)) << defaultFile;
    const std::optional<std::string> info = toolOutput("opusinfo '" + defaultFile + "'", defaultFile + ".info");
    ASSERT_TRUE(info) << "opusinfo refused " << defaultFile;
    EXPECT_EQ(info->find("WARNING"), std::string::npos) << *info;
    const std::string decoded = defaultFile + ".wav";
    ASSERT_TRUE(toolOutput("opusdec '" + defaultFile + "' '" + decoded + "'", defaultFile + ".dec"))
        << "opusdec refused " << defaultFile;
    const auto heard = Sip::test::sox_stat(decoded, {0.5, 1.5});
    ASSERT_TRUE(heard) << decoded;
    EXPECT_GT(heard->rms, 0.02) << heard->text;
    EXPECT_NEAR(heard->frequency, ourTone, 40) << heard->text;
}

} // namespace
