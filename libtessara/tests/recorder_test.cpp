// The call recorder: the mixer's blocks (waiting, lag, end, saturation, interleaving), the controller's
// states and rate conversion, and the three outputs over real files read back by independent tools:
// sox (WAV headers, levels and frequencies of the mixed and interleaved channels), ogginfo and
// opusinfo (pages, CRCs, granules, head and tags), opusdec. A full disk: a child under RLIMIT_FSIZE.
#include "shared/Recorder/Recorder.h"

#include "command_test_support.h"
#include "storage_test_support.h"

#include "krel_file.h"
#include "krel_serializer.h"
#include "shared/Ogg/OggFileWriter.h"
#include "shared/Recorder/OpusRecorderOutput.h"
#include "shared/Recorder/RecorderController.h"
#include "shared/Recorder/RecorderMixer.h"
#include "shared/Recorder/WavRecorderOutputs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Rurezizer::Recorder {
// Makes the Opus output's next encodings fail as if libopus had refused them.
struct OpusOutputTestAccess {
    static void failEncodings(OpusOutput& output, std::int32_t count) { output._failEncodings = count; }
};
} // namespace Rurezizer::Recorder

namespace {

using namespace Rurezizer::Recorder;
using Bytes = std::vector<unsigned char>;
using Samples = std::vector<std::int16_t>;
using State = Controller::State;

Samples constant(std::size_t count, std::int16_t value) { return Samples(count, value); }

Samples ramp(std::size_t count, std::int16_t start, std::int16_t step = 1) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<std::int16_t>(start + static_cast<std::int16_t>(i) * step);
    return s;
}

Samples sine(std::size_t count, double frequency, std::int32_t rate, double amplitude, std::size_t offset = 0) {
    Samples s(count);
    for (std::size_t i = 0; i < count; ++i)
        s[i] = static_cast<std::int16_t>(
            std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * frequency * double(i + offset) / rate)));
    return s;
}

