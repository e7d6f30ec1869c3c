// The audio encoder path's cost per second of 16 kHz speech, G.722 and Opus in 20 ms frames, fed in
// the 10 ms blocks the audio device delivers, beside the bare peers doing only the codec work on whole
// frames: spandsp's G.722 encoder and libopus with the binding's settings. A third line per codec
// calls our binding's encoder alone, so the path's own share shows apart from the codec's. The goal
// is the path at most 1.3 times the bare peer.
//
// Each side keeps one coder across all iterations, as a call keeps its coder. Before timing, fresh
// coders on both sides code the same second and their payloads are checked equal (the path codes a
// silent frame first for its keep-alive ticks, so the peers do too).

#include "Rtp_AudioEncoder.h"
#include "Rtp_Codec_Basic.h"
#include "Rtp_Codec_Opus.h"
#include "bench_speech.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_codec_peers.h"

namespace {

constexpr int rate = 16000;
constexpr int frame = 320; // 20 ms
constexpr int block = 160; // 10 ms
constexpr int opusMaximumPayload = 1500 - 40;

using Payloads = std::vector<std::vector<std::uint8_t>>;

// Exactly one second of speech.
const std::vector<std::int16_t>& second() {
    static const std::vector<std::int16_t> x = [] {
        const auto speech = bench_speech::render("encoder_path", rate, frame, 20);
        std::vector<std::int16_t> s(rate);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = speech[i % speech.size()];
        return s;
    }();
    return x;
}

Rtp::MediaParameters parameters() {
    Rtp::MediaParameters p;
    p.AudioPacketTimeInMilliSeconds = 20;
    p.Opus_.Bandwidth = rate;
    return p;
}

// What the network sender does with a payload before its header work: one copy into its packet.
class CopyingSink final : public Rtp::Private::IPayloadSink {
public:
    Payloads* keep = nullptr;

    bool payloadSinkReady() override { return true; }
    void payloadSinkWrite(bool, std::uint32_t, const std::uint8_t* payload, std::int32_t length) override {
        std::memcpy(_packet, payload, static_cast<std::size_t>(length));
        benchmark::DoNotOptimize(_packet);
        if (keep)
            keep->emplace_back(payload, payload + length);
    }
    std::int32_t payloadSinkWriteDTMF(std::uint32_t, std::uint8_t, bool) override { return 0; }
    void payloadSinkTick(bool, std::uint32_t, const std::uint8_t*, std::int32_t, bool) override {}

private:
    std::uint8_t _packet[1500];
};

void feedPath(Rtp::Private::AudioIo::EncoderBasic& path, const std::vector<std::int16_t>& x) {
    for (std::size_t i = 0; i < x.size(); i += block)
        path.audioDataSinkWrite(rate, std::span<const std::int16_t>(x.data() + i, block));
}

Payloads viaPath(const Rtp::Bridge::IAudioCodecInfo& info) {
    CopyingSink sink;
    Payloads out;
    sink.keep = &out;
    Rtp::Private::AudioIo::EncoderBasic path(sink, info.clockRate(), rate, info.audioCodecInfoCreateEncoder(parameters()));
    feedPath(path, second());
    return out;
}

// ---- G.722: the binding's ITU level handling halves the samples before the core.

using bench_peers::halved;

g722_encode_state_t* spandspEncoder() { return bench_peers::spandspG722Encoder(frame); }

Payloads viaSpandsp() {
    g722_encode_state_t* s = spandspEncoder();
    const auto x = halved(second());
    Payloads out;
    for (std::size_t i = 0; i < x.size(); i += frame) {
        std::vector<std::uint8_t> p(frame / 2);
        p.resize(static_cast<std::size_t>(g722_encode(s, p.data(), x.data() + i, frame)));
        out.push_back(std::move(p));
    }
    g722_encode_free(s);
    return out;
}

void checkG722(benchmark::State& state) {
    if (viaPath(Rtp::Codec::G722::Info()) != viaSpandsp())
        state.SkipWithError("the path and spandsp disagree");
}

// The whole path, and our binding's encoder alone, for codec `Info`; `check` compares the path's
// payloads with the bare peer's before anything is timed.
template <class Info, void (*check)(benchmark::State&)> void BM_EncoderPath_Path(benchmark::State& state) {
    check(state);
    const Info info;
    CopyingSink sink;
    Rtp::Private::AudioIo::EncoderBasic path(sink, info.clockRate(), rate, info.audioCodecInfoCreateEncoder(parameters()));
    const auto& x = second();
    for (auto _ : state)
        feedPath(path, x);
    state.SetLabel("per second of audio");
}

template <class Info, void (*check)(benchmark::State&)> void BM_EncoderPath_Binding(benchmark::State& state) {
    check(state);
    auto encoder = Info().audioCodecInfoCreateEncoder(parameters());
    const auto& x = second();
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(encoder->maximumPayloadSize()));
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); i += frame)
            benchmark::DoNotOptimize(
                encoder->audioEncoderEncode(payload, std::span<const std::int16_t>(x.data() + i, frame)));
    }
    state.SetLabel("per second of audio");
}

void BM_EncoderPath_G722_Spandsp(benchmark::State& state) {
    checkG722(state);
    g722_encode_state_t* s = spandspEncoder();
    const auto x = halved(second());
    std::uint8_t payload[frame / 2];
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); i += frame) {
            benchmark::DoNotOptimize(g722_encode(s, payload, x.data() + i, frame));
            benchmark::ClobberMemory();
        }
    }
    g722_encode_free(s);
    state.SetLabel("per second of audio");
}

// ---- Opus: the binding's defaults (VoIP, mono, no complexity or bit rate set, no FEC, no DTX, VBR).

using OpusHandle = bench_peers::OpusEncoderHandle;

OpusHandle bareOpus() { return bench_peers::bareOpusEncoder(rate, frame, opusMaximumPayload); }

Payloads viaLibopus() {
    OpusHandle e = bareOpus();
    const auto& x = second();
    Payloads out;
    for (std::size_t i = 0; i < x.size(); i += frame) {
        std::vector<std::uint8_t> p(opusMaximumPayload);
        const int n = opus_encode(e.get(), x.data() + i, frame, p.data(), opusMaximumPayload);
        p.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        out.push_back(std::move(p));
    }
    return out;
}

void checkOpus(benchmark::State& state) {
    if (viaPath(Rtp::Codec::Opus::Info()) != viaLibopus())
        state.SkipWithError("the path and libopus disagree");
}

void BM_EncoderPath_Opus_Libopus(benchmark::State& state) {
    checkOpus(state);
    OpusHandle e = bareOpus();
    const auto& x = second();
    std::uint8_t payload[opusMaximumPayload];
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); i += frame) {
            benchmark::DoNotOptimize(opus_encode(e.get(), x.data() + i, frame, payload, opusMaximumPayload));
            benchmark::ClobberMemory();
        }
    }
    state.SetLabel("per second of audio");
}

BENCHMARK(BM_EncoderPath_Path<Rtp::Codec::G722::Info, checkG722>)->Name("BM_EncoderPath_G722_Path")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPath_Binding<Rtp::Codec::G722::Info, checkG722>)->Name("BM_EncoderPath_G722_Binding")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPath_G722_Spandsp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPath_Path<Rtp::Codec::Opus::Info, checkOpus>)->Name("BM_EncoderPath_Opus_Path")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPath_Binding<Rtp::Codec::Opus::Info, checkOpus>)->Name("BM_EncoderPath_Opus_Binding")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncoderPath_Opus_Libopus)->Unit(benchmark::kMicrosecond);

} // namespace
