// A call's audio through the sound server: the headless SDK runs on a private PulseAudio (its "mic"
// sink's monitor is our microphone, its "spk" sink our speaker), calls baresip through kamailio,
// and each side hears the other's tone. The call is recorded to Ogg Opus, one channel per side, and
// the file is what opusinfo and opusdec accept. When the sink we play on goes, the call's audio
// moves to the new default. kamailio, baresip and PulseAudio are started by the test (on 127.0.0.1
// and in a folder of its own) and stopped by their PIDs.

#include "pulse_test_support.h"
#include "sdk_call_baresip_test_support.h"

#include "../../siplib/tests/peer_audio_test_support.h"

#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"
#include "Posix/RTP/ControllerImpl_Posix.h"
#include "Posix/VU/VoiceUnit_Posix.h"
#include "shared/Call/CallHandler.h"
#include "shared/DtmfHelper.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>

namespace {

using namespace sdk_call_test;
using Rurezizer::Context;
using Rurezizer::SdkServiceHolder;

constexpr double ourTone = 1000;  // what we say, played into "mic"
constexpr double theirTone = 440; // what bob says, from his audio file

bool toolsInstalled() {
    return baresipInstalled() && pulse_test::havePulse() && std::filesystem::exists("/usr/bin/opusinfo") &&
           std::filesystem::exists("/usr/bin/opusdec") && std::filesystem::exists("/usr/bin/pacat");
}

// Our microphone: a tone played into "mic" for as long as the player runs.
std::unique_ptr<pulse_test::Child> playIntoMic(const pulse_test::PrivatePulse& pulse) {
    const std::string tone = pulse.dir() + "/ours.raw";
    pulse_test::run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + tone + " synth 60 sine " +
                    std::to_string(ourTone) + " vol 0.5");
    return std::make_unique<pulse_test::Child>(std::vector<std::string>{
        "sh", "-c",
        pulse.tool("pacat --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 -d mic " + tone)});
}

PeersOptions bobWithTone(const storage_test::TempFolder* home = nullptr) {
    PeersOptions peers;
    peers.home = home;
    peers.tuneBob = [](Sip::test::baresip_options& options) {
        options.toneFrequency = theirTone;
        options.recordCalls = true;
    };
    return peers;
}

Rurezizer::VU::VoiceUnit_Desktop* voiceUnit() {
    const auto controller = SdkServiceHolder::get<Rtp::Bridge::Controller_Posix>().lock();
    auto* posix = dynamic_cast<Rtp::Bridge::ControllerImpl_Posix*>(controller.get());
    return posix ? posix->voiceUnit() : nullptr;
}