void push(Mixer& mixer, std::int32_t stream, const Samples& samples) {
    mixer.push(stream, samples.data(), static_cast<std::int32_t>(samples.size()));
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::uint32_t le16(const Bytes& b, std::size_t at) { return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8; }

std::unique_ptr<krel::serializer> fileWriter(const std::string& path) {
    using namespace krel::filesystem2::file;
    file_handle handle = open(krel::string_ref(path.c_str()), create_always | access_write);
    return std::make_unique<serializer_<file_handle>>(std::move(handle));
}

// A sink into memory that the test keeps reading after the output that owns it is gone; seekable or
// not.
class MemorySink final : public krel::serializer, public krel::seekable {
public:
    MemorySink(Bytes& data, bool seekable) : _data(data), _seekable(seekable) {}
    krel::seekable* as_seekable() override { return _seekable ? this : nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        const auto n = static_cast<std::size_t>(bytes.size());
        if (_data.size() < _at + n)
            _data.resize(_at + n);
        std::memcpy(_data.data() + _at, bytes.data(), n);
        _at += n;
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::int64_t seek_to(std::int64_t position) override { return static_cast<std::int64_t>(_at = position); }
    std::int64_t seek_by(std::int64_t offset) override { return seek_to(static_cast<std::int64_t>(_at) + offset); }
    std::int64_t seek_from_end(std::int64_t offset) override {
        return seek_to(static_cast<std::int64_t>(_data.size()) + offset);
    }

private:
    Bytes& _data;
    std::size_t _at = 0;
    bool _seekable;
};

// An output at a chosen rate that keeps what its thread reads.
class CaptureOutput final : public Output {
public:
    explicit CaptureOutput(std::int32_t rate, Samples& into) : _rate(rate), _into(into) {}
    ~CaptureOutput() override { stopBeforeDestruction(); }
    OutputFormat format() const override { return {_rate, 16}; }
    std::uint32_t process() override {
        std::int16_t block[333];
        std::uint32_t total = 0;
        for (std::int32_t got; (got = deserializer()->read(krel::array_ref<unsigned char>(
                                    reinterpret_cast<unsigned char*>(block), sizeof block))) > 0;) {
            _into.insert(_into.end(), block, block + got / 2);
            total += static_cast<std::uint32_t>(got);
        }
        return total;
    }

private:
    std::int32_t _rate;
    Samples& _into;
};

// Feeds both directions in 20 ms blocks of their own rates, alternating, as the voice unit does.
void feedBoth(Controller& c, std::int32_t rateFirst, const Samples& first, std::int32_t rateSecond,
              const Samples& second) {
    const std::size_t chunkFirst = static_cast<std::size_t>(rateFirst / 50);
    const std::size_t chunkSecond = static_cast<std::size_t>(rateSecond / 50);
    for (std::size_t a = 0, b = 0; a < first.size() || b < second.size(); a += chunkFirst, b += chunkSecond) {
        if (a < first.size())
            c.monitorFirst(rateFirst, first.data() + a, static_cast<std::int32_t>(std::min(chunkFirst, first.size() - a)));
        if (b < second.size())
            c.monitorSecond(rateSecond, second.data() + b,
                            static_cast<std::int32_t>(std::min(chunkSecond, second.size() - b)));
    }
}

// sox's "stat" figures of a file (after optional effects such as "remix 1").
std::map<std::string, double> soxStat(const std::string& path, const std::string& effects = "") {
    const auto r = krel_test::run_command("sox " + krel_test::shell_quote(path) + " -n " + effects + " stat 2>&1");
    std::map<std::string, double> figures;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        key.erase(std::unique(key.begin(), key.end(), [](char a, char b) { return a == ' ' && b == ' '; }), key.end());
        try {
            figures[key] = std::stod(line.substr(colon + 1));
        } catch (const std::exception&) {
        }
    }
    return figures;
}

std::string soxi(const std::string& flag, const std::string& path) {
    auto out = krel_test::run_command("soxi " + flag + " " + krel_test::shell_quote(path) + " 2>/dev/null").output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// ---- mixer

TEST(RecorderMixer, MixWaitsForEveryStreamSumsWithSaturationAndPadsNothingEarly) {
    Mixer mixer(Mixer::Mode::Mix);
    ASSERT_EQ(mixer.addStream(), 0);
    ASSERT_EQ(mixer.addStream(), 1);
    // Pushes in pieces that straddle block ends fill the partial block first.
    push(mixer, 0, constant(100, 30000));
    push(mixer, 0, constant(100, -30000));
    EXPECT_EQ(mixer.pull(), nullptr); // stream 1 has nothing yet
    push(mixer, 1, constant(159, 30000));
    EXPECT_EQ(mixer.pull(), nullptr); // and still no complete block
    push(mixer, 1, constant(1, 30000));
    std::unique_ptr<Block> block = mixer.pull();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->size(), 160u);
    EXPECT_EQ((*block)[0], 32767);    // 30000 + 30000 clamps
    EXPECT_EQ((*block)[99], 32767);
    EXPECT_EQ((*block)[100], 0);      // -30000 + 30000
    EXPECT_EQ(mixer.pull(), nullptr); // 40 samples of stream 0 wait for their partner
    EXPECT_EQ(mixer.producedSamples(), 160u);
    mixer.releaseBlock(std::move(block));

    push(mixer, 1, constant(160, -30000));
    push(mixer, 0, constant(120, -30000));
    block = mixer.pull();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ((*block)[0], -32768);
    EXPECT_EQ(mixer.producedSamples(), 320u);
}

TEST(RecorderMixer, InterleaveGivesOneChannelPerStream) {
    Mixer mixer(Mixer::Mode::Interleave);
    mixer.addStream();
    mixer.addStream();
    push(mixer, 0, ramp(160, 1));
    push(mixer, 1, ramp(160, -1, -1));
    std::unique_ptr<Block> block = mixer.pull();
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->size(), 320u);
    EXPECT_EQ(Samples(block->begin(), block->begin() + 6), (Samples{1, -1, 2, -2, 3, -3}));
    EXPECT_EQ((*block)[318], 160);
    EXPECT_EQ((*block)[319], -160);
    EXPECT_EQ(mixer.producedSamples(), 160u); // per channel
}

