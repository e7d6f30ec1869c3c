// The decoding and sample stages: the u-law and IMA4 rules at their edges, each sample stage's
// arithmetic, counts and failures passed through a table of chains, and whole chains over sox-made
// files against sox's own output (reverse) or measured (speed, rate).
#include "shared/Audio/AudioFileSources.h"
#include "shared/Audio/DecodingStages.h"
#include "shared/Audio/SampleStages.h"

#include "audio_chain_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using namespace audio_test;
using Player::DurationResult;

// Bytes in memory as a byte stage, counting the reads that reach it.
class MemoryBytes final : public Player::DataFilter {
public:
    explicit MemoryBytes(Bytes bytes) : _bytes(std::move(bytes)) {}
    std::int32_t read(unsigned char* buffer, std::int32_t count) override {
        ++reads;
        const std::int32_t n = std::max(0, std::min<std::int32_t>(count, static_cast<std::int32_t>(_bytes.size()) - _position));
        std::copy_n(_bytes.begin() + _position, n, buffer);
        _position += n;
        return n;
    }
    std::int32_t seek(std::int32_t p) override {
        _position = std::clamp<std::int32_t>(p, 0, static_cast<std::int32_t>(_bytes.size()));
        return _position;
    }
    std::int32_t position() override { return _position; }
    std::int32_t length() override { return static_cast<std::int32_t>(_bytes.size()); }
    int reads = 0;

private:
    Bytes _bytes;
    std::int32_t _position = 0;
};

TEST(ULawToLinear, CodesExpandByTheScaledG711Rule) {
    struct {
        std::uint8_t code;
        std::int16_t sample;
    } cases[] = {{0x00, -32256}, {0x7F, 0}, {0x80, 32256}, {0xFF, 0}, {0x0F, -16833}, {0xF0, 120}};
    Bytes codes;
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        EXPECT_EQ(Player::ULawToLinear::expand(c.code), c.sample);
        codes.push_back(c.code);
    }
    // In place, in the caller's buffer, from codes read into its upper half.
    MemoryBytes inner(codes);
    Player::ULawToLinear ulaw(&inner);
    Samples out(std::size(cases));
    ASSERT_EQ(ulaw.read(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::int32_t>(out.size() * 2)),
              static_cast<std::int32_t>(out.size() * 2));
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], cases[i].sample);
    EXPECT_EQ(ulaw.position(), 12);
    EXPECT_EQ(ulaw.seek(7), 6);
    EXPECT_EQ(inner.position(), 3);
}

TEST(IMA4ToLinear, HeaderGivesPredictorAndStepIndex) {
    struct {
        unsigned char hi, lo;
        std::int16_t first; // the first sample of code 0: predictor + step / 8
        std::int16_t second;
    } cases[] = {
        {0x00, 0x7F, 4095, 7819},  // predictor 0, index 127 limited to 88 (step 32767), then 87
        {0xFF, 0x80, -128, -128},  // predictor -128, index 0 (step 7: 7 >> 3 = 0)
        {0x7F, 0xD8, 32767, 32767}, // predictor 32640, index 88: clamped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.hi) << " " << int(c.lo));
        unsigned char packet[34] = {c.hi, c.lo};
        std::int16_t samples[64];
        Player::IMA4ToLinear::decodePacket(packet, samples);
        EXPECT_EQ(samples[0], c.first);
        EXPECT_EQ(samples[1], c.second);
    }
    // Code 0xF (sign set, all magnitude bits) from index 0 walks down and the index climbs by 8 each time.
    unsigned char down[34] = {0x00, 0x00};
    std::memset(down + 2, 0xFF, 32);
    std::int16_t samples[64];
    Player::IMA4ToLinear::decodePacket(down, samples);
    EXPECT_EQ(samples[0], -(7 >> 3) - 7 - (7 >> 1) - (7 >> 2)); // -11
    EXPECT_EQ(samples[63], -32768);

    // The stage stops at the first incomplete packet and seeks to packet boundaries.
    Bytes stream(34 * 2 + 20, 0);
    MemoryBytes inner(stream);
    Player::IMA4ToLinear ima(&inner);
    EXPECT_EQ(drain(ima, 50).size(), 256u);
    EXPECT_EQ(ima.seek(200), 128 * 34 / 34);
    EXPECT_EQ(inner.position(), 34);
    EXPECT_EQ(drain(ima, 1000).size(), 128u);
}

// Every sample stage over one inner stage, built by a maker.
struct StageCase {
    const char* name;
    std::function<std::unique_ptr<Player::SampleFilter>(Player::SampleFilter*)> make;
};

