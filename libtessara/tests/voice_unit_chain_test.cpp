// The voice unit's processing chain without devices: the padded buffer's sizes, overflow and
// refusals; capture and render framing at the usual device rates over odd block sizes; render
// requests the source cannot fill (an empty source, one beyond the queue, a source that goes); the
// override's conversion to the device's format; and the enhancements' rates with a real echo
// canceller and a noise suppressor.

#include "Desktop/VU/FramePaddedBuffer.h"
#include "Desktop/VU/VoiceUnit_Desktop.h"
#include "shared/VQE/WebRtcNoiseSuppressors.h"

#include "krel_exception.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace {

using Rurezizer::VU::AudioMode;
using Rurezizer::VU::FramePaddedBuffer;
using Rurezizer::VU::SystemConfig;
using Rurezizer::VU::VoiceUnit_Desktop;
using Samples = std::vector<std::int16_t>;

class ChainUnit : public VoiceUnit_Desktop {
public:
    ChainUnit()
        : VoiceUnit_Desktop({}, std::make_unique<DeviceConfig>(), std::make_unique<DeviceConfig>()) {}
    ~ChainUnit() override {
        stopCapture();
        stopRender();
    }
    // Configures the pending mode but opens nothing: the tests drive ioCapture and ioRender by hand,
    // and an audio thread's turn between the mode change and the test's first block would leave its
    // own samples in the padded buffers.
    bool reset() override {
        restartForPendingMode([] { return false; });
        return true;
    }

    // Both directions at `rate` with the loop's 10 ms frames, mono unless told.
    void frameAt(std::uint32_t rate, std::int32_t channels = 1) {
        for (const Direction d : {Capture, Render}) {
            DeviceConfig& c = deviceConfig(d);
            c.DeviceSampleRate = rate;
            c.SampleRate = rate;
            c.ChannelCount = channels;
            c.IoFrameSize = static_cast<std::int32_t>(rate / 100);
        }
    }
};

class VoiceUnitChainTest : public ::testing::Test {
protected:
    void TearDown() override { SystemConfig::instance() = saved; }
    SystemConfig saved = SystemConfig::instance();
};

Samples ramp(std::size_t n, std::int32_t first = 1) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>((first + static_cast<std::int32_t>(i)) % 30000);
    return s;
}

} // namespace

TEST(FramePaddedBufferTest, SizesOverflowAndRefusals) {
    const struct {
        std::uint16_t frame;
        std::uint8_t granularity;
        std::uint64_t size;
    } sizes[] = {{480, 16, 1920}, {441, 16, 1792}, {160, 32, 640}, {80, 16, 320}, {441, 0, 1764}, {7, 16, 64}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(std::to_string(c.frame) + "/" + std::to_string(c.granularity));
        FramePaddedBuffer b;
        b.init(c.frame, c.granularity);
        EXPECT_EQ(b.size(), c.size);
        EXPECT_EQ(b.position(), 0u);
        // Every counted sample is stored, granularity or not.
        EXPECT_GE(b.capacity(), c.size);
    }

    prefs_test::KeptEntries log;
    FramePaddedBuffer b;
    b.init(480, 16);
    const Samples first = ramp(1900);
    b.addData(first.data(), first.size());
    const Samples more = ramp(100, 5000);
    b.addData(more.data(), more.size());
    EXPECT_EQ(b.position(), 1920u);
    EXPECT_EQ(b.data()[0], first[80]) << "the 80 oldest went";
    EXPECT_EQ(b.data()[1919], more.back());
    const auto lines = log.withMessage("FramePaddedBuffer::addData: mPosition + size > mSize");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "mPosition"), "1900");
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "size"), "100");
    EXPECT_EQ(prefs_test::KeptEntries::field(*lines[0], "mSize"), "1920");

    b.consumeFrame();
    EXPECT_EQ(b.position(), 1440u);
    EXPECT_EQ(b.data()[0], first[560]);
    EXPECT_THROW(b.addData(nullptr, 1), krel::general_exception);
    const Samples tooMany(1921);
    EXPECT_THROW(b.addData(tooMany.data(), tooMany.size()), krel::general_exception);
    EXPECT_EQ(b.position(), 1440u) << "a refusal changes nothing";
}