TEST(RecorderMixer, ALaggingStreamCountsAsSilenceAndTheEndDrainsPartialBlocks) {
    for (const Mixer::Mode mode : {Mixer::Mode::Mix, Mixer::Mode::Interleave}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::size_t width = mode == Mixer::Mode::Interleave ? 2 : 1;
        Mixer mixer(mode);
        mixer.addStream();
        mixer.addStream();
        // 32 complete blocks ahead is still within the allowed lag.
        for (int i = 0; i < 32; ++i)
            push(mixer, 0, constant(160, 7));
        EXPECT_EQ(mixer.pull(), nullptr);
        push(mixer, 0, constant(160, 7));
        std::unique_ptr<Block> forced = mixer.pull();
        ASSERT_NE(forced, nullptr);
        ASSERT_EQ(forced->size(), 160 * width);
        EXPECT_EQ((*forced)[0], 7);
        EXPECT_EQ((*forced)[width - 1], width == 2 ? 0 : 7); // the silent stream's channel
        EXPECT_EQ(mixer.pull(), nullptr);                     // back within the lag

        // At the end everything comes out, partial blocks padded with zeros.
        Mixer tail(mode);
        tail.addStream();
        tail.addStream();
        push(tail, 0, constant(100, 3));
        push(tail, 1, constant(50, 4));
        EXPECT_EQ(tail.pull(), nullptr);
        tail.markEnd();
        std::unique_ptr<Block> last = tail.pull();
        ASSERT_NE(last, nullptr);
        ASSERT_EQ(last->size(), 160 * width);
        if (mode == Mixer::Mode::Mix) {
            EXPECT_EQ((*last)[49], 7);
            EXPECT_EQ((*last)[50], 3);
            EXPECT_EQ((*last)[99], 3);
            EXPECT_EQ((*last)[100], 0);
        } else {
            EXPECT_EQ((*last)[2 * 49], 3);
            EXPECT_EQ((*last)[2 * 49 + 1], 4);
            EXPECT_EQ((*last)[2 * 50 + 1], 0);
            EXPECT_EQ((*last)[2 * 99], 3);
            EXPECT_EQ((*last)[2 * 100], 0);
        }
        EXPECT_EQ(tail.pull(), nullptr);
    }
}

TEST(RecorderMixer, TheDeserializerReadsWholeSamplesAcrossBlocks) {
    Mixer mixer(Mixer::Mode::Mix);
    mixer.addStream();
    MixerDeserializer reader(mixer);
    unsigned char buffer[400];
    EXPECT_EQ(reader.read({buffer, 400}), 0);
    EXPECT_EQ(*reader.remaining_size(), 0);
    EXPECT_EQ(reader.as_seekable(), nullptr);

    push(mixer, 0, ramp(320, 1));
    EXPECT_EQ(*reader.remaining_size(), 320); // the first block is taken
    EXPECT_EQ(reader.read({buffer, 3}), 2);   // an odd request gets whole samples
    EXPECT_EQ(le16(Bytes(buffer, buffer + 2), 0), 1u);
    EXPECT_EQ(*reader.remaining_size(), 318);
    // A read ends at the block's end; the next one starts the next block.
    EXPECT_EQ(reader.read({buffer, 400}), 318);
    EXPECT_EQ(reader.read({buffer, 400}), 320);
    EXPECT_EQ(le16(Bytes(buffer, buffer + 2), 0), 161u);
    EXPECT_EQ(reader.read({buffer, 400}), 0);
    EXPECT_EQ(reader.read({buffer, 0}), 0);
}

// ---- controller

