// Sound files played as tone generators: files made by sox, ffmpeg, opusenc and lame in every accepted
// format, played at other rates and measured (frequency, length); the chain each one gets; files that
// are refused or cannot be read; speed and reverse over a file of known samples; blocks at the end of a
// file and across the loop point.

#include "shared/ToneGenerator/WAVFileToneGenerator2.h"

#include "Desktop/ToneGenerator/Factory.h"

#include "shared/Audio/SampleStages.h"

#include "audio_chain_test_support.h"

#include "krel_file.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include "wav_file_test_support.h"

#include <fstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace file_tone_generator_test {

using audio_test::Fixtures;
using audio_test::Samples;
using ToneGenerator::WAVFileToneGenerator2;

krel::filesystem2::path pathOf(const std::string& text) {
    return krel::filesystem2::path(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

Samples render(ToneGenerator::Base& g, std::size_t count, std::int32_t block = 160) {
    Samples out;
    Samples buffer(static_cast<std::size_t>(block));
    while (out.size() < count) {
        g.generate(buffer.data(), block);
        out.insert(out.end(), buffer.begin(), buffer.end());
    }
    out.resize(count);
    return out;
}

using wav_test::writeWav;

// Collects the Error and Info messages logged while it lives (delivered by the default loop).
class LogRecorder final : public krel::incident::consumer {
public:
    LogRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        std::string path;
        if (const auto* field = e->find("path"))
            path.assign(field->view().data(), static_cast<std::size_t>(field->view().size()));
        messages.push_back(std::string(e->message.view().data(), static_cast<std::size_t>(e->message.view().size())) +
                           (path.empty() ? "" : " @ " + path));
    }
    bool saw(const std::string& m) const {
        for (const auto& x : messages)
            if (x.find(m) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> messages;
};

const struct Format {
    const char* name;
    // %in: a 1.2 s 440 Hz source at the rate and channels below; %out: the file. sox runs with -R: its
    // dither is otherwise drawn anew each time, and how long the frames after an MP3 seek (to a byte
    // estimated from the bitrate) play rough depends on that run's bytes: now and then longer than the
    // check after the seek allows.
    const char* make;
    const char* source;
    int decoders;
    bool stereo;
    std::int32_t fileRate;
    bool pairs = false; // two-channel IMA4: packets paired into frames before the mono stage
} formats[] = {
    {"pcm16k.wav", "sox -R %in %out", "-r 16000 -c 1 -b 16", 0, false, 16000},
    {"ulaw8k.wav", "sox -R %in -e u-law %out", "-r 8000 -c 1 -b 16", 1, false, 8000},
    {"stereo44.wav", "sox -R %in %out", "-r 44100 -c 2 -b 16", 0, true, 44100},
    {"lpcm22.caf", "ffmpeg -loglevel error -y -i %in -c:a pcm_s16le %out", "-r 22050 -c 1 -b 16", 0, false, 22050},
    {"ulaw8k.caf", "ffmpeg -loglevel error -y -i %in -c:a pcm_mulaw %out", "-r 8000 -c 1 -b 16", 1, false, 8000},
    {"ima4stereo44.caf", "ffmpeg -loglevel error -y -i %in -c:a adpcm_ima_qt %out", "-r 44100 -c 2 -b 16", 1, true,
     44100, true},
    {"ima4mono16.caf", "ffmpeg -loglevel error -y -i %in -c:a adpcm_ima_qt %out", "-r 16000 -c 1 -b 16", 1, false, 16000},
    {"mono.opus", "opusenc --quiet --framesize 20 %in %out", "-r 48000 -c 1 -b 16", 0, false, 48000},
    {"stereo.mp3", "lame --quiet -t -b 128 %in %out", "-r 44100 -c 2 -b 16", 1, true, 44100},
    {"mono22.mp3", "lame --quiet -t -b 64 %in %out", "-r 22050 -c 1 -b 16", 1, false, 22050},
};

std::string filled(std::string text, const std::string& in, const std::string& out) {
    text.replace(text.find("%in"), 3, in);
    text.replace(text.find("%out"), 4, out);
    return text;
}

TEST(FileToneGenerator, EveryAcceptedFormatPlaysAtAnotherRate) {
    Fixtures f;
    for (const Format& c : formats) {
        SCOPED_TRACE(c.name);
        const std::string source = std::string(c.name) + ".src.wav";
        ASSERT_NO_FATAL_FAILURE(f.run(std::string("sox -R -n ") + c.source + " " + f.q(source) + " synth 1.2 sine 440 gain -6"));
        ASSERT_NO_FATAL_FAILURE(f.run(filled(c.make, f.q(source), f.q(c.name))));
        EXPECT_TRUE(WAVFileToneGenerator2::isFileSupported(pathOf(f.path(c.name))));

        WAVFileToneGenerator2 g(8000, pathOf(f.path(c.name)), false);
        ASSERT_TRUE(g.hasChain());
        EXPECT_EQ(g.fileSampleRate(), c.fileRate);
        EXPECT_EQ(g.decoderCount(), static_cast<std::size_t>(c.decoders));
        // adapter, [packet pairs], [stereo to mono], speed, reverse, [converter]
        const auto stages = g.stages();
        const std::size_t expected = 3 + (c.pairs ? 1 : 0) + (c.stereo ? 1 : 0) + (c.fileRate != 8000 ? 1 : 0);
        ASSERT_EQ(stages.size(), expected);
        EXPECT_TRUE(dynamic_cast<const Player::SampleFilterAdapter*>(stages[0]));
        EXPECT_EQ(dynamic_cast<const Player::Stereo2Mono*>(stages[c.pairs ? 2 : 1]) != nullptr, c.stereo);
        EXPECT_EQ(dynamic_cast<const Player::SampleRateConverter*>(stages.back()) != nullptr, c.fileRate != 8000);
        if (c.fileRate != 8000) {
            const std::uint32_t gcd = ToneGenerator::binaryGcd(8000, c.fileRate);
            EXPECT_EQ(g.converterFactors(),
                      std::make_pair(static_cast<std::int32_t>(8000 / gcd), static_cast<std::int32_t>(c.fileRate / gcd)));
        }

        // About 1.2 s at 8000 samples per second (codecs add padding), 440 Hz, then nothing.
        const std::int32_t length = g.playbackLength();
        EXPECT_NEAR(length, 9600, 1200);
        Samples played;
        Samples block(500);
        for (int i = 0; i < 100; ++i) {
            const std::int32_t n = g.generate(block.data(), 500);
            if (n <= 0)
                break;
            played.insert(played.end(), block.begin(), block.begin() + n);
        }
        EXPECT_NEAR(static_cast<double>(played.size()), 9600, 1200);
        const Samples middle(played.begin() + 2000, played.begin() + 8000);
        EXPECT_NEAR(audio_test::frequencyOf(middle, 8000), 440, 5);
        EXPECT_GT(audio_test::rmsOf(middle), 2000);
        EXPECT_EQ(g.generate(block.data(), 500), 0);

        // A seek to an odd place keeps the channels in step: the tone is unchanged from there.
        g.seekPlayback(length / 3 + 37);
        Samples after(3000);
        ASSERT_EQ(g.generate(after.data(), 3000), 3000);
        EXPECT_NEAR(audio_test::frequencyOf(Samples(after.begin() + 500, after.end()), 8000), 440, 5);
    }
}

// Stereo IMA4 with the right channel the left one inverted: played as mono the channels cancel, which
// they do only while every left sample meets its own right one, from the start and after seeks.
TEST(FileToneGenerator, StereoIma4ChannelsStayPaired) {
    Fixtures f;
    ASSERT_NO_FATAL_FAILURE(f.run("sox -R -n -r 44100 -c 1 -b 16 " + f.q("mono.wav") + " synth 1.2 sine 440 gain -6"));
    ASSERT_NO_FATAL_FAILURE(f.run("sox -R " + f.q("mono.wav") + " " + f.q("opposed.wav") + " remix 1 1v-1"));
    ASSERT_NO_FATAL_FAILURE(
        f.run("ffmpeg -loglevel error -y -i " + f.q("opposed.wav") + " -c:a adpcm_ima_qt " + f.q("opposed.caf")));
    WAVFileToneGenerator2 g(44100, pathOf(f.path("opposed.caf")), false);
    ASSERT_TRUE(g.hasChain());
    Samples block(8000);
    ASSERT_EQ(g.generate(block.data(), 8000), 8000);
    EXPECT_LT(audio_test::rmsOf(block), 300);
    for (std::int32_t position : {1000, 12345, 20000 + 64, 30001}) {
        g.seekPlayback(position);
        ASSERT_EQ(g.generate(block.data(), 8000), 8000) << position;
        EXPECT_LT(audio_test::rmsOf(block), 300) << position;
    }
}

TEST(FileToneGenerator, TheConverterFollowsTheOutputRate) {
    Fixtures f;
    Samples ramp(16000);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::int16_t>(i % 2000);
    writeWav(f.path("16k.wav"), ramp, 16000);
    WAVFileToneGenerator2 g(8000, pathOf(f.path("16k.wav")), false);
    EXPECT_EQ(g.converterFactors(), std::make_pair(1, 2));
    EXPECT_EQ(g.playbackLength(), 8000);
    g.setSampleRate(16000);
    EXPECT_EQ(g.converterFactors(), std::make_pair(0, 0));
    EXPECT_EQ(g.stages().size(), 3u);
    EXPECT_EQ(g.playbackLength(), 16000);
    g.setSampleRate(48000);
    EXPECT_EQ(g.converterFactors(), std::make_pair(3, 1));
    EXPECT_EQ(g.stages().size(), 4u);
    EXPECT_EQ(g.playbackLength(), 48000);
    // A rate the converter cannot reach (a prime factor above 7) and nonsense rates leave the file at its
    // own rate instead of breaking the chain.
    for (float rate : {11011.0f, -5.0f, 1e20f}) {
        g.setSampleRate(rate);
        EXPECT_EQ(g.stages().size(), 3u) << rate;
        EXPECT_EQ(g.playbackLength(), 16000) << rate;
    }
    // The generator's sample rate is the last one set, even when no converter came of it.
    EXPECT_EQ(g.sampleRate(), 1e20f);
}

TEST(FileToneGenerator, RefusedAndUnreadableFilesAreSilent) {
    Fixtures f;
    Samples tone(800, 1000);
    writeWav(f.path("11025.wav"), tone, 11025);
    writeWav(f.path("pcm8.wav"), tone, 8000, 1, 8);
    writeWav(f.path("three.wav"), Samples(900, 1000), 8000, 3);
    std::ofstream(f.path("text.wav")) << "this is not a sound file at all, whatever its name says\n";
    std::ofstream(f.path("empty.wav"));
    std::ofstream(f.path("short.wav"), std::ios::binary).write("RIFF\x10\0\0\0WAVEfmt ", 16);
    ASSERT_NO_FATAL_FAILURE(f.run("mkdir " + f.q("folder.wav")));
    ASSERT_NO_FATAL_FAILURE(f.run("mkfifo " + f.q("fifo.wav")));
    {
        std::ofstream png(f.path("image.wav"), std::ios::binary);
        png << "\x89PNG\r\n\x1a\n" << std::string(64, '\0');
    }

    const struct {
        const char* name;
        bool supported;
        const char* reason; // what isFileSupported logs
    } cases[] = {
        {"11025.wav", false, "Unsupported WAV file format"},
        {"three.wav", false, "Unsupported WAV file format"},
        // The check looks at rate and channels only; playing still refuses the 8-bit PCM.
        {"pcm8.wav", true, nullptr},
        {"text.wav", false, "Failed to detect file type"},
        {"empty.wav", false, "Failed to detect file type"},
        {"short.wav", false, "WAV file is invalid or corrupt"},
        {"image.wav", false, "Unsupported audio file"},
        {"missing.wav", false, "File doesn't exist"},
        {"folder.wav", false, "File doesn't exist"},
        {"fifo.wav", false, "File doesn't exist"},
    };
    krel::message_pump pump;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        EXPECT_EQ(WAVFileToneGenerator2::isFileSupported(pathOf(f.path(c.name))), c.supported);
        pump.run_until_idle();
        if (c.reason) {
            EXPECT_TRUE(log.saw(c.reason)) << (log.messages.empty() ? "(nothing)" : log.messages.front());
        }

        WAVFileToneGenerator2 g(8000, pathOf(f.path(c.name)), true);
        EXPECT_FALSE(g.hasChain());
        EXPECT_EQ(g.playbackLength(), 0);
        EXPECT_EQ(g.fileDuration(), 0);
        EXPECT_EQ(g.speed(), 0);
        g.setSpeed(3);
        g.seekPlayback(100);
        Samples block(64, 5);
        EXPECT_EQ(g.generate(block.data(), 64), 0);
        EXPECT_EQ(g.mixInto(block.data(), 64), 0);
        EXPECT_EQ(block, Samples(64, 5));
        EXPECT_EQ(g.nextSample(), 0);
        EXPECT_EQ(g.sampleRate(), 8000.0f);
    }
    LogRecorder log;
    { WAVFileToneGenerator2 g(8000, pathOf(f.path("missing.wav")), false); }
    { WAVFileToneGenerator2 g(8000, pathOf(f.path("text.wav")), false); }
    pump.run_until_idle();
    EXPECT_TRUE(log.saw("WAVFileToneGenerator2: failed to open file: " + f.path("missing.wav")));
    EXPECT_TRUE(log.saw("Failed to detect file type"));
}

class KnownSamples : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<std::int16_t>(10 * i);
        writeWav(f.path("known.wav"), samples, 8000);
    }
    Fixtures f;
    Samples samples = Samples(1000);
};