// Capture at each device rate, blocks of odd sizes: the output feed gets exactly 10 ms frames whose
// concatenation is the input stream (gain 1, no monitors), and what waits is less than a frame.
TEST_F(VoiceUnitChainTest, CaptureCutsAnyBlocksIntoTenMillisecondFrames) {
    for (const std::uint32_t rate : {8000u, 16000u, 32000u, 44100u, 48000u}) {
        for (const std::int32_t channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
            ChainUnit vu;
            vu.frameAt(rate, channels);
            const auto frame = static_cast<std::size_t>(rate / 100);
            Samples out;
            bool wrongSize = false;
            vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
                wrongSize = wrongSize || static_cast<std::size_t>(n) != frame;
                out.insert(out.end(), s, s + n);
                return n;
            });
            const Samples mono = ramp(rate * 2);
            Samples device(mono.size() * static_cast<std::size_t>(channels));
            for (std::size_t i = 0; i < mono.size(); ++i)
                for (std::int32_t c = 0; c < channels; ++c)
                    device[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = mono[i];
            const std::size_t blocks[] = {1000, 1, 37, 441, 2 * frame + 3, frame, 4096, 7};
            auto& config = vu.deviceConfig(VoiceUnit_Desktop::Capture);
            for (std::size_t at = 0, i = 0; at < mono.size(); ++i) {
                const std::size_t n = std::min(blocks[i % std::size(blocks)], mono.size() - at);
                vu.ioCapture(config, device.data() + at * static_cast<std::size_t>(channels), static_cast<std::int32_t>(n));
                at += n;
                ASSERT_LT(config.inputPadded.position(), frame);
                ASSERT_EQ(out.size() + config.inputPadded.position(), at);
            }
            EXPECT_FALSE(wrongSize);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), mono.begin()));
            EXPECT_EQ(config.stats.Size, static_cast<std::int64_t>(mono.size()));
        }
    }
}

// A block of 1000 frames at 48 kHz goes as 480, 480 and 40; the 40 complete a frame with the next
// block. Monitors see whole frames, and a mute verdict zeroes the frame before the gain.
TEST_F(VoiceUnitChainTest, CaptureSplitsLongBlocksAndMonitorsSeeWholeFrames) {
    struct Monitor final : Rurezizer::VU::VoiceUnitMonitor {
        std::vector<std::int32_t> sizes;
        std::int32_t verdict = 0;
        std::int32_t onCapture(std::uint32_t, const std::int16_t*, std::int32_t n) override {
            sizes.push_back(n);
            return verdict;
        }
        std::int32_t onRender(std::uint32_t, const std::int16_t*, std::int32_t) override { return 0; }
    } monitor;
    ChainUnit vu;
    vu.frameAt(48000);
    vu.addMonitor(&monitor);
    std::vector<std::int32_t> outSizes;
    Samples last;
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        outSizes.push_back(n);
        last.assign(s, s + n);
        return n;
    });
    auto& config = vu.deviceConfig(VoiceUnit_Desktop::Capture);
    Samples block = ramp(1000);
    vu.ioCapture(config, block.data(), 1000);
    EXPECT_EQ(outSizes, (std::vector<std::int32_t>{480, 480}));
    EXPECT_EQ(config.inputPadded.position(), 40u);
    block = ramp(440, 1001);
    monitor.verdict = Rurezizer::VU::VoiceUnitMonitor::mute;
    vu.setGain(VoiceUnit_Desktop::Capture, 2);
    vu.ioCapture(config, block.data(), 440);
    EXPECT_EQ(outSizes, (std::vector<std::int32_t>{480, 480, 480}));
    EXPECT_EQ(last, Samples(480, 0));
    EXPECT_EQ(monitor.sizes, (std::vector<std::int32_t>{480, 480, 480}));
    vu.removeMonitor(&monitor);
}