TEST(RecorderController, StateMachine) {
    Samples captured;
    Controller c(Mixer::Mode::Mix, std::make_unique<CaptureOutput>(8000, captured));
    EXPECT_EQ(c.state(), State::Initial);
    EXPECT_FALSE(c.pause());
    EXPECT_FALSE(c.resume());

    const Samples dropped = constant(160, 9);
    feedBoth(c, 8000, dropped, 8000, dropped); // before the start
    ASSERT_TRUE(c.start());
    EXPECT_FALSE(c.start());
    EXPECT_FALSE(c.resume());
    EXPECT_EQ(c.state(), State::Recording);
    feedBoth(c, 8000, constant(160, 1), 8000, constant(160, 1));
    ASSERT_TRUE(c.pause());
    EXPECT_EQ(c.state(), State::Paused);
    EXPECT_FALSE(c.pause());
    feedBoth(c, 8000, dropped, 8000, dropped); // paused
    ASSERT_TRUE(c.resume());
    feedBoth(c, 8000, constant(160, 2), 8000, constant(160, 2));
    c.stop();
    EXPECT_EQ(c.state(), State::StoppedSuccess);
    EXPECT_FALSE(c.hasOutput());
    feedBoth(c, 8000, dropped, 8000, dropped); // after the stop
    c.stop();                                  // a second stop changes nothing
    EXPECT_EQ(c.state(), State::StoppedSuccess);
    EXPECT_FALSE(c.start());

    // The paused time is absent from the file, not silence.
    ASSERT_EQ(captured.size(), 320u);
    EXPECT_EQ(captured[0], 2);
    EXPECT_EQ(captured[159], 2);
    EXPECT_EQ(captured[160], 4);
    EXPECT_EQ(captured[319], 4);
    EXPECT_DOUBLE_EQ(c.durationSeconds(), 320.0 / 8000.0);
    EXPECT_EQ(Controller::stateName(static_cast<State>(9)), std::string("!!INVALID!!"));
}

TEST(RecorderController, AStopBeforeTheStartKeepsTheOutputAndForcesEveryLaterPull) {
    Samples captured;
    Controller c(Mixer::Mode::Mix, std::make_unique<CaptureOutput>(8000, captured));
    c.stop();
    EXPECT_EQ(c.state(), State::Initial);
    EXPECT_TRUE(c.hasOutput());
    ASSERT_TRUE(c.start());
    // One direction only, less than a block: with every pull forced it still comes out whole.
    const Samples few = constant(50, 11);
    c.monitorFirst(8000, few.data(), 50);
    c.stop();
    EXPECT_EQ(c.state(), State::StoppedSuccess);
    ASSERT_EQ(captured.size(), 160u);
    EXPECT_EQ(captured[49], 11);
    EXPECT_EQ(captured[50], 0);
}

TEST(RecorderController, EachDirectionIsConvertedToTheOutputRate) {
    Samples captured;
    Controller c(Mixer::Mode::Interleave, std::make_unique<CaptureOutput>(16000, captured));
    ASSERT_TRUE(c.start());
    // One second in each direction: captured at 8 kHz, rendered at 48 kHz; the captured side then
    // changes to 16 kHz for another second while the rendered side keeps its rate.
    feedBoth(c, 8000, sine(8000, 400, 8000, 0.3), 48000, sine(48000, 1000, 48000, 0.2));
    for (std::size_t at = 0; at < 16000; at += 320) {
        const Samples first = sine(320, 400, 16000, 0.3, at);
        const Samples second = sine(960, 1000, 48000, 0.2, 48000 + at * 3);
        c.monitorFirst(16000, first.data(), 320);
        c.monitorSecond(48000, second.data(), 960);
    }
    // Blocks no converter can take are dropped (rate 0, negative, and a prime factor above 7).
    const Samples odd = constant(160, 32000);
    for (const std::int32_t rate : {0, -8000, 11})
        c.monitorFirst(rate, odd.data(), 160);
    c.stop();
    // Two seconds per channel at 16 kHz, give or take the converters' latency.
    ASSERT_EQ(captured.size() % 2, 0u);
    EXPECT_NEAR(static_cast<double>(captured.size()) / 2, 32000, 160);
    EXPECT_NEAR(c.durationSeconds(), 2.0, 0.01);
    // The dropped blocks never reached the file: no peak above the sines'.
    std::int16_t peakFirst = 0;
    std::int16_t peakSecond = 0;
    for (std::size_t i = 0; i + 1 < captured.size(); i += 2) {
        peakFirst = std::max<std::int16_t>(peakFirst, static_cast<std::int16_t>(std::abs(captured[i])));
        peakSecond = std::max<std::int16_t>(peakSecond, static_cast<std::int16_t>(std::abs(captured[i + 1])));
    }
    EXPECT_NEAR(peakFirst, 0.3 * 32767, 500);
    EXPECT_NEAR(peakSecond, 0.2 * 32767, 500);
}