TEST_F(KnownSamples, SpeedAndReverse) {
    WAVFileToneGenerator2 g(8000, pathOf(f.path("known.wav")), false);
    ASSERT_EQ(g.playbackLength(), 1000);
    Samples block(4);
    g.seekPlayback(100);
    g.generate(block.data(), 4);
    EXPECT_EQ(block, (Samples{1000, 1010, 1020, 1030}));
    EXPECT_EQ(g.playbackPosition(), 104);

    g.setSpeed(-2);
    EXPECT_EQ(g.speed(), -2);
    // Backwards: each read steps back by the block (to 100) and plays the means of the pairs from there
    // in reverse order.
    g.generate(block.data(), 4);
    EXPECT_EQ(block, (Samples{1065, 1045, 1025, 1005}));
    EXPECT_EQ(g.playbackPosition(), 100);

    g.setSpeed(100);
    EXPECT_EQ(g.speed(), 32);
    g.setSpeed(1);
    EXPECT_EQ(g.nextSample(), 1000);
}

TEST_F(KnownSamples, BlocksAtTheEndAndAcrossTheLoop) {
    {
        // Once: the block past the end keeps what was there for mixInto and is silence for generate.
        WAVFileToneGenerator2 g(8000, pathOf(f.path("known.wav")), false);
        g.seekPlayback(900);
        Samples block(150, 7);
        EXPECT_EQ(g.mixInto(block.data(), 150), 100);
        for (std::size_t i = 0; i < 100; ++i)
            EXPECT_EQ(block[i], 7 + samples[900 + i]) << i;
        EXPECT_EQ(Samples(block.begin() + 100, block.end()), Samples(50, 7));

        g.seekPlayback(950);
        Samples out(150, 7);
        EXPECT_EQ(g.generate(out.data(), 150), 50);
        EXPECT_EQ(Samples(out.begin() + 50, out.end()), Samples(100, 0));
    }
    {
        // Looping: a block that runs over the end is filled from the start, with no hole.
        WAVFileToneGenerator2 g(8000, pathOf(f.path("known.wav")), true);
        g.seekPlayback(950);
        Samples out(150, 7);
        EXPECT_EQ(g.generate(out.data(), 150), 150);
        for (std::size_t i = 0; i < 150; ++i)
            EXPECT_EQ(out[i], samples[(950 + i) % 1000]) << i;
    }
    {
        // The same file through a shared stream, at 16000 samples per second.
        using Reader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
        const std::string p = f.path("known.wav");
        auto handle = krel::filesystem2::file::open(pathOf(p), krel::filesystem2::file::open_existing |
                                                                    krel::filesystem2::file::access_read);
        ASSERT_TRUE(handle);
        krel::shared_ptr<krel::deserializer> stream = krel::make_shared<Reader>(std::move(handle));
        WAVFileToneGenerator2 g(16000, stream, false);
        EXPECT_EQ(g.converterFactors(), std::make_pair(2, 1));
        EXPECT_EQ(g.playbackLength(), 2000);
        // A second generator over the same stream starts the file for itself.
        render(g, 700);
        WAVFileToneGenerator2 again(8000, stream, false);
        EXPECT_EQ(again.nextSample(), 0);
        EXPECT_EQ(again.nextSample(), 10);
    }
}