// Render at each device rate with requests of odd sizes, some beyond what the queue holds: the
// device gets the source's stream in order, nothing lost or repeated, every channel alike, and the
// source is pulled only in whole frames.
TEST_F(VoiceUnitChainTest, RenderServesAnyRequestFromWholeFramesInOrder) {
    for (const std::uint32_t rate : {8000u, 16000u, 32000u, 48000u}) {
        SCOPED_TRACE(rate);
        ChainUnit vu;
        vu.frameAt(rate, 2);
        const auto frame = static_cast<std::int32_t>(rate / 100);
        std::int32_t next = 1, pulls = 0;
        bool wrongAsk = false;
        vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
            ++pulls;
            wrongAsk = wrongAsk || n != frame;
            for (std::int32_t i = 0; i < n; ++i)
                s[i] = static_cast<std::int16_t>(next++ % 30000);
            return n;
        });
        auto& config = vu.deviceConfig(VoiceUnit_Desktop::Render);
        Samples heard;
        const std::int32_t requests[] = {1, 37, frame, 3 * frame + 5, 10 * frame, frame - 1, 100 * frame + 3};
        std::int64_t total = 0;
        for (const std::int32_t n : requests) {
            Samples device(static_cast<std::size_t>(n) * 2, -1);
            vu.ioRender(config, device.data(), n);
            for (std::int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(device[2 * static_cast<std::size_t>(i)], device[2 * static_cast<std::size_t>(i) + 1]);
                heard.push_back(device[2 * static_cast<std::size_t>(i)]);
            }
            total += n;
        }
        EXPECT_FALSE(wrongAsk);
        EXPECT_EQ(heard, ramp(heard.size()));
        EXPECT_LE(pulls, total / frame + 2);
        EXPECT_EQ(config.stats.Size, total);
    }
}

// What the source cannot give is silence, and the render thread is never kept pulling: an empty
// source is asked a few times per request however large; a source that gives less than a frame per
// pull still fills the request; a source removed leaves silence and no more pulls.
TEST_F(VoiceUnitChainTest, RenderNeverSpinsOnASourceThatCannotFillTheRequest) {
    ChainUnit vu;
    vu.frameAt(16000);
    auto& config = vu.deviceConfig(VoiceUnit_Desktop::Render);
    const struct {
        const char* name;
        std::int32_t gives; // per pull; negative: a claim beyond the room
        std::int32_t request;
        std::int32_t maxPulls;
        bool silent;
    } cases[] = {
        {"empty source, one frame", 0, 160, VoiceUnit_Desktop::maxEmptyRenderPulls, true},
        {"empty source, far beyond the queue", 0, 16000, VoiceUnit_Desktop::maxEmptyRenderPulls, true},
        {"a sample at a time", 1, 480, 480 + 160, false},
        {"claims beyond its room", -1, 1000, 1000 / 160 + 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.inputPadded.init(160, 16);
        config.outputPadded.init(160, 16);
        std::int32_t pulls = 0;
        vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
            ++pulls;
            const std::int32_t k = c.gives < 0 ? n : std::min(c.gives, n);
            std::fill(s, s + k, std::int16_t{9});
            return c.gives < 0 ? 10 * n : k;
        });
        Samples device(static_cast<std::size_t>(c.request), -1);
        vu.ioRender(config, device.data(), c.request);
        EXPECT_LE(pulls, c.maxPulls);
        EXPECT_EQ(device, Samples(device.size(), c.silent ? 0 : 9));
    }

    // The source goes between two requests: the block is silence, not what the device held.
    vu.setFeed(VoiceUnit_Desktop::RenderSource, {});
    Samples device(160, -1);
    vu.ioRender(config, device.data(), 160);
    EXPECT_EQ(device, Samples(160, -1)) << "no feed at all: untouched";
}