// ---- factory

TEST(RecorderFactory, TheFormatTextChoosesTheOutputExactly) {
    struct Case {
        const char* text;
        std::int32_t rate; // 48000 Opus, 16000 PCM16, 8000 u-law
    } cases[] = {{"opus", 48000}, {"pcm16", 16000}, {"ulaw", 8000}, {"PCM16", 8000},
                 {"wav", 8000},   {"Opus", 8000},   {"pcm16 ", 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes file;
        const auto output = createOutput(0, std::make_unique<MemorySink>(file, true), krel::string_ref(c.text), {});
        EXPECT_EQ(output->format().sampleRate, c.rate);
        EXPECT_EQ(output->format().bitsPerSample, 16);
    }
    // An empty text takes the preference; a mode other than 0 records two channels.
    RecordingSettings settings;
    settings.format = krel::string("pcm16");
    Bytes file;
    auto controller = createController(5, std::make_unique<MemorySink>(file, true), {}, settings);
    EXPECT_EQ(controller->outputSampleRate(), 16000);
    EXPECT_TRUE(controller->multichannel());
    ASSERT_GE(file.size(), 58u);
    EXPECT_EQ(le16(file, 22), 2u);
}

TEST(RecorderFactory, BitrateTextIsASignedDecimalOrZero) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"65536", 65536}, {"-5", -5}, {"0", 0}, {"", 0}, {"abc", 0}, {"12x", 0}, {" 12", 0}, {"99999999999", 0}};
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseBitrate(krel::string_ref(text)), value);
    }
}

// ---- WAV outputs

struct WavCase {
    const char* format;
    std::int32_t channels;
    std::uint32_t formatTag;
    std::uint32_t rate;
    std::uint32_t blockAlign;
    std::uint32_t bits;
    const char* soxEncoding;
};

const WavCase wavCases[] = {
    {"pcm16", 1, 1, 16000, 2, 16, "Signed Integer PCM"},
    {"pcm16", 2, 1, 16000, 4, 16, "Signed Integer PCM"},
    {"ulaw", 1, 7, 8000, 1, 8, "u-law"},
    {"ulaw", 2, 7, 8000, 2, 8, "u-law"},
};

TEST(RecorderWavOutputs, HeadersAreCompletedOnFinishAndSoxReadsTheFiles) {
    storage_test::TempFolder folder;
    for (const WavCase& w : wavCases) {
        SCOPED_TRACE(std::string(w.format) + " x" + std::to_string(w.channels));
        const std::string path = folder / (std::string(w.format) + std::to_string(w.channels) + ".wav");
        auto c = createController(w.channels - 1, fileWriter(path), krel::string_ref(w.format), {});
        ASSERT_TRUE(c->start());
        // One second at the output's rate per channel.
        feedBoth(*c, 8000, sine(8000, 400, 8000, 0.25), 8000, sine(8000, 400, 8000, 0.25));
        c->stop();
        const Bytes file = readFile(path);
        ASSERT_GE(file.size(), 58u);
        const std::uint32_t data = static_cast<std::uint32_t>(file.size() - 58);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "RIFF");
        EXPECT_EQ(le32(file, 4), data + 50);
        EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le32(file, 16), 18u);
        EXPECT_EQ(le16(file, 20), w.formatTag);
        EXPECT_EQ(le16(file, 22), static_cast<std::uint32_t>(w.channels));
        EXPECT_EQ(le32(file, 24), w.rate);
        EXPECT_EQ(le32(file, 28), w.rate * w.blockAlign);
        EXPECT_EQ(le16(file, 32), w.blockAlign);
        EXPECT_EQ(le16(file, 34), w.bits);
        EXPECT_EQ(le16(file, 36), 0u);
        EXPECT_EQ(std::string(file.begin() + 38, file.begin() + 42), "fact");
        EXPECT_EQ(le32(file, 46), data / w.blockAlign);
        EXPECT_EQ(std::string(file.begin() + 50, file.begin() + 54), "data");
        EXPECT_EQ(le32(file, 54), data);
        EXPECT_NEAR(static_cast<double>(data / w.blockAlign), w.rate, 160);

        EXPECT_EQ(soxi("-r", path), std::to_string(w.rate));
        EXPECT_EQ(soxi("-c", path), std::to_string(w.channels));
        EXPECT_EQ(soxi("-e", path), w.soxEncoding);
        EXPECT_EQ(soxi("-s", path), std::to_string(data / w.blockAlign));
    }
}