// What the sink plays for `seconds`, heard while the SDK's loop keeps running (the call's media is
// received on it).
pulse_test::PrivatePulse::Heard listenWhileRunning(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse,
                                                   const std::string& sink, double seconds) {
    std::future<pulse_test::PrivatePulse::Heard> heard =
        std::async(std::launch::async, [&] { return pulse.listen(sink, seconds); });
    runUntil(sdk, [&] { return heard.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
             static_cast<int>(seconds * 1000) + 10000);
    return heard.get();
}

// The same, listened again (up to `tries` times) until bob's tone is there: a stream that has just
// been opened or moved starts at a moment a loaded machine decides.
pulse_test::PrivatePulse::Heard listenForBob(context_test::Sdk& sdk, const pulse_test::PrivatePulse& pulse,
                                             const std::string& sink, double seconds, int tries = 4) {
    pulse_test::PrivatePulse::Heard heard;
    for (int i = 0; i < tries; ++i) {
        heard = listenWhileRunning(sdk, pulse, sink, seconds);
        if (heard.rms > 0.02 && std::abs(heard.frequency - theirTone) < 30)
            break;
    }
    return heard;
}

std::vector<std::filesystem::path> filesEndingIn(const std::filesystem::path& folder, const std::string& ending) {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        if (it->is_regular_file() && it->path().string().ends_with(ending))
            found.push_back(it->path());
    return found;
}

// What a tool writes on both its outputs, or nullopt when it fails.
std::optional<std::string> toolOutput(const std::string& command, const std::filesystem::path& log) {
    return Sip::test::run_tool({"sh", "-c", command + " 1>&2"}, log);
}

TEST(SdkCallAudio, EachSideHearsTheOtherAndTheRecordingKeepsBothInAFileOpusToolsAccept) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto player = playIntoMic(pulse);
    storage_test::TempFolder home;

    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            // The sound server's unit carries the call, not the silent stand-in.
            ASSERT_NE(dynamic_cast<Rurezizer::VU::VoiceUnit_Posix*>(voiceUnit()), nullptr);
            const auto prefs = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
                Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>().lock();
            ASSERT_TRUE(prefs);
            prefs->keys().recordingFormat.setStringValue(krel::string_ref("opus"));
            prefs->keys().recordMultichannel.setStringValue(krel::string_ref("1"));

            const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(event) << static_cast<int>(onlyCall().state) << "\n" << bob.control().messages() << bob.log();
            const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
            const krel::optional<krel::string> group = calls->getGroupId(event);
            ASSERT_TRUE(group);
            ASSERT_TRUE(calls->startRecordingGroup(*group));

            // Bob's tone on our speaker.
            runUntil(sdk, [] { return false; }, 1000);
            const auto heard = listenForBob(sdk, pulse, "spk", 2.0);
            EXPECT_GT(heard.rms, 0.02) << "bob's tone on spk's monitor";
            EXPECT_NEAR(heard.frequency, theirTone, 30);

            hangUpAndBury(sdk, bob, event);

            // Our tone in what bob decoded.
            const std::vector<std::filesystem::path> decoded = bob.recordings("dec");
            ASSERT_FALSE(decoded.empty()) << bob.log();
            const auto theirs = Sip::test::sox_stat(decoded.back(), {-2.5, 2.0});
            ASSERT_TRUE(theirs) << decoded.back();
            EXPECT_GT(theirs->rms, 0.02) << theirs->text;
            EXPECT_NEAR(theirs->frequency, ourTone, 40) << theirs->text;
        },
        bobWithTone(&home));

    // The recording: one Ogg Opus file under the SDK's folders that opusinfo passes, and whose two
    // channels opusdec gives back as our tone (first) and bob's (second).
    const std::vector<std::filesystem::path> recorded = filesEndingIn(home.text(), ".ogg");
    ASSERT_EQ(recorded.size(), 1u);
    const std::filesystem::path& file = recorded.front();
    const std::optional<std::string> info = toolOutput("opusinfo '" + file.string() + "'", file.string() + ".info");
    ASSERT_TRUE(info) << "opusinfo refused " << file;
    EXPECT_EQ(info->find("WARNING"), std::string::npos) << *info;
    EXPECT_NE(info->find("Channels: 2"), std::string::npos) << *info;
    const std::filesystem::path decodedWav = file.string() + ".wav";
    ASSERT_TRUE(toolOutput("opusdec '" + file.string() + "' '" + decodedWav.string() + "'", file.string() + ".dec"))
        << "opusdec refused " << file;
    for (const auto& [channel, frequency] : {std::pair{1, ourTone}, std::pair{2, theirTone}}) {
        const std::optional<std::string> stat =
            toolOutput("sox '" + decodedWav.string() + "' -n remix " + std::to_string(channel) + " trim 1 1.5 stat",
                       decodedWav.string() + ".stat");
        ASSERT_TRUE(stat);
        const auto at = stat->find("Rough   frequency:");
        ASSERT_NE(at, std::string::npos) << *stat;
        EXPECT_NEAR(std::strtod(stat->c_str() + at + 18, nullptr), frequency, 40) << "channel " << channel << "\n"
                                                                                  << *stat;
    }
}

TEST(SdkCallAudio, WhenOurSinkGoesTheCallsAudioMovesToTheNewDefault) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto player = playIntoMic(pulse);

    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            ASSERT_NE(dynamic_cast<Rurezizer::VU::VoiceUnit_Posix*>(voiceUnit()), nullptr);
            const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(event) << bob.control().messages() << bob.log();
            runUntil(sdk, [] { return false; }, 1000);
            EXPECT_NEAR(listenForBob(sdk, pulse, "spk", 1.0).frequency, theirTone, 30);

            // A second sink becomes the default, and the one we played on is taken away.
            const std::string loaded = pulse.pactl("load-module module-null-sink sink_name=spk2 rate=48000 channels=2");
            ASSERT_GT(std::atoi(loaded.c_str()), 0) << loaded;
            pulse.pactl("set-default-sink spk2");
            const std::string modules = pulse.pactl("list short modules");
            std::istringstream lines(modules);
            std::string line, spkModule;
            while (std::getline(lines, line))
                if (line.find("sink_name=spk ") != std::string::npos)
                    spkModule = line.substr(0, line.find('\t'));
            ASSERT_FALSE(spkModule.empty()) << modules;
            pulse.pactl("unload-module " + spkModule);

            runUntil(sdk, [] { return false; }, 1500);
            const auto heard = listenForBob(sdk, pulse, "spk2", 1.5);
            EXPECT_GT(heard.rms, 0.02) << "bob's tone on the new default";
            EXPECT_NEAR(heard.frequency, theirTone, 30);
            EXPECT_EQ(onlyCall().state, Call::State::Established);
            hangUpAndBury(sdk, bob, event);
        },
        bobWithTone());
}

