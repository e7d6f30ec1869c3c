// The noise suppressors around the audio-processing library: the core's refusals, the streaming
// suppressor's framing and alignment at native and converted rates, the incoming processors' frame
// sizes, sink records and conversion mismatches, and how much stationary noise (made by sox) each
// policy level takes out.

#include "shared/VQE/WebRtcNoiseSuppressors.h"
#include "shared/VQE/WebRtcNsCore.h"

#include "audio_chain_test_support.h"
#include "log_test_support.h"
#include "preference_keys_test_support.h"

#include "krel_exception.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using log_test::str;
using Rurezizer::VQE::NoiseSuppressorDiagnosticFrame;
using Rurezizer::VQE::NoiseSuppressorDiagnosticSink;
using Rurezizer::VQE::WebRtcIncomingNoiseSuppressor;
using Rurezizer::VQE::WebRtcNsCore;
using Rurezizer::VQE::WebRtcResamplingIncomingNoiseSuppressor;
using Rurezizer::VQE::WebRtcStreamingNoiseSuppressor;
using Samples = std::vector<std::int16_t>;

std::string exceptionText(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

Samples randomSamples(std::size_t n, int amplitude, unsigned seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    Samples s(n);
    for (auto& v : s)
        v = static_cast<std::int16_t>(d(g));
    return s;
}

struct RecordingSink final : NoiseSuppressorDiagnosticSink {
    struct Seen {
        std::int32_t direction, rate;
        Samples input, output;
    };
    std::vector<Seen> seen;
    void frameProcessed(const NoiseSuppressorDiagnosticFrame& f) override {
        seen.push_back({f.direction, f.sampleRate, Samples(f.input, f.input + f.inputCount),
                        Samples(f.output, f.output + f.outputCount)});
    }
};

double rms(const Samples& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(to - from, 1)));
}

} // namespace

// The core only takes what the library's suppressor works at; the refusals name the fault.
TEST(WebRtcNsCoreTest, RefusesRatesAndPoliciesItCannotRun) {
    const struct {
        std::int32_t rate, policy;
        const char* error; // null: built
        std::int32_t frame;
    } cases[] = {
        {8000, 0, nullptr, 80},
        {16000, 3, nullptr, 160},
        {32000, 1, "Unsupported WebRTC NS sample rate", 0},
        {48000, 1, "Unsupported WebRTC NS sample rate", 0},
        {0, 1, "Unsupported WebRTC NS sample rate", 0},
        {16000, 4, "Unsupported WebRTC NS policy level", 0},
        {16000, -1, "Unsupported WebRTC NS policy level", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.policy));
        if (c.error == nullptr) {
            WebRtcNsCore core(c.rate, c.policy);
            EXPECT_EQ(core.frameSamples(), c.frame);
            EXPECT_NO_THROW(core.reset());
            continue;
        }
        try {
            WebRtcNsCore core(c.rate, c.policy);
            ADD_FAILURE() << "built";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(exceptionText(e), c.error);
        }
    }
}

// The rate the core runs at for each input rate, whether it converts, and the one Info line when
// the suppression band-limits the input; rates of 0 or below are refused.
TEST(WebRtcStreamingNoiseSuppressorTest, ChoosesTheSuppressionRateAndSaysWhenItBandLimits) {
    const struct {
        std::int32_t rate, nsRate;
        bool logged;
    } cases[] = {
        {8000, 8000, false}, {16000, 16000, false}, {6000, 8000, false}, {11025, 16000, false},
        {32000, 16000, true}, {44100, 16000, true}, {48000, 16000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        prefs_test::KeptEntries log;
        WebRtcStreamingNoiseSuppressor ns(c.rate, 1);
        EXPECT_EQ(ns.nsRate(), c.nsRate);
        EXPECT_EQ(ns.resampling(), c.rate != c.nsRate);
        const auto lines = log.withMessage("WebRtcStreamingNoiseSuppressor: input band-limited for NS");
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "Input rate"), std::to_string(c.rate));
            EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "NS rate"), "16000");
        }
    }
    for (const std::int32_t bad : {0, -16000})
        EXPECT_THROW(WebRtcStreamingNoiseSuppressor(bad, 1), krel::runtime_exception) << bad;
}