TEST(RecorderWavOutputs, AWriterThatCannotSeekKeepsThePlaceholders) {
    for (const WavCase& w : wavCases) {
        SCOPED_TRACE(std::string(w.format) + " x" + std::to_string(w.channels));
        Bytes file;
        auto c = createController(w.channels - 1, std::make_unique<MemorySink>(file, false),
                                  krel::string_ref(w.format), {});
        ASSERT_TRUE(c->start());
        feedBoth(*c, 8000, constant(800, 100), 8000, constant(800, 100));
        c->stop();
        ASSERT_GT(file.size(), 58u);
        EXPECT_EQ(le32(file, 4), 0x10000032u);
        EXPECT_EQ(le32(file, 46), 0x10000000u / w.blockAlign);
        EXPECT_EQ(le32(file, 54), 0x10000000u);
    }
}

// The captured side is a 400 Hz sine at a quarter of full scale, the rendered side 1000 Hz at a tenth:
// mixed, both add up in the one channel; interleaved, sox finds each on its own channel.
TEST(RecorderWavOutputs, MixAndInterleaveMeasuredBySox) {
    storage_test::TempFolder folder;
    for (const char* format : {"pcm16", "ulaw"}) {
        SCOPED_TRACE(format);
        const Samples first = sine(16000, 400, 8000, 0.25);
        const Samples second = sine(16000, 1000, 8000, 0.1);

        const std::string mixed = folder / (std::string(format) + "-mix.wav");
        auto mix = createController(0, fileWriter(mixed), krel::string_ref(format), {});
        ASSERT_TRUE(mix->start());
        feedBoth(*mix, 8000, first, 8000, second);
        mix->stop();
        const auto m = soxStat(mixed);
        EXPECT_NEAR(m.at("Length (seconds)"), 2.0, 0.05);
        // Two sines of unrelated frequencies meet near the sum of their peaks; their powers add.
        EXPECT_NEAR(m.at("Maximum amplitude"), 0.35, 0.03);
        EXPECT_NEAR(m.at("RMS amplitude"), std::sqrt((0.25 * 0.25 + 0.1 * 0.1) / 2), 0.01);

        const std::string apart = folder / (std::string(format) + "-apart.wav");
        auto two = createController(1, fileWriter(apart), krel::string_ref(format), {});
        ASSERT_TRUE(two->start());
        feedBoth(*two, 8000, first, 8000, second);
        two->stop();
        const auto left = soxStat(apart, "remix 1");
        const auto right = soxStat(apart, "remix 2");
        EXPECT_NEAR(left.at("Length (seconds)"), 2.0, 0.05);
        EXPECT_NEAR(left.at("Maximum amplitude"), 0.25, 0.01);
        EXPECT_NEAR(left.at("RMS amplitude"), 0.25 / std::sqrt(2.0), 0.005);
        EXPECT_NEAR(left.at("Rough frequency"), 400, 20);
        EXPECT_NEAR(right.at("Maximum amplitude"), 0.1, 0.01);
        EXPECT_NEAR(right.at("RMS amplitude"), 0.1 / std::sqrt(2.0), 0.005);
        EXPECT_NEAR(right.at("Rough frequency"), 1000, 50);
    }
}

// ---- Opus output

std::vector<Rurezizer::OggPage> readPages(const Bytes& file) {
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> source(
        krel::array_const_ref<unsigned char>(file.data(), static_cast<std::int32_t>(file.size())));
    std::vector<Rurezizer::OggPage> pages;
    Rurezizer::OggPage page;
    while (page.read(source))
        pages.push_back(page);
    return pages;
}