// Each side's tone reaches the other for each codec both sides have, with the echo canceller and the
// outbound noise suppressor on and off, whichever side called.
TEST(SdkCallAudio, TonesCrossForEachCodecWithTheEnhancementsOnAndOffEitherWay) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    struct Case {
        const char* module;
        const char* rtpmap; // what bob's answer or offer names
        int aecMode;        // negative: no echo canceller
        const char* aecType;
        bool noiseSuppression;
        bool incoming;
    };
    const Case cases[] = {
        {"g722.so", "G722/8000", -1, "AEC3", false, false},
        {"opus.so", "opus/48000", 0, "AEC3", false, false},
        {"g711.so", "PCMU/8000", 0, "AECM", true, false},
        {"opus.so", "opus/48000", 0, "AEC3", true, true},
    };
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto player = playIntoMic(pulse);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + " aec " + std::to_string(c.aecMode) + " " + c.aecType + " ns " +
                     std::to_string(c.noiseSuppression) + (c.incoming ? " incoming" : " outgoing"));
        PeersOptions peers = bobWithTone();
        peers.encryptedMedia = false;
        const auto tune = peers.tuneBob;
        peers.tuneBob = [&](Sip::test::baresip_options& options) {
            tune(options);
            options.modules = {c.module};
        };
        withRegisteredPeers(
            [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
                const auto shared = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
                    Rurezizer::PreferenceKeys::LibtessaraSharedKeys>>().lock();
                const auto posix = SdkServiceHolder::get<Rurezizer::PreferenceKeys::PreferenceKeysService<
                    Rurezizer::PreferenceKeys::LibtessaraKeys_Posix>>().lock();
                ASSERT_TRUE(shared && posix);
                posix->keys().aecMode.setStringValue(krel::string(std::to_string(c.aecMode)));
                posix->keys().aecType.setStringValue(krel::string_ref(c.aecType));
                shared->keys().bnsOutgoing.setStringValue(krel::string_ref(c.noiseSuppression ? "1" : "0"));

                Call::Repository::EventPointer event;
                if (c.incoming) {
                    event = ringFromBob(sdk, bob).event;
                    ASSERT_TRUE(event);
                    ASSERT_TRUE(answerFromSdk(sdk, bob, event));
                } else {
                    event = callAndAnswer(sdk, bob, "bob");
                    ASSERT_TRUE(event) << bob.control().messages() << bob.log();
                }
                const std::vector<std::string> sdp = bob.sentSdp();
                ASSERT_FALSE(sdp.empty());
                EXPECT_NE(sdp.back().find(c.rtpmap), std::string::npos) << sdp.back();

                runUntil(sdk, [] { return false; }, 1000);
                const auto heard = listenForBob(sdk, pulse, "spk", 1.5);
                EXPECT_GT(heard.rms, 0.02) << "bob's tone on spk's monitor";
                EXPECT_NEAR(heard.frequency, theirTone, 30);
                hangUpAndBury(sdk, bob, event);

                const std::vector<std::filesystem::path> decoded = bob.recordings("dec");
                ASSERT_FALSE(decoded.empty()) << bob.log();
                const auto theirs = Sip::test::sox_stat(decoded.back(), {-2.0, 1.5});
                ASSERT_TRUE(theirs) << decoded.back();
                // A suppressor may take some of a steady tone's level, never all of it.
                EXPECT_GT(theirs->rms, c.noiseSuppression ? 0.005 : 0.02) << theirs->text;
                EXPECT_NEAR(theirs->frequency, ourTone, 40) << theirs->text;
            },
            peers);
    }
}

