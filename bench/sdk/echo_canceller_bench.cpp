// The echo-canceller chain per second of call audio: the voice unit's manager over each canceller,
// given 20 ms device chunks that it cuts into 10 ms blocks at 16 kHz (far end first, then the
// microphone with its sound-card delay), beside the bare audio-processing library configured the same
// way and fed the same 10 ms frames. The microphone hears the far end's speech 40 ms late at -6 dB.
// One benchmark iteration is one second of audio. Goal: at most 1.3 times the bare library.

#include "Desktop/VU/AECManager.h"

#include "../codecs/bench_speech.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int rate = 16000;
constexpr int block = 160;
constexpr int chunk = 320;
constexpr int delayMs = 40;

struct Signals {
    std::vector<std::int16_t> speaker;
    std::vector<std::int16_t> mic;
};

const Signals& signals() {
    static const Signals s = [] {
        Signals out;
        out.speaker = bench_speech::render("echo_canceller", rate, chunk, 20);
        out.mic.assign(out.speaker.size(), 0);
        const std::size_t lag = rate * delayMs / 1000;
        for (std::size_t i = lag; i < out.mic.size(); ++i)
            out.mic[i] = static_cast<std::int16_t>(out.speaker[i - lag] / 2);
        return out;
    }();
    return s;
}

// Where in the looping signal the next second starts.
struct Cursor {
    std::size_t at = 0;
    std::size_t next(std::size_t step, std::size_t size) {
        if (at + step > size)
            at = 0;
        const std::size_t here = at;
        at += step;
        return here;
    }
};

void BM_EchoChain(benchmark::State& state, WebRTC::AecType type) {
    const Signals& s = signals();
    Rurezizer::VU::AECManager manager({type, rate, 1, false}, 3, false);
    WebRTC::SampleBuffer out;
    Cursor cursor;
    for (auto _ : state) {
        for (int c = 0; c < rate / chunk; ++c) {
            const std::size_t at = cursor.next(chunk, s.speaker.size());
            std::lock_guard<std::mutex> guard(manager.lock());
            manager.bufferSpeaker(s.speaker.data() + at, chunk);
            benchmark::DoNotOptimize(
                manager.process(s.mic.data() + at, chunk, nullptr, 0, out, delayMs, nullptr));
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("1 s of 16 kHz audio per iteration");
}

std::unique_ptr<webrtc::AudioProcessing> bareLibrary(WebRTC::AecType type) {
    webrtc::Config config;
    if (type == WebRTC::AecType::AEC3()) {
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    }
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    webrtc::ProcessingConfig streams;
    for (webrtc::StreamConfig& stream : streams.streams)
        stream = webrtc::StreamConfig(rate, 1, false);
    apm->Initialize(streams);
    if (type == WebRTC::AecType::AEC3()) {
        apm->echo_cancellation()->Enable(true);
    } else {
        apm->echo_control_mobile()->Enable(true);
        apm->echo_control_mobile()->enable_comfort_noise(true);
        apm->echo_control_mobile()->set_routing_mode(webrtc::EchoControlMobile::kSpeakerphone);
    }
    return apm;
}

void fill(webrtc::AudioFrame& frame, const std::int16_t* samples) {
    std::memcpy(frame.data_, samples, block * sizeof(std::int16_t));
    frame.samples_per_channel_ = block;
    frame.sample_rate_hz_ = rate;
    frame.num_channels_ = 1;
}

void BM_BareLibrary(benchmark::State& state, WebRTC::AecType type) {
    const Signals& s = signals();
    std::unique_ptr<webrtc::AudioProcessing> apm = bareLibrary(type);
    webrtc::AudioFrame render, capture;
    std::vector<std::int16_t> out(block);
    Cursor cursor;
    for (auto _ : state) {
        for (int b = 0; b < rate / block; ++b) {
            const std::size_t at = cursor.next(block, s.speaker.size());
            fill(render, s.speaker.data() + at);
            apm->AnalyzeReverseStream(&render);
            apm->set_stream_delay_ms(delayMs);
            fill(capture, s.mic.data() + at);
            apm->ProcessStream(&capture);
            std::memcpy(out.data(), capture.data_, block * sizeof(std::int16_t));
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetLabel("1 s of 16 kHz audio per iteration");
}

BENCHMARK_CAPTURE(BM_EchoChain, AEC3, WebRTC::AecType::AEC3())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLibrary, AEC3, WebRTC::AecType::AEC3())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EchoChain, AECM, WebRTC::AecType::AECM())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareLibrary, AECM, WebRTC::AecType::AECM())->Unit(benchmark::kMillisecond);

} // namespace