void expectToolsAccept(const std::string& path, std::int32_t channels) {
    const std::string q = krel_test::shell_quote(path);
    const auto ogginfo = krel_test::run_command("ogginfo " + q + " 2>&1");
    EXPECT_EQ(ogginfo.status, 0) << ogginfo.output;
    EXPECT_EQ(ogginfo.output.find("WARNING"), std::string::npos) << ogginfo.output;
    EXPECT_EQ(ogginfo.output.find("ERROR"), std::string::npos) << ogginfo.output;
    const auto opusinfo = krel_test::run_command("opusinfo " + q + " 2>&1");
    EXPECT_EQ(opusinfo.status, 0) << opusinfo.output;
    EXPECT_EQ(opusinfo.output.find("WARNING"), std::string::npos) << opusinfo.output;
    EXPECT_EQ(opusinfo.output.find("ERROR"), std::string::npos) << opusinfo.output;
    EXPECT_NE(opusinfo.output.find("Channels: " + std::to_string(channels)), std::string::npos) << opusinfo.output;
}

TEST(RecorderOpusOutput, RecordingsPassOgginfoAndOpusinfoAndDecodeToTheirChannels) {
    storage_test::TempFolder folder;
    for (const std::int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        const std::int32_t channels = mode + 1;
        const std::string path = folder / ("call" + std::to_string(mode) + ".ogg");
        auto c = createController(mode, fileWriter(path), krel::string_ref("opus"), {});
        ASSERT_TRUE(c->start());
        // Three seconds: the captured side at 16 kHz, the rendered one at 48 kHz.
        feedBoth(*c, 16000, sine(48000, 400, 16000, 0.25), 48000, sine(144000, 1000, 48000, 0.1));
        c->stop();
        expectToolsAccept(path, channels);

        const std::string decoded = folder / ("call" + std::to_string(mode) + ".wav");
        const auto dec = krel_test::run_command("opusdec --quiet " + krel_test::shell_quote(path) + " " +
                                                krel_test::shell_quote(decoded) + " 2>&1");
        ASSERT_EQ(dec.status, 0) << dec.output;
        EXPECT_EQ(soxi("-c", decoded), std::to_string(channels));
        // Whole 20 ms frames only, less the encoder's delay: 149 or 150 frames of the three seconds.
        const double length = soxStat(decoded, mode == 1 ? "remix 1" : "").at("Length (seconds)");
        EXPECT_NEAR(length, 2.98, 0.02);
        if (mode == 1) {
            const auto left = soxStat(decoded, "remix 1");
            const auto right = soxStat(decoded, "remix 2");
            EXPECT_NEAR(left.at("RMS amplitude"), 0.25 / std::sqrt(2.0), 0.02);
            EXPECT_NEAR(left.at("Rough frequency"), 400, 30);
            EXPECT_NEAR(right.at("RMS amplitude"), 0.1 / std::sqrt(2.0), 0.02);
            EXPECT_NEAR(right.at("Rough frequency"), 1000, 60);
        } else {
            EXPECT_NEAR(soxStat(decoded).at("RMS amplitude"), std::sqrt((0.25 * 0.25 + 0.1 * 0.1) / 2), 0.02);
        }
    }
}

TEST(RecorderOpusOutput, AStopBefore20msGivesHeadTagsAndAnEmptyEndPage) {
    Bytes file;
    auto c = createController(0, std::make_unique<MemorySink>(file, false), krel::string_ref("opus"), {});
    ASSERT_TRUE(c->start());
    feedBoth(*c, 48000, constant(480, 100), 48000, constant(480, 100));
    c->stop();
    const auto pages = readPages(file);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_TRUE(Rurezizer::parseOpusHead(pages[0].packets().at(0)));
    EXPECT_EQ(pages[2].headerType(), Rurezizer::OggPage::endOfStream);
    EXPECT_TRUE(pages[2].packets().empty());
}