const StageCase stageCases[] = {
    {"Stereo2Mono", [](Player::SampleFilter* in) { return std::make_unique<Player::Stereo2Mono>(in); }},
    {"Speed x1", [](Player::SampleFilter* in) { return std::make_unique<Player::Speed>(in); }},
    {"Speed x3",
     [](Player::SampleFilter* in) {
         auto s = std::make_unique<Player::Speed>(in);
         s->setFactor(3);
         return s;
     }},
    {"Reverse", [](Player::SampleFilter* in) { return std::make_unique<Player::Reverse>(in); }},
    {"Reverse reversed",
     [](Player::SampleFilter* in) {
         auto s = std::make_unique<Player::Reverse>(in);
         s->setReversed(true);
         return s;
     }},
    {"SampleRateConverter 3/1",
     [](Player::SampleFilter* in) {
         return std::make_unique<Player::SampleRateConverter>(in, Player::SampleRateConverter::packRatio(48000, 16000));
     }},
    {"SampleRateConverter 147/160",
     [](Player::SampleFilter* in) {
         return std::make_unique<Player::SampleRateConverter>(in, Player::SampleRateConverter::packRatio(44100, 48000));
     }},
};

TEST(SampleStages, ZeroCountsReadNothingAndFailuresPassThrough) {
    for (const auto& c : stageCases) {
        SCOPED_TRACE(c.name);
        MemorySamples inner(Samples(100, 5));
        auto stage = c.make(&inner);
        std::int16_t buffer[8];
        EXPECT_EQ(stage->read(buffer, 0), 0);
        EXPECT_EQ(stage->read(buffer, -3), 0);
        EXPECT_EQ(inner.reads, 0);
        EXPECT_EQ(stage->duration(), 1234);
        inner.failWith = -1;
        EXPECT_EQ(stage->read(buffer, 8), -1);
    }
    // The adapter halves byte counts and passes a failure on as it is.
    Bytes pcm(11, 1);
    MemoryBytes bytes(pcm);
    Player::SampleFilterAdapter adapter(&bytes);
    std::int16_t buffer[8];
    EXPECT_EQ(adapter.read(buffer, 0), 0);
    EXPECT_EQ(bytes.reads, 0);
    EXPECT_EQ(adapter.read(buffer, 8), 5);
    EXPECT_EQ(adapter.length(), 5);
    EXPECT_EQ(adapter.seek(3), 3);
    EXPECT_EQ(bytes.position(), 6);
    EXPECT_EQ(adapter.duration(), 0); // the base's "not provided"
}

TEST(SampleStages, StereoPairsSumAndSpeedAveragesGroups) {
    {
        MemorySamples inner({20000, 20000, -20000, 5000, -30000, -30000, 7, 1});
        Player::Stereo2Mono mono(&inner);
        EXPECT_EQ(drain(mono, 3), (Samples{32767, -15000, -32768, 8}));
        EXPECT_EQ(mono.length(), 4);
        EXPECT_EQ(mono.seek(3), 3);
        EXPECT_EQ(inner.position(), 6);
    }
    struct {
        std::int32_t factor;
        Samples in, out;
    } cases[] = {
        {2, {30000, 30000, -4, 2}, {30000, -1}},
        {0, {1, 2, 3}, {}},
        {1, {1, -2, 3}, {1, -2, 3}},
        // The last group may be shorter; sums are 32-bit and truncate toward zero.
        {3, {32767, 32767, 32767, -5, -4}, {32767, -4}},
        {40, Samples(64, 9), {9, 9}}, // limited to 32
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        MemorySamples inner(c.in);
        Player::Speed speed(&inner);
        speed.setFactor(c.factor);
        EXPECT_EQ(drain(speed, 100), c.out);
        EXPECT_EQ(speed.length(), static_cast<std::int32_t>(c.in.size()));
    }
}

TEST(SampleStages, ReverseStepsBackThroughTheInnerSeekRules) {
    Samples ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(static_cast<std::int16_t>(i));
    MemorySamples looping(ten, true);
    Player::Reverse reverse(&looping);
    reverse.setReversed(true);
    std::int16_t out[4];
    ASSERT_EQ(reverse.read(out, 4), 4);
    EXPECT_EQ(Samples(out, out + 4), (Samples{9, 8, 7, 6}));
    EXPECT_EQ(reverse.position(), 6);
    ASSERT_EQ(reverse.read(out, 4), 4);
    EXPECT_EQ(Samples(out, out + 4), (Samples{5, 4, 3, 2}));
    // From 2, four back wraps to the end of the looping source.
    ASSERT_EQ(reverse.read(out, 4), 4);
    EXPECT_EQ(Samples(out, out + 4), (Samples{1, 0, 9, 8}));
    EXPECT_EQ(reverse.position(), 8);

    // A source that does not loop stays at its start.
    MemorySamples once(ten, false);
    once.seek(2);
    Player::Reverse back(&once);
    back.setReversed(true);
    ASSERT_EQ(back.read(out, 4), 4);
    EXPECT_EQ(Samples(out, out + 4), (Samples{3, 2, 1, 0}));
    EXPECT_EQ(back.position(), 0);
}

