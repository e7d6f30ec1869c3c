// The facade's calls and audio areas on the media of real calls: the SDK calls baresip through
// kamailio (both started on 127.0.0.1 and stopped by their PIDs). A placed call counts its packets,
// keeps the answer to its INVITE and the rate its checker gave, and takes its jitter and round trip
// from the peer's RTCP; an incoming call shows the headers of
// its INVITE. With the SDK's microphone on a private PulseAudio (started in a folder of its own and
// stopped by its PID), muting through the facade silences what bob hears of us, and a file played
// into the call reaches him over the muted microphone.

#include "pulse_test_support.h"
#include "sdk_call_baresip_test_support.h"
#include "sdk_observer_test_support.h"
#include "wav_file_test_support.h"

#include "../../siplib/tests/peer_audio_test_support.h"

#include "krel_xml_writer.h"

#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Observer.h"
#include "shared/Interface/Preferences.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/RTP/MicrophoneType.h"
#include "shared/Rate/RateChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace sdk_call_test;
using Rurezizer::Implementation;

struct Seen {
    std::vector<std::string> rates;
    std::vector<std::pair<Rurezizer::Microphone::Type, bool>> mutes;
};

class RecordingObserver final : public sdk_test::QuietObserver {
public:
    explicit RecordingObserver(Seen& seen) : _seen(seen) {}
    void onCallRate(CallEventPointer, const Rate::Record& rate) override {
        _seen.rates.emplace_back(rate.rateString.view());
    }
    void onMuteChanged(Rurezizer::Microphone::Type type, bool muted) override { _seen.mutes.emplace_back(type, muted); }

private:
    Seen& _seen;
};

// The facade as the application holds it, with an observer that records what it hears.
struct Facade {
    explicit Facade(Seen& seen) { facade.setObserver(new RecordingObserver(seen)); }
    Rurezizer::Preferences preferences{krel::make_shared<Rurezizer::PreferenceKeys::KeyOverridesBuilder>()};
    Implementation facade{&preferences};
    Rurezizer::Instance::Calls& calls = *facade.calls;
};

// The rate service of the account, answering at once for every number.
class FixedRate final : public Rate::Checker {
public:
    FixedRate() : Checker(nullptr, 0) {}

protected:
    bool lookup(krel::string_ref number, Result done) override {
        Rate::Record record;
        record.number = krel::string(number);
        record.valid = true;
        record.rateString = krel::string(krel::string_ref("0.02/min"));
        done(record);
        return true;
    }
};

std::string str(krel::string_ref text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }

TEST(SdkCallInterfaceMedia, APlacedCallCountsItsPacketsAndKeepsItsAnswerAndItsRate) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        const Rate::CheckerRegistration rates(
            Rate::CheckerFactory([](const Registrator::Account&) { return std::make_unique<FixedRate>(); }));
        Seen seen;
        Facade f(seen);
        const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
        ASSERT_TRUE(event) << bob.control().messages() << bob.log();

        // The checker answered while the call was made; the observer hears it once the call is in the
        // repository, and the history event keeps it.
        ASSERT_TRUE(runUntil(sdk, [&] { return !seen.rates.empty(); }));
        EXPECT_EQ(seen.rates, std::vector<std::string>{"0.02/min"});
        const std::string stored = str(event->attribute("callRate").value);
        EXPECT_NE(stored.find("\"rate\":\"0.02/min\""), std::string::npos) << stored;
        EXPECT_NE(stored.find("bob"), std::string::npos) << stored;

        const auto status = f.calls.getInviteResponseStatus(event);
        EXPECT_EQ(str(status.first), "200");
        EXPECT_NE(bob.log().find("SIP/2.0 200 " + str(status.second) + "\r\n"), std::string::npos)
            << "the phrase bob answered with: " << str(status.second);

        // Packets both ways once the media have flowed a while.
        Call::RtpStatistics counted;
        EXPECT_TRUE(runUntil(sdk, [&] {
            counted = f.calls.getStatistics(event);
            return counted.packetsSent > 25 && counted.packetsReceived > 25;
        })) << counted.packetsSent << " sent, " << counted.packetsReceived << " received";
        EXPECT_GT(counted.bytesSent, counted.packetsSent * 12) << "more than the RTP headers";
        EXPECT_GT(counted.bytesReceived, counted.packetsReceived * 12);
        EXPECT_LE(counted.lossPercent, 100u);

        const Call::NetworkDetails network = f.calls.getNetworkDetails(event);
        EXPECT_EQ(str(network.localAddress), "127.0.0.1");
        EXPECT_FALSE(network.relayed);
        // No video part on this platform: no video, and none to offer.
        EXPECT_FALSE(f.calls.getVideoActivity(event).incoming);
        EXPECT_FALSE(f.calls.getVideoActivity(event).outgoing);
        EXPECT_FALSE(f.calls.canUseVideo(event));

        ASSERT_TRUE(f.calls.hangup(event, krel::string("test")));
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); })) << bob.control().messages();
        ASSERT_TRUE(runUntil(sdk, [&] { return f.calls.getState(event) == Call::State::Terminated; }));
        // Over, the call still tells what it counted.
        const Call::RtpStatistics after = f.calls.getStatistics(event);
        EXPECT_GE(after.packetsSent, counted.packetsSent);
        EXPECT_GE(after.packetsReceived, counted.packetsReceived);
        EXPECT_TRUE(f.calls.close(event));
        EXPECT_TRUE(runUntil(sdk, [&] { return f.calls.getStatistics(event).packetsSent == 0; }))
            << "gone with the call once it is buried";
    });
}

// The call's quality figures come from bob's RTCP: the interarrival jitter of his stream, and the round
// trip once one of his receiver reports answers a sender report of ours (the first is due within 2.5
// to 7.5 s; the wait allows for a lost one on a loaded machine).
TEST(SdkCallInterfaceMedia, ThePeersReportsGiveTheCallsJitterAndRoundTrip) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        Seen seen;
        Facade f(seen);
        const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
        ASSERT_TRUE(event) << bob.control().messages() << bob.log();

        Call::RtpStatistics figures;
        EXPECT_TRUE(runUntil(
            sdk,
            [&] {
                figures = f.calls.getStatistics(event);
                return figures.networkJitterUs >= 0 && figures.averageRoundTripMs >= 0;
            },
            30000))
            << "jitter " << figures.networkJitterUs << " us, round trip " << figures.averageRoundTripMs << " ms";
        // Over the loopback both are small: a second of either would be a unit gone wrong.
        EXPECT_LT(figures.networkJitterUs, 1000000);
        EXPECT_LT(figures.averageRoundTripMs, 1000);
        EXPECT_LE(figures.lossPercent, 100u);

        ASSERT_TRUE(f.calls.hangup(event, krel::string("test")));
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); })) << bob.control().messages();
        ASSERT_TRUE(runUntil(sdk, [&] { return f.calls.getState(event) == Call::State::Terminated; }));
        EXPECT_TRUE(f.calls.close(event));
    });
}