// At a native rate nothing comes out until a whole frame is in, then exactly the frame, with the
// input it was made from; an empty block hands out nothing and tells the sink nothing.
TEST(WebRtcStreamingNoiseSuppressorTest, HandsOutWholeFramesWithTheirInput) {
    WebRtcStreamingNoiseSuppressor ns(16000, 2);
    RecordingSink sink;
    ns.setDiagnosticSink(&sink);
    const Samples input = randomSamples(160, 3000, 1);
    auto out = ns.process({input.data(), 100});
    EXPECT_TRUE(out.processed.empty());
    EXPECT_TRUE(out.unprocessed.empty());
    out = ns.process({input.data() + 100, 60});
    ASSERT_EQ(out.processed.size(), 160u);
    ASSERT_EQ(out.unprocessed.size(), 160u);
    EXPECT_EQ(Samples(out.unprocessed.begin(), out.unprocessed.end()), input);
    ASSERT_EQ(sink.seen.size(), 1u);
    EXPECT_EQ(sink.seen[0].direction, NoiseSuppressorDiagnosticFrame::outgoing);
    EXPECT_EQ(sink.seen[0].rate, 16000);
    EXPECT_EQ(sink.seen[0].input, input);
    EXPECT_EQ(sink.seen[0].output, Samples(out.processed.begin(), out.processed.end()));

    out = ns.process({});
    EXPECT_TRUE(out.processed.empty());
    EXPECT_EQ(sink.seen.size(), 1u);

    // A reset forgets the partial frame: 100 before it and 60 after are not a frame.
    ns.process({input.data(), 100});
    ns.reset();
    EXPECT_TRUE(ns.process({input.data(), 60}).processed.empty());
    EXPECT_EQ(ns.process({input.data(), 100}).processed.size(), 160u);
}

// Over a long run of odd block sizes at every rate, the unprocessed output is exactly the input
// stream from its start (so the two outputs stay aligned), the two outputs are always the same
// length, and what is held back stays within a frame plus the converters' delay.
TEST(WebRtcStreamingNoiseSuppressorTest, StaysAlignedAndBoundedOverOddBlocks) {
    for (const std::int32_t rate : {8000, 16000, 11025, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        WebRtcStreamingNoiseSuppressor ns(rate, 1);
        const Samples input = randomSamples(static_cast<std::size_t>(rate), 2000, 7);
        const std::size_t sizes[] = {1, 17, 441, 160, 999, 3, 480, 2048};
        Samples unprocessed;
        std::size_t at = 0, out = 0, maxHeld = 0;
        for (std::size_t i = 0; at < input.size(); ++i) {
            const std::size_t n = std::min(sizes[i % std::size(sizes)], input.size() - at);
            const auto r = ns.process({input.data() + at, n});
            at += n;
            ASSERT_EQ(r.processed.size(), r.unprocessed.size());
            unprocessed.insert(unprocessed.end(), r.unprocessed.begin(), r.unprocessed.end());
            out += r.processed.size();
            maxHeld = std::max(maxHeld, at - out);
        }
        ASSERT_GT(out, input.size() * 9 / 10);
        EXPECT_TRUE(std::equal(unprocessed.begin(), unprocessed.end(), input.begin()));
        // Held back: at most the largest block plus a frame at the input rate and the converters'
        // filter delay (a few milliseconds).
        EXPECT_LE(maxHeld, 2048u + static_cast<std::size_t>(rate) / 100 + static_cast<std::size_t>(rate) / 50);
    }
}

// The incoming processors' frames are 10 ms at the stream's rate; each works in place and shows the
// sink the frame before and after.
TEST(WebRtcIncomingNoiseSuppressorTest, FramesAreTenMillisecondsAndTheSinkSeesBothSides) {
    const struct {
        std::int32_t rate;
        bool resampling;
        std::int32_t frame;
    } cases[] = {{8000, false, 80}, {16000, false, 160}, {32000, true, 320}, {44100, true, 441}, {48000, true, 480}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        RecordingSink sink;
        std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor> p;
        if (c.resampling)
            p = std::make_unique<WebRtcResamplingIncomingNoiseSuppressor>(c.rate, 2, &sink);
        else
            p = std::make_unique<WebRtcIncomingNoiseSuppressor>(c.rate, 2, &sink);
        ASSERT_EQ(p->audioFrameProcessorFrameSize(), c.frame);
        Samples frame = randomSamples(static_cast<std::size_t>(c.frame), 4000, 3);
        const Samples before = frame;
        for (int i = 0; i < 3; ++i) {
            frame = before;
            p->audioFrameProcessorProcess(frame.data());
        }
        ASSERT_EQ(sink.seen.size(), 3u);
        EXPECT_EQ(sink.seen.back().direction, NoiseSuppressorDiagnosticFrame::incoming);
        EXPECT_EQ(sink.seen.back().rate, c.rate);
        EXPECT_EQ(sink.seen.back().input, before);
        EXPECT_EQ(sink.seen.back().output, frame);
        EXPECT_NE(frame, before) << "the suppressor changed nothing";
    }
    EXPECT_THROW(WebRtcIncomingNoiseSuppressor(32000, 1, nullptr), krel::runtime_exception);
}

// A conversion that does not give a whole 16 kHz frame leaves the caller's frame as it came and
// warns once per stage; later frames keep passing through without more lines.
TEST(WebRtcIncomingNoiseSuppressorTest, AConversionMismatchPassesTheFrameAndWarnsOnce) {
    prefs_test::KeptEntries log;
    // A 44100 Hz stream given the 48000 Hz converters: 441 samples become 147, not 160.
    WebRtcResamplingIncomingNoiseSuppressor p(
        44100, 1, nullptr, krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(16000, 48000)),
        krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(48000, 16000)));
    const Samples before = randomSamples(441, 4000, 5);
    for (int i = 0; i < 3; ++i) {
        Samples frame = before;
        p.audioFrameProcessorProcess(frame.data());
        EXPECT_EQ(frame, before);
    }
    const auto lines =
        log.withMessage("Incoming WebRTC noise suppressor resampling count mismatch; passing frame through");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "Stage"), "downsample");
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "Expected samples"), "160");
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "Actual samples"), "147");
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "Input sample rate"), "44100");

    // The up stage: 160 samples at 16 kHz become 480 where 441 are expected.
    WebRtcResamplingIncomingNoiseSuppressor up(
        44100, 1, nullptr, krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(16000, 44100)),
        krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(48000, 16000)));
    Samples frame = before;
    up.audioFrameProcessorProcess(frame.data());
    EXPECT_EQ(frame, before);
    const auto upLines =
        log.withMessage("Incoming WebRTC noise suppressor resampling count mismatch; passing frame through");
    ASSERT_EQ(upLines.size(), 2u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*upLines[1], "Stage"), "upsample");
    EXPECT_EQ(prefs_test::KeptEntries::field(*upLines[1], "Actual samples"), "480");
}

