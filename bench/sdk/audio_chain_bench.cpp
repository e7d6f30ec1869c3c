// The voice unit's processing chain per second of call audio, as it runs without a platform (the
// silence-running unit, given 100-frame device blocks as its loop hands them): 10 ms framing of both
// directions at a 16 kHz device rate, the streaming noise suppressor and the full echo canceller,
// beside the bare audio-processing library doing both (suppressor at the same level, canceller with
// the same settings) on the same 10 ms frames. The microphone hears the far end's speech 40 ms late
// at -6 dB over a low noise floor. One iteration is one second of audio. Goal: at most 1.3 times the
// bare library.

#include "Desktop/VU/SystemConfig.h"
#include "Desktop/VU/VoiceUnit_Desktop.h"
#include "shared/VQE/WebRtcNoiseSuppressors.h"

#include "../codecs/bench_speech.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using Rurezizer::VU::SystemConfig;
using Rurezizer::VU::VoiceUnit_Desktop;

constexpr int rate = 16000;
constexpr int frame = 160;
constexpr int deviceBlock = 100;
constexpr int delayMs = 40;
constexpr int nsLevel = 1; // the preference's default

struct Signals {
    std::vector<std::int16_t> speaker;
    std::vector<std::int16_t> mic;
};

const Signals& signals() {
    static const Signals s = [] {
        Signals out;
        out.speaker = bench_speech::render("audio_chain", rate, 1600, 20);
        out.mic.assign(out.speaker.size(), 0);
        std::mt19937 noise(7);
        std::uniform_int_distribution<int> floor(-200, 200);
        const std::size_t lag = rate * delayMs / 1000;
        for (std::size_t i = 0; i < out.mic.size(); ++i) {
            const int echo = i >= lag ? out.speaker[i - lag] / 2 : 0;
            out.mic[i] = static_cast<std::int16_t>(echo + floor(noise));
        }
        return out;
    }();
    return s;
}

// The unit as a platform with outbound suppression configures it: the canceller pairs each raw block
// with its suppressed one.
class ChainUnit final : public VoiceUnit_Desktop {
public:
    ChainUnit() : VoiceUnit_Desktop({}, std::make_unique<DeviceConfig>(), std::make_unique<DeviceConfig>()) {}
    bool aecNoiseSuppression() override { return true; }
    Suppressed noiseSuppress(DeviceConfig&, const std::int16_t* samples, std::int32_t count) override {
        const auto out = _ns.process({samples, static_cast<std::size_t>(count)});
        return Suppressed{out.unprocessed.data(), out.processed.data(), static_cast<std::int32_t>(out.processed.size())};
    }

private:
    Rurezizer::VQE::WebRtcStreamingNoiseSuppressor _ns{rate, nsLevel};
};

void BM_VoiceUnitChain(benchmark::State& state) {
    const Signals& s = signals();
    SystemConfig& system = SystemConfig::instance();
    const SystemConfig saved = system;
    system.aecType = WebRTC::AecType::AEC3();
    system.aecMode = 0;
    system.bypassEnhancements = false;
    system.msSoundCardI2OLatency = delayMs;
    ChainUnit vu;
    for (const auto d : {VoiceUnit_Desktop::Capture, VoiceUnit_Desktop::Render}) {
        auto& config = vu.deviceConfig(d);
        config.ChannelCount = 1;
        config.DeviceSampleRate = rate;
        config.SampleRate = rate;
        config.IoFrameSize = frame; // what the loop sets: 10 ms
    }
    vu.configure();
    std::size_t far = 0, near = 0;
    vu.setFeed(VoiceUnit_Desktop::RenderSource, [&](std::int16_t* out, std::int32_t n, std::int32_t) {
        if (far + static_cast<std::size_t>(n) > s.speaker.size())
            far = 0;
        std::memcpy(out, s.speaker.data() + far, static_cast<std::size_t>(n) * sizeof(std::int16_t));
        far += static_cast<std::size_t>(n);
        return n;
    });
    std::int64_t sent = 0;
    vu.setFeed(VoiceUnit_Desktop::CaptureOutput, [&](std::int16_t* out, std::int32_t n, std::int32_t) {
        benchmark::DoNotOptimize(out);
        sent += n;
        return n;
    });
    auto& capture = vu.deviceConfig(VoiceUnit_Desktop::Capture);
    auto& render = vu.deviceConfig(VoiceUnit_Desktop::Render);
    std::vector<std::int16_t> device(deviceBlock);
    std::vector<std::int16_t> mic(deviceBlock);
    for (auto _ : state) {
        for (int b = 0; b < rate / deviceBlock; ++b) {
            vu.ioRender(render, device.data(), deviceBlock);
            if (near + deviceBlock > s.mic.size())
                near = 0;
            // The chain works in place on the device buffer, as a platform's capture buffer is.
            std::memcpy(mic.data(), s.mic.data() + near, deviceBlock * sizeof(std::int16_t));
            near += deviceBlock;
            vu.ioCapture(capture, mic.data(), deviceBlock);
        }
        benchmark::ClobberMemory();
    }
    state.counters["sent per s"] = benchmark::Counter(static_cast<double>(sent) / static_cast<double>(state.iterations()));
    state.SetLabel("1 s of 16 kHz audio per iteration");
    system = saved;
}

void fill(webrtc::AudioFrame& f, const std::int16_t* samples) {
    std::memcpy(f.data_, samples, frame * sizeof(std::int16_t));
    f.samples_per_channel_ = frame;
    f.sample_rate_hz_ = rate;
    f.num_channels_ = 1;
}

void BM_BareLibraryNsAec(benchmark::State& state) {
    const Signals& s = signals();
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    webrtc::ProcessingConfig streams;
    for (webrtc::StreamConfig& stream : streams.streams)
        stream = webrtc::StreamConfig(rate, 1, false);
    apm->Initialize(streams);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(nsLevel));
    apm->noise_suppression()->Enable(true);
    webrtc::AudioFrame renderFrame, captureFrame;
    std::vector<std::int16_t> out(frame);
    std::size_t at = 0;
    for (auto _ : state) {
        for (int b = 0; b < rate / frame; ++b) {
            if (at + frame > s.speaker.size())
                at = 0;
            fill(renderFrame, s.speaker.data() + at);
            apm->AnalyzeReverseStream(&renderFrame);
            apm->set_stream_delay_ms(delayMs);
            fill(captureFrame, s.mic.data() + at);
            apm->ProcessStream(&captureFrame);
            std::memcpy(out.data(), captureFrame.data_, frame * sizeof(std::int16_t));
            benchmark::DoNotOptimize(out.data());
            at += frame;
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("1 s of 16 kHz audio per iteration");
}

BENCHMARK(BM_VoiceUnitChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLibraryNsAec)->Unit(benchmark::kMillisecond);

} // namespace