// A chain as the file tone generator stacks it, over sox's samples.
struct Chain {
    explicit Chain(const Bytes& file, bool loop) : source(streamOf(file), static_cast<std::int64_t>(file.size()), loop) {}
    Player::WAVFileSource source;
    Player::SampleFilterAdapter adapter{&source};
};

TEST(SampleStages, ChainsOverSoxFilesMatchSoxAndKeepTheirPitch) {
    Fixtures f;
    ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 16000 -c 1 -b 16 " + f.q("tone.wav") + " synth 1 sine 440 gain -3"));
    ASSERT_NO_FATAL_FAILURE(f.run("sox " + f.q("tone.wav") + " -t raw " + f.q("reversed.raw") + " reverse"));
    ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 16000 -c 2 -b 16 " + f.q("stereo.wav") + " synth 1 sine 440 sine 440 gain -9"));
    const Bytes tone = f.bytes("tone.wav");

    // Reversed from the start of a looping file, 160 samples at a time: sox's "reverse" exactly.
    {
        Chain chain(tone, true);
        Player::Speed speed(&chain.adapter);
        Player::Reverse reverse(&speed);
        reverse.setReversed(true);
        const Samples expect = f.samples("reversed.raw");
        ASSERT_EQ(expect.size(), 16000u);
        Samples got = drain(reverse, 160, expect.size());
        EXPECT_EQ(got, expect);
        EXPECT_EQ(reverse.position(), 0);
    }
    // Twice as fast: half the samples, twice the pitch.
    {
        Chain chain(tone, false);
        Player::Speed speed(&chain.adapter);
        speed.setFactor(2);
        const Samples got = drain(speed, 333);
        EXPECT_EQ(got.size(), 8000u);
        EXPECT_NEAR(frequencyOf(got, 16000), 880, 2);
    }
    // Stereo to mono, then 16 kHz to 48 kHz and to 44.1 kHz: the pitch and the level stay.
    const Bytes stereo = f.bytes("stereo.wav");
    for (std::int32_t rate : {48000, 44100, 8000}) {
        SCOPED_TRACE(rate);
        Chain chain(stereo, false);
        Player::Stereo2Mono mono(&chain.adapter);
        const Samples plain = [&] {
            Chain again(stereo, false);
            Player::Stereo2Mono m(&again.adapter);
            return drain(m, 1000);
        }();
        Player::SampleRateConverter converter(&mono, Player::SampleRateConverter::packRatio(rate, 16000));
        EXPECT_EQ(converter.length(), converter.ratio().output * 16000 / converter.ratio().input);
        const Samples got = drain(converter, 441);
        EXPECT_NEAR(static_cast<double>(got.size()), rate, rate / 100.0);
        // Measured away from the filter's ramps at both ends.
        const Samples middle(got.begin() + rate / 10, got.end() - rate / 10);
        EXPECT_NEAR(frequencyOf(middle, rate), 440, 0.5);
        EXPECT_NEAR(rmsOf(got, 500), rmsOf(plain, 500), rmsOf(plain) * 0.02);
        EXPECT_EQ(converter.position(), converter.length());
        // A seek lands where the converter maps the inner position back to output samples.
        const std::int32_t landed = converter.seek(rate / 2);
        EXPECT_NEAR(landed, rate / 2, 2);
        EXPECT_NEAR(mono.position(), 8000, 2);
    }
}

TEST(SampleRateConverter, RatiosPackAsOutputOverInput) {
    EXPECT_EQ(Player::SampleRateConverter::packRatio(48000, 44100), (std::uint64_t(160) << 32) | 147);
    EXPECT_EQ(Player::SampleRateConverter::packRatio(8000, 48000), (std::uint64_t(1) << 32) | 6);
    MemorySamples inner(Samples(10, 0));
    // 11025 to 11000 needs a prime factor (11) that no cascade of small stages reaches.
    EXPECT_ANY_THROW(Player::SampleRateConverter(&inner, Player::SampleRateConverter::packRatio(11000, 11025)));
}

} // namespace