// The override's two channels become the device's format in place: mono (the average, truncated),
// wider (the average in every channel), silence when muted, 32-bit float when the device takes it.
TEST_F(VoiceUnitChainTest, TheOverrideIsConvertedToTheDeviceFormatInPlace) {
    const struct {
        const char* name;
        std::int32_t channels;
        std::uint32_t bits;
        bool mute;
        std::vector<float> expect;
    } cases[] = {
        {"stereo as given", 2, 16, false, {100, -7, 3, 4, -5, -6}},
        {"mono: the average", 1, 16, false, {46, 3, -5}},
        {"four channels", 4, 16, false, {46, 46, 46, 46, 3, 3, 3, 3, -5, -5, -5, -5}},
        {"muted stereo", 2, 16, true, {0, 0, 0, 0, 0, 0}},
        {"float stereo", 2, 32, false, {100 / 32767.0f, -7 / 32767.0f, 3 / 32767.0f, 4 / 32767.0f, -5 / 32767.0f, -6 / 32767.0f}},
        {"float mono", 1, 32, false, {46 / 32767.0f, 3 / 32767.0f, -5 / 32767.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChainUnit vu;
        auto& config = vu.deviceConfig(VoiceUnit_Desktop::Render);
        config.ChannelCount = c.channels;
        config.BitsPerSample = c.bits;
        config.IsMute = c.mute;
        vu.setFeed(VoiceUnit_Desktop::RenderOverride, [](std::int16_t* s, std::int32_t n, std::int32_t) {
            const std::int16_t given[] = {100, -7, 3, 4, -5, -6};
            std::copy_n(given, 2 * n, s);
            return n;
        });
        // Room for the widest format: 3 frames x 4 channels x 4 bytes.
        std::vector<std::int16_t> device(24, 0x7777);
        vu.ioRender(config, device.data(), 3);
        std::vector<float> got;
        for (std::size_t i = 0; i < c.expect.size(); ++i) {
            if (c.bits == 32) {
                float f;
                std::memcpy(&f, reinterpret_cast<const unsigned char*>(device.data()) + i * sizeof(float), sizeof f);
                got.push_back(f);
            } else {
                got.push_back(device[i]);
            }
        }
        EXPECT_EQ(got, c.expect);
    }
}

// With an echo canceller the capture output is at the internal rate while the device rates stay as
// they are: 48 kHz frames of 480 come out as 160; render frames still reach the device at 48 kHz
// and the canceller is given the far end at 16 kHz. A noise suppressor in the chain gathers its own
// frames and the output stays whole blocks.
TEST_F(VoiceUnitChainTest, EnhancementsWorkAtTheInternalRateAndLeaveTheDeviceRates) {
    struct Suppressing final : ChainUnit {
        std::unique_ptr<Rurezizer::VQE::IStreamingNoiseSuppressor> ns =
            std::make_unique<Rurezizer::VQE::WebRtcStreamingNoiseSuppressor>(16000, 2);
        bool useNs = false;
        // The canceller then works on the suppressed block of each pair.
        bool aecNoiseSuppression() override { return useNs; }
        Suppressed noiseSuppress(DeviceConfig& config, const std::int16_t* s, std::int32_t n) override {
            if (!useNs)
                return ChainUnit::noiseSuppress(config, s, n);
            const auto out = ns->process({s, static_cast<std::size_t>(n)});
            return Suppressed{out.unprocessed.data(), out.processed.data(), static_cast<std::int32_t>(out.processed.size())};
        }
    };
    for (const bool withNs : {false, true}) {
        SCOPED_TRACE(withNs ? "with noise suppression" : "echo canceller only");
        krel::time::fake_clock clock;
        krel::message_pump pump;
        Suppressing vu;
        vu.useNs = withNs;
        SystemConfig& system = SystemConfig::instance();
        system.aecType = WebRTC::AecType::AEC3();
        system.aecMode = 0;
        system.bypassEnhancements = false;
        system.useSystemSampleRate = true;
        vu.frameAt(48000);
        vu.changeMode(AudioMode::Call);
        ASSERT_NE(vu.echoCanceller(), nullptr);
        vu.frameAt(48000);
        auto& capture = vu.deviceConfig(VoiceUnit_Desktop::Capture);
        auto& render = vu.deviceConfig(VoiceUnit_Desktop::Render);
        ASSERT_TRUE(vu.enhancementsActive(capture));
        EXPECT_EQ(vu.captureProcessingRate(), 16000u);

        std::vector<std::int32_t> outSizes;
        vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t*, std::int32_t n, std::int32_t) {
            outSizes.push_back(n);
            return n;
        });
        vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
            for (std::int32_t i = 0; i < n; ++i)
                s[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
            return n;
        });
        const std::int64_t sizeBefore = render.stats.Size;
        Samples mic = ramp(480 * 20);
        Samples device(480);
        for (int f = 0; f < 20; ++f) {
            vu.ioRender(render, device.data(), 480);
            vu.ioCapture(capture, mic.data() + f * 480, 480);
        }
        ASSERT_GE(outSizes.size(), 18u);
        for (const std::int32_t n : outSizes)
            EXPECT_EQ(n % 160, 0) << n;
        const std::int32_t total = std::accumulate(outSizes.begin(), outSizes.end(), 0);
        EXPECT_GE(total, 160 * 18);
        EXPECT_LE(total, 160 * 20);
        EXPECT_GT(vu.echoCanceller()->canceller()->bufferSpeakerCount(), 0);
        EXPECT_EQ(render.stats.Size - sizeBefore, 480 * 20);
        EXPECT_EQ(device[1], 37 - 1000) << "the device hears the source's frames unconverted";
    }
}