// A frame that fails to encode is lost, but its 20 ms still count: the packets after it keep their
// place in time, so the end granule matches a recording without the failure.
TEST(RecorderOpusOutput, AnEncodingErrorKeepsLaterPacketsInPlace) {
    auto record = [](bool failFirst, Bytes& file) {
        auto output = std::make_unique<OpusOutput>(1, 32000, std::make_unique<MemorySink>(file, false));
        if (failFirst)
            OpusOutputTestAccess::failEncodings(*output, 1);
        Controller c(Mixer::Mode::Mix, std::move(output));
        ASSERT_TRUE(c.start());
        feedBoth(c, 48000, sine(96000, 400, 48000, 0.2), 48000, constant(96000, 0));
        c.stop();
    };
    Bytes clean;
    Bytes lossy;
    record(false, clean);
    record(true, lossy);
    const auto a = readPages(clean);
    const auto b = readPages(lossy);
    ASSERT_GE(a.size(), 4u);
    ASSERT_EQ(a.size(), b.size());
    std::size_t packetsA = 0;
    std::size_t packetsB = 0;
    for (std::size_t i = 2; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a[i].granulePosition(), b[i].granulePosition());
        packetsA += a[i].packets().size();
        packetsB += b[i].packets().size();
    }
    EXPECT_EQ(packetsA, 100u); // two seconds of 20 ms frames
    EXPECT_EQ(packetsB, packetsA - 1);
    EXPECT_EQ(a.back().granulePosition(), 96000u);
}

// ---- failures

// The recorder in a child whose files may not grow past 20000 bytes: the failed write ends the
// recording as StoppedFailure while audio still arrives, never leaving it "Recording"; the WAV file
// keeps a header that describes what did reach it.
TEST(RecorderFailure, AFullDiskEndsTheRecordingAsStoppedFailure) {
    storage_test::TempFolder folder;
    for (const char* format : {"pcm16", "ulaw", "opus"}) {
        SCOPED_TRACE(format);
        const bool opus = std::string(format) == "opus";
        const std::string path = folder / (std::string(format) + (opus ? ".ogg" : ".wav"));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{20000, 20000};
            setrlimit(RLIMIT_FSIZE, &limit);
            auto c = createController(1, fileWriter(path), krel::string_ref(format), {});
            if (!c->start())
                _exit(3);
            // Up to a minute of audio, fed in real time's order; the failure shows within a pass or
            // two of the recording thread.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            const Samples block = sine(1600, 400, 16000, 0.3);
            for (int i = 0; i < 600 && c->state() == State::Recording; ++i) {
                c->monitorFirst(16000, block.data(), 1600);
                c->monitorSecond(16000, block.data(), 1600);
                if (i % 10 == 9)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            while (c->state() == State::Recording && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const bool failedWhileRecording = c->state() == State::StoppedFailure;
            c->stop();
            _exit(failedWhileRecording && c->state() == State::StoppedFailure ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const Bytes file = readFile(path);
        EXPECT_LE(file.size(), 20000u);
        if (!opus) {
            // The header was rewritten: it no longer claims the placeholder size, and sox opens the file.
            ASSERT_GE(file.size(), 58u);
            EXPECT_GT(le32(file, 54), 0u);
            EXPECT_LE(le32(file, 54), file.size() - 58);
            EXPECT_EQ(soxi("-c", path), "2");
        } else {
            EXPECT_GE(readPages(file).size(), 2u);
        }
    }
}

TEST(RecorderFailure, AWriterThatFailsAtOnceNeverStartsRecording) {
    class Refusing final : public krel::serializer {
    public:
        krel::seekable* as_seekable() override { return nullptr; }
        std::int32_t write(krel::array_const_ref<unsigned char>) override { return 0; }
        krel::optional<std::int64_t> remaining_size() override { return std::int64_t(0); }
    };
    for (const char* format : {"pcm16", "ulaw", "opus"}) {
        SCOPED_TRACE(format);
        auto c = createController(0, std::make_unique<Refusing>(), krel::string_ref(format), {});
        EXPECT_FALSE(c->start());
        EXPECT_EQ(c->state(), State::StoppedFailure);
        c->stop();
        EXPECT_FALSE(c->hasOutput());
    }
}

} // namespace