TEST(FileToneGenerator, FileElementsOfToneDescriptionsPlayTheDataFoldersCopyFirst) {
    Fixtures f;
    ASSERT_NO_FATAL_FAILURE(f.run("mkdir " + f.q("data") + " " + f.q("bundle")));
    Samples loud(4000, 3000), quiet(12000, 100);
    writeWav(f.path("bundle/beep.wav"), loud, 8000);
    writeWav(f.path("bundle/long.wav"), quiet, 16000);
    ToneGenerator::Factory factory(pathOf(f.path("data")), pathOf(f.path("bundle")));

    // Only in the read-only folder: half a second at 8000, 0.75 s of the 16 kHz file.
    auto beep = factory.createTone("wav(\"beep.wav\")", 8000);
    ASSERT_TRUE(beep);
    EXPECT_EQ(beep->durationMs, 500);
    EXPECT_EQ(beep->nextSample(), 3000);
    auto inSequence = factory.createTone("periodic(wav(\"long.wav\"),silence(250ms))", 8000);
    const auto* periodic = dynamic_cast<const ToneGenerator::Periodic*>(inSequence.get());
    ASSERT_TRUE(periodic);
    EXPECT_EQ(periodic->periodLength(), 6000 + 2000);

    // A copy in the data folder comes first.
    writeWav(f.path("data/beep.wav"), Samples(8000, -50), 8000);
    beep = factory.createTone("wav(\"beep.wav\")", 8000);
    EXPECT_EQ(beep->durationMs, 1000);
    EXPECT_EQ(beep->nextSample(), -50);

    // A name that does not parse builds nothing; a missing file a silent element of 0 ms.
    EXPECT_FALSE(factory.createFileTone(8000, "wav( \"beep.wav\")"));
    auto missing = factory.createFileTone(8000, "wav(\"none.wav\")");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->durationMs, 0);
    EXPECT_EQ(missing->nextSample(), 0);
}

} // namespace file_tone_generator_test
