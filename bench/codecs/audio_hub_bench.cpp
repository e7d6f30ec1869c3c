// The audio hub's capture side: one second of 48 kHz speech in 10 ms device blocks sent to N calls on
// G.722, through the hub (one conversion to 16 kHz and one encoding shared by all calls) beside N
// separate encoder paths (each converting and encoding for itself), as a call count grows. Before timing,
// one call's payloads through the hub are checked equal to a separate path's.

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
    explicit CopyingSink(std::vector<std::vector<std::uint8_t>>* record = nullptr) : _record(record) {}
    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        std::memcpy(_packet, payload, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(_packet);
        if (_record)
            _record->emplace_back(payload, payload + length);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

private:
    std::vector<std::vector<std::uint8_t>>* _record;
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

// The hub with one answered G.722 session per sink (a session still early sends nothing).
struct Hub {
    Device device;
    Rtp::Private::AudioIo::AudioIo hub;
    std::vector<std::unique_ptr<Rtp::Private::AudioIo::Session>> sessions;

    explicit Hub(std::vector<CopyingSink>& sinks) : hub(device, codecs()) {
        for (auto& s : sinks) {
            Rtp::Private::AudioIo::SessionParameters p;
            p.sinkPayloadName = krel::string("G722/8000");
            p.downstream = &s;
            sessions.push_back(hub.createSession(std::move(p)));
            sessions.back()->concludeEarlySession();
        }
    }

    static Rtp::AudioCodecList codecs() {
        Rtp::AudioCodecList list;
        list.push_back(krel::make_shared<Rtp::Codec::G722::Info>());
        return list;
    }
};

std::unique_ptr<Rtp::Private::AudioIo::EncoderBasic> separatePath(CopyingSink& sink) {
    const Rtp::Codec::G722::Info info;
    return std::make_unique<Rtp::Private::AudioIo::EncoderBasic>(
        sink, info.clockRate(), info.sampleRate(), info.audioCodecInfoCreateEncoder(Rtp::MediaParameters{}));
}

// One second through the hub and through a separate path give the same payloads, and some.
bool sameAsSeparatePath() {
    std::vector<std::vector<std::uint8_t>> viaHub, viaPath;
    {
        std::vector<CopyingSink> sinks;
        sinks.emplace_back(&viaHub);
        Hub h(sinks);
        feed(h.hub);
    }
    CopyingSink sink(&viaPath);
    feed(*separatePath(sink));
    return !viaHub.empty() && viaHub == viaPath;
}

void BM_AudioHub_SharedEncoding(benchmark::State& state) {
    if (!sameAsSeparatePath())
        state.SkipWithError("the hub's payloads differ from a separate path's");
    std::vector<CopyingSink> sinks(static_cast<std::size_t>(state.range(0)));
    Hub h(sinks);
    for (auto _ : state)
        feed(h.hub);
    state.SetItemsProcessed(state.iterations() * rate);
}

void BM_AudioHub_SeparatePaths(benchmark::State& state) {
    if (!sameAsSeparatePath())
        state.SkipWithError("the hub's payloads differ from a separate path's");
    std::vector<CopyingSink> sinks(static_cast<std::size_t>(state.range(0)));
    std::vector<std::unique_ptr<Rtp::Private::AudioIo::EncoderBasic>> paths;
    for (auto& s : sinks)
        paths.push_back(separatePath(s));
    for (auto _ : state)
        for (auto& p : paths)
            feed(*p);
    state.SetItemsProcessed(state.iterations() * rate);
}

} // namespace

BENCHMARK(BM_AudioHub_SharedEncoding)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioHub_SeparatePaths)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