// The DTMF digits in a recording, by a Goertzel filter per 20 ms block: a block counts when one row
// and one column tone carry most of its energy; a digit is a run of at least two such blocks.
std::string dtmfDigitsIn(const std::vector<std::int16_t>& samples, double rate) {
    static constexpr double rows[4] = {697, 770, 852, 941};
    static constexpr double columns[4] = {1209, 1336, 1477, 1633};
    static constexpr const char* keys[4] = {"123A", "456B", "789C", "*0#D"};
    const auto power = [&](std::size_t from, std::size_t n, double frequency) {
        const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
        double s1 = 0, s2 = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            const double s0 = samples[i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    };
    const std::size_t block = static_cast<std::size_t>(rate * 0.02);
    std::string digits;
    char run = 0;
    int length = 0;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double energy = 0;
        for (std::size_t i = at; i < at + block; ++i)
            energy += static_cast<double>(samples[i]) * samples[i];
        char key = 0;
        if (energy / static_cast<double>(block) > 300.0 * 300.0) {
            int r = 0, c = 0;
            double pr[4], pc[4];
            for (int i = 0; i < 4; ++i) {
                pr[i] = power(at, block, rows[i]);
                pc[i] = power(at, block, columns[i]);
                r = pr[i] > pr[r] ? i : r;
                c = pc[i] > pc[c] ? i : c;
            }
            // A sine of energy E over n samples shows a Goertzel power of about n·E/2.
            const double share = (pr[r] + pc[c]) / (static_cast<double>(block) * energy / 2.0);
            if (share > 0.5)
                key = keys[r][c];
        }
        if (key != 0 && key == run) {
            if (++length == 2)
                digits.push_back(key);
        } else {
            run = key;
            length = 1;
        }
    }
    return digits;
}

// A 16-bit mono wav's sample rate, from its header.
double wavRate(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[28] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
}

// Key presses during a call reach baresip by each method the account names: RFC 4733 events and
// SIP INFO as baresip's DTMF events, the in-band method as tones in what baresip decoded.
TEST(SdkCallAudio, KeyPressesReachBaresipByEachMethod) {
    if (!toolsInstalled())
        GTEST_SKIP() << "baresip, PulseAudio, sox or the Opus tools are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const std::string pressed = "15#";
    for (const char* method : {"rfc2833", "info", "audio"}) {
        SCOPED_TRACE(method);
        PeersOptions peers;
        peers.accountSettings = std::string("<dtmfOrder>") + method + "</dtmfOrder>";
        peers.encryptedMedia = false;
        peers.tuneBob = [](Sip::test::baresip_options& options) { options.recordCalls = true; };
        withRegisteredPeers(
            [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
                const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
                ASSERT_TRUE(event) << bob.control().messages() << bob.log();
                const auto calls = SdkServiceHolder::get<Call::Repository>().lock();
                runUntil(sdk, [] { return false; }, 500);
                bob.control().forget();
                for (const char digit : pressed) {
                    ASSERT_TRUE(Rurezizer::DtmfHelper::sendDtmfToActiveGroup(digit, true));
                    runUntil(sdk, [] { return false; }, 400);
                }
                // Digits beside the audio are told as they come; in-band ones are read from the
                // recording once the call is over. In-band digits queue and sound one after another,
                // each a fade-in, 250 ms of tone, a fade-out and a 100 ms pause, from the first
                // block the microphone path takes, which may come after all three were pressed.
                if (std::string_view(method) != "audio")
                    runUntil(sdk, [&] { return Sip::test::dtmf_keys_heard(bob).size() >= pressed.size(); }, 5000);
                else
                    runUntil(sdk, [] { return false; }, static_cast<int>(pressed.size()) * 400 + 2000);
                EXPECT_EQ(std::string(calls->getDtmfDigits(*calls->getGroupId(event)).view()), pressed);
                const std::string told = Sip::test::dtmf_keys_heard(bob);
                const std::string events = bob.control().messages();
                hangUpAndBury(sdk, bob, event);
                const std::vector<std::filesystem::path> decoded = bob.recordings("dec");
                ASSERT_FALSE(decoded.empty()) << bob.log();
                const std::string heard =
                    dtmfDigitsIn(Sip::test::read_wav_samples(decoded.back()), wavRate(decoded.back()));
                if (std::string_view(method) == "audio") {
                    EXPECT_EQ(heard, pressed) << "tones in what bob decoded";
                    EXPECT_EQ(told, "") << events;
                } else {
                    EXPECT_EQ(told, pressed) << events;
                    // The digits went beside the audio, not in it.
                    EXPECT_EQ(heard, "");
                    const bool info = bob.log().find("INFO sip:") != std::string::npos;
                    EXPECT_EQ(info, std::string_view(method) == "info") << bob.log();
                }
            },
            peers);
    }
}

} // namespace