TEST(SdkCallInterfaceMedia, AnIncomingCallShowsTheHeadersOfItsInvite) {
    if (!baresipInstalled())
        GTEST_SKIP() << "baresip is not installed (scripts/install-deps.sh)";
    withRegisteredPeers([](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
        Seen seen;
        Facade f(seen);
        const OnlyCall ringing = ringFromBob(sdk, bob);
        ASSERT_TRUE(ringing.event);

        const krel::optional<krel::xml::tree> from = f.calls.findSipHeader(ringing.event, krel::string("From"));
        ASSERT_TRUE(from);
        const std::string fromText = str(krel::xml::to_string(*from));
        EXPECT_NE(fromText.find("bob"), std::string::npos) << fromText;
        EXPECT_NE(fromText.find("example.com"), std::string::npos) << fromText;
        const krel::optional<krel::xml::tree> callId = f.calls.findSipHeader(ringing.event, krel::string("Call-ID"));
        ASSERT_TRUE(callId);
        ASSERT_FALSE(callId->data.empty());
        EXPECT_NE(bob.log().find("Call-ID: " + str(callId->data.view())), std::string::npos)
            << "the Call-ID bob sent: " << str(callId->data.view());
        EXPECT_FALSE(f.calls.findSipHeader(ringing.event, krel::string("X-Not-Sent")));

        ASSERT_TRUE(answerFromSdk(sdk, bob, ringing.event));
        // The dialog keeps them once the call is up.
        EXPECT_TRUE(f.calls.findSipHeader(ringing.event, krel::string("From")));
        hangUpAndBury(sdk, bob, ringing.event);
    });
}

constexpr double ourTone = 1000;  // what we say, played into "mic"
constexpr double fileTone = 600;  // the file played into the call

// Our microphone: a tone played into "mic" for as long as the player runs.
std::unique_ptr<pulse_test::Child> playIntoMic(const pulse_test::PrivatePulse& pulse) {
    const std::string tone = pulse.dir() + "/ours.raw";
    pulse_test::run("sox -n -r 48000 -c 2 -b 16 -e signed -t raw " + tone + " synth 60 sine " +
                    std::to_string(ourTone) + " vol 0.5");
    return std::make_unique<pulse_test::Child>(std::vector<std::string>{
        "sh", "-c",
        pulse.tool("pacat --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 -d mic " + tone)});
}

// A second of the file's tone as a WAV stream, as an application would open a file it plays.
krel::shared_ptr<krel::deserializer> toneFile(const std::string& path) {
    constexpr int rate = 16000;
    std::vector<std::int16_t> samples(rate);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * fileTone * static_cast<double>(i) / rate));
    wav_test::writeWav(path, samples, rate);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    krel::array<unsigned char> bytes;
    bytes.resize(static_cast<std::int32_t>(data.size()));
    std::memcpy(bytes.data(), data.data(), data.size());
    return krel::shared_ptr<krel::deserializer>(
        krel::make_shared<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(std::move(bytes)));
}

// A 16-bit mono wav's sample rate, from its header.
double wavRate(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[28] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    return header[24] | header[25] << 8 | header[26] << 16 | header[27] << 24;
}

// What each 100 ms of a recording holds: silence, our tone, the file's tone, or something else.
std::string blocksOf(const std::vector<std::int16_t>& samples, double rate) {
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
    const std::size_t block = static_cast<std::size_t>(rate / 10);
    std::string out;
    for (std::size_t at = 0; at + block <= samples.size(); at += block) {
        double energy = 0;
        for (std::size_t i = at; i < at + block; ++i)
            energy += static_cast<double>(samples[i]) * samples[i];
        const double rms = std::sqrt(energy / static_cast<double>(block));
        // A sine of energy E over n samples shows a Goertzel power of about n·E/2.
        const double whole = static_cast<double>(block) * energy / 2.0;
        if (rms < 100)
            out += '.';
        else if (power(at, block, ourTone) > 0.5 * whole)
            out += 'o';
        else if (power(at, block, fileTone) > 0.5 * whole)
            out += 'f';
        else
            out += '?';
    }
    return out;
}

