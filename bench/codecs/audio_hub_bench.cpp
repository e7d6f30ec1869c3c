// The audio hub's capture side: one second of 48 kHz speech in 10 ms device blocks sent to N calls on
// G.722, through the hub (one conversion to 16 kHz and one encoding shared by all calls) beside N
// separate encoder paths (each converting and encoding for itself), as a call count grows.

#include "Rtp_Audio.h"
#include "Rtp_Codec_Basic.h"
#include "bench_speech.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int rate = 48000;
constexpr int block = 480; // 10 ms

const std::vector<std::int16_t>& second() {
    static const std::vector<std::int16_t> x = [] {
        const auto speech = bench_speech::render("audio_hub", rate, block, 20);
        std::vector<std::int16_t> s(rate);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = speech[i % speech.size()];
        return s;
    }();
    return x;
}

class CopyingSink final : public Rtp::Private::IPayloadSink {
public:
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        std::memcpy(_packet, payload, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(_packet);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

private:
    std::uint8_t _packet[1500];
};

class Device final : public Rtp::Bridge::IAudioDevice {
public:
    std::unique_ptr<Rtp::Bridge::IAudioDeviceHandle> audioDeviceOpen(std::int32_t, Rtp::Bridge::IAudioDataSink&,
                                                                     Rtp::Bridge::IAudioDataSource&) override {
        return std::make_unique<Rtp::Bridge::IAudioDeviceHandle>();
    }
};

void feed(Rtp::Bridge::IAudioDataSink& sink) {
    const auto& x = second();
    for (std::size_t i = 0; i + block <= x.size(); i += block)
        sink.audioDataSinkWrite(rate, std::span<const std::int16_t>(x.data() + i, block));
}

void BM_AudioHub_SharedEncoding(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    Device device;
    Rtp::AudioCodecList codecs;
    codecs.push_back(krel::make_shared<Rtp::Codec::G722::Info>());
    Rtp::Private::AudioIo::AudioIo hub(device, std::move(codecs));
    std::vector<CopyingSink> sinks(calls);
    std::vector<std::unique_ptr<Rtp::Private::AudioIo::Session>> sessions;
    for (auto& s : sinks) {
        Rtp::Private::AudioIo::SessionParameters p;
        p.sinkPayloadName = krel::string("G722/8000");
        p.downstream = &s;
        sessions.push_back(hub.createSession(std::move(p)));
    }
    for (auto _ : state)
        feed(hub);
    state.SetItemsProcessed(state.iterations() * rate);
}

void BM_AudioHub_SeparatePaths(benchmark::State& state) {
    const auto calls = static_cast<std::size_t>(state.range(0));
    const Rtp::Codec::G722::Info info;
    std::vector<CopyingSink> sinks(calls);
    std::vector<std::unique_ptr<Rtp::Private::AudioIo::EncoderBasic>> paths;
    for (auto& s : sinks)
        paths.push_back(std::make_unique<Rtp::Private::AudioIo::EncoderBasic>(
            s, info.clockRate(), info.sampleRate(), info.audioCodecInfoCreateEncoder(Rtp::MediaParameters{})));
    for (auto _ : state)
        for (auto& p : paths)
            feed(*p);
    state.SetItemsProcessed(state.iterations() * rate);
}

} // namespace

BENCHMARK(BM_AudioHub_SharedEncoding)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioHub_SeparatePaths)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