// Stationary noise made by sox loses energy once the suppressor has learnt it, more at higher
// policy levels, through each of the three paths.
TEST(WebRtcNoiseSuppressionTest, StationaryNoiseIsAttenuatedMoreAtHigherLevels) {
    audio_test::Fixtures f;
    struct Path {
        const char* name;
        std::int32_t rate;
    };
    for (const Path path : {Path{"streaming", 16000}, Path{"streaming", 48000}, Path{"incoming", 8000},
                            Path{"incoming", 48000}}) {
        const std::string file = std::string(path.name) + std::to_string(path.rate) + ".raw";
        ASSERT_NO_FATAL_FAILURE(f.run("sox -R -n -r " + std::to_string(path.rate) +
                                      " -c 1 -b 16 -e signed -t raw " + f.q(file) + " synth 4 pinknoise vol 0.1"));
        const Samples noise = f.samples(file);
        ASSERT_EQ(noise.size(), static_cast<std::size_t>(path.rate) * 4);
        const std::size_t from = noise.size() / 2; // after the suppressor has learnt the noise
        const double in = rms(noise, from, noise.size());
        double previous = 0;
        for (std::int32_t level = 0; level <= 3; ++level) {
            SCOPED_TRACE(std::string(path.name) + " " + std::to_string(path.rate) + " level " + std::to_string(level));
            Samples out;
            if (std::string(path.name) == "streaming") {
                WebRtcStreamingNoiseSuppressor ns(path.rate, level);
                for (std::size_t at = 0; at < noise.size(); at += 333) {
                    const auto r = ns.process({noise.data() + at, std::min<std::size_t>(333, noise.size() - at)});
                    out.insert(out.end(), r.processed.begin(), r.processed.end());
                }
            } else {
                std::unique_ptr<Rtp::Bridge::IAudioFrameProcessor> p;
                if (path.rate == 8000)
                    p = std::make_unique<WebRtcIncomingNoiseSuppressor>(path.rate, level, nullptr);
                else
                    p = std::make_unique<WebRtcResamplingIncomingNoiseSuppressor>(path.rate, level, nullptr);
                out = noise;
                const auto frame = static_cast<std::size_t>(p->audioFrameProcessorFrameSize());
                for (std::size_t at = 0; at + frame <= out.size(); at += frame)
                    p->audioFrameProcessorProcess(out.data() + at);
            }
            ASSERT_GT(out.size(), from + static_cast<std::size_t>(path.rate));
            const double attenuationDb = 20 * std::log10(in / std::max(rms(out, from, out.size()), 1e-3));
            // Measured on this library: about 6, 12, 17 and 20 dB for levels 0 to 3 on every path.
            EXPECT_GT(attenuationDb, level == 0 ? 3.0 : previous + 2.0);
            previous = attenuationDb;
        }
        EXPECT_GT(previous, 15.0) << "the strongest level";
    }
}