TEST(SdkCallInterfaceMedia, MutingSilencesOurMicrophoneAndAFilePlaysIntoTheCallOverIt) {
    if (!baresipInstalled() || !pulse_test::havePulse() || !std::filesystem::exists("/usr/bin/pacat"))
        GTEST_SKIP() << "baresip, PulseAudio or sox are missing (scripts/install-deps.sh)";
    pulse_test::PrivatePulse pulse;
    ASSERT_TRUE(pulse.ready());
    const auto player = playIntoMic(pulse);
    PeersOptions peers;
    peers.encryptedMedia = false;
    peers.tuneBob = [](Sip::test::baresip_options& options) { options.recordCalls = true; };
    withRegisteredPeers(
        [&](context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
            Seen seen;
            Facade f(seen);
            Rurezizer::Instance::Audio& audio = *f.facade.audio;
            const Call::Repository::EventPointer event = callAndAnswer(sdk, bob, "bob");
            ASSERT_TRUE(event) << bob.control().messages() << bob.log();
            // The energy the call's session measures in what it sends: our tone, once the sound
            // server's capture has started.
            const auto sending = [&] { return f.calls.getOutgoingEnergy(event) > 0.001; };
            ASSERT_TRUE(runUntil(sdk, sending, 10000)) << f.calls.getOutgoingEnergy(event);
            runUntil(sdk, [] { return false; }, 1000);

            audio.setMicrophoneMuted(Rurezizer::Microphone::Physical, true);
            EXPECT_TRUE(audio.isMicrophoneMuted(Rurezizer::Microphone::Physical));
            EXPECT_TRUE(runUntil(sdk, [&] { return !seen.mutes.empty(); }));
            EXPECT_TRUE(runUntil(sdk, [&] { return f.calls.getOutgoingEnergy(event) == 0; }, 5000))
                << "silence goes out: " << f.calls.getOutgoingEnergy(event);
            runUntil(sdk, [] { return false; }, 1000);

            f.calls.startFilePlayback(toneFile(pulse.dir() + "/file.wav"), false);
            EXPECT_TRUE(f.calls.isFilePlaying());
            double loudest = 0;
            EXPECT_TRUE(runUntil(sdk, [&] {
                loudest = std::max(loudest, f.calls.getOutgoingEnergy(event));
                return !f.calls.isFilePlaying();
            }, 5000)) << "the file is a second long";
            EXPECT_GT(loudest, 0.001) << "the file goes out over the muted microphone";
            EXPECT_FALSE(f.calls.stopFilePlayback()) << "it ended by itself";
            runUntil(sdk, [] { return false; }, 500);

            audio.setMicrophoneMuted(Rurezizer::Microphone::Physical, false);
            EXPECT_FALSE(audio.isMicrophoneMuted(Rurezizer::Microphone::Physical));
            EXPECT_TRUE(runUntil(sdk, [&] { return seen.mutes.size() >= 2; }));
            using Heard = std::pair<Rurezizer::Microphone::Type, bool>;
            EXPECT_EQ(seen.mutes, (std::vector<Heard>{{Rurezizer::Microphone::Physical, true},
                                                      {Rurezizer::Microphone::Physical, false}}));
            runUntil(sdk, [] { return false; }, 1500);
            hangUpAndBury(sdk, bob, event);

            // What bob decoded: our tone, a muted stretch of silence, the file without our tone over
            // it, and our tone again.
            const std::vector<std::filesystem::path> decoded = bob.recordings("dec");
            ASSERT_FALSE(decoded.empty()) << bob.log();
            const std::string blocks = blocksOf(Sip::test::read_wav_samples(decoded.back()), wavRate(decoded.back()));
            const std::size_t ours = blocks.find("ooooo");
            const std::size_t muted = blocks.find("..........", ours == std::string::npos ? 0 : ours);
            const std::size_t file = blocks.find("fffffff", muted == std::string::npos ? 0 : muted);
            const std::size_t again = blocks.find("ooooo", file == std::string::npos ? 0 : file);
            EXPECT_NE(ours, std::string::npos) << blocks;
            EXPECT_NE(muted, std::string::npos) << blocks;
            EXPECT_NE(file, std::string::npos) << blocks;
            EXPECT_NE(again, std::string::npos) << blocks;
            if (muted != std::string::npos && file != std::string::npos) {
                EXPECT_EQ(blocks.substr(muted, file + 7 - muted).find('o'), std::string::npos)
                    << "nothing of our tone while muted: " << blocks;
            }
        },
        peers);
}

} // namespace