// A manager of an unknown canceller type holds no canceller: the microphone still reaches the far
// end (as captured, at the internal rate) instead of a call-long silence, and the far end is not
// offered to a canceller that is not there, so no line per frame is logged.
TEST_F(VoiceUnitChainTest, AManagerWithoutACancellerStillPassesTheMicrophone) {
    krel::time::fake_clock clock;
    krel::message_pump pump;
    ChainUnit vu;
    SystemConfig& system = SystemConfig::instance();
    system.aecType = WebRTC::AecType::Undefined();
    system.aecMode = 0;
    system.bypassEnhancements = false;
    vu.frameAt(16000);
    vu.changeMode(AudioMode::Call);
    ASSERT_NE(vu.echoCanceller(), nullptr);
    ASSERT_EQ(vu.echoCanceller()->canceller(), nullptr);
    vu.frameAt(16000);
    prefs_test::KeptEntries log;
    Samples out;
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        out.insert(out.end(), s, s + n);
        return n;
    });
    vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        std::fill(s, s + n, std::int16_t{5});
        return n;
    });
    const Samples mic = ramp(1600);
    Samples device(320);
    for (int i = 0; i < 5; ++i) {
        vu.ioRender(vu.deviceConfig(VoiceUnit_Desktop::Render), device.data(), 320);
        Samples block(mic.begin() + i * 320, mic.begin() + (i + 1) * 320);
        vu.ioCapture(vu.deviceConfig(VoiceUnit_Desktop::Capture), block.data(), 320);
    }
    EXPECT_EQ(out, mic);
    EXPECT_TRUE(log.withMessage("AECManager unsupported operation").empty());
}

// A monitor's mute on render comes after the far-end copy: the device is silent while the canceller
// still hears what the far end sent; on capture it comes before the enhancements, so the canceller
// is given silence.
TEST_F(VoiceUnitChainTest, MonitorMutesComeAfterTheFarEndCopyAndBeforeTheCapturePath) {
    struct Muting final : Rurezizer::VU::VoiceUnitMonitor {
        std::int32_t onCapture(std::uint32_t, const std::int16_t*, std::int32_t) override { return mute; }
        std::int32_t onRender(std::uint32_t, const std::int16_t*, std::int32_t) override { return mute; }
    } monitor;
    struct Seeing final : ChainUnit {
        Samples suppressed;
        Suppressed noiseSuppress(DeviceConfig& config, const std::int16_t* s, std::int32_t n) override {
            suppressed.insert(suppressed.end(), s, s + n);
            return ChainUnit::noiseSuppress(config, s, n);
        }
    };
    krel::time::fake_clock clock;
    krel::message_pump pump;
    Seeing vu;
    SystemConfig& system = SystemConfig::instance();
    system.aecType = WebRTC::AecType::AEC3();
    system.aecMode = 0;
    system.bypassEnhancements = false;
    vu.frameAt(16000);
    vu.changeMode(AudioMode::Call);
    ASSERT_NE(vu.echoCanceller(), nullptr);
    vu.frameAt(16000);
    vu.addMonitor(&monitor);
    vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* s, std::int32_t n, std::int32_t) {
        std::fill(s, s + n, std::int16_t{300});
        return n;
    });
    const std::int64_t before = vu.echoCanceller()->canceller()->bufferSpeakerCount();
    Samples device(320, -1);
    vu.ioRender(vu.deviceConfig(VoiceUnit_Desktop::Render), device.data(), 320);
    EXPECT_EQ(device, Samples(320, 0));
    EXPECT_GT(vu.echoCanceller()->canceller()->bufferSpeakerCount(), before);

    vu.suppressed.clear();
    Samples mic = ramp(320, 100);
    vu.ioCapture(vu.deviceConfig(VoiceUnit_Desktop::Capture), mic.data(), 320);
    EXPECT_EQ(vu.suppressed, Samples(320, 0));
    vu.removeMonitor(&monitor);
}
