// AMR-WB: CPU time to decode one second of speech (50 frames), ours against opencore's decoder, in the
// lowest, a middle and the highest mode. Frames come from vo-amrwbenc encoding espeak-ng speech rendered
// to 16 kHz by sox (a synthetic vowel-like signal when those tools are missing). Both decoders keep their
// state across iterations, as a call would; before timing, both decode the whole stream from a fresh
// state and must agree sample for sample.
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <benchmark/benchmark.h>

#include "bench_speech.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/amrwb/amrwb_core.h"

namespace {

constexpr std::size_t second_frames = 50;
constexpr std::size_t frame_samples = Codecs::amrwb_frame_samples;

const std::vector<std::int16_t>& speech() {
    static const std::vector<std::int16_t> samples =
        bench_speech::render("amrwb", 16000, second_frames * frame_samples, 30);
    return samples;
}

// The first second of speech as frames of `mode`, each padded to the largest frame size.
std::vector<std::array<std::uint8_t, 64>> frames_of(int mode) {
    void* encoder = E_IF_init();
    std::vector<std::array<std::uint8_t, 64>> frames(second_frames);
    for (std::size_t f = 0; f < second_frames; ++f) {
        frames[f].fill(0);
        E_IF_encode(encoder, mode, speech().data() + f * frame_samples, frames[f].data(), 0);
    }
    E_IF_exit(encoder);
    return frames;
}

bool decoders_agree(const std::vector<std::array<std::uint8_t, 64>>& frames) {
    void* peer = D_IF_init();
    Codecs::AmrwbDecoderCore ours;
    bool same = true;
    for (auto frame : frames) {
        std::array<std::int16_t, frame_samples> a{}, b{};
        D_IF_decode(peer, frame.data(), a.data(), 0);
        ours.decode(b, frame, 0);
        same = same && a == b;
    }
    D_IF_exit(peer);
    return same;
}

void BM_AmrwbDecodeOurs(benchmark::State& state) {
    const auto frames = frames_of(static_cast<int>(state.range(0)));
    if (!decoders_agree(frames)) {
        state.SkipWithError("decoders disagree");
        return;
    }
    Codecs::AmrwbDecoderCore decoder;
    std::array<std::int16_t, frame_samples> out{};
    std::array<std::uint8_t, 64> scratch{};
    for (auto _ : state) {
        for (const auto& frame : frames) {
            scratch = frame;
            benchmark::DoNotOptimize(decoder.decode(out, scratch, 0));
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_AmrwbDecodeOpencore(benchmark::State& state) {
    const auto frames = frames_of(static_cast<int>(state.range(0)));
    if (!decoders_agree(frames)) {
        state.SkipWithError("decoders disagree");
        return;
    }
    void* decoder = D_IF_init();
    std::array<std::int16_t, frame_samples> out{};
    for (auto _ : state) {
        for (const auto& frame : frames)
            D_IF_decode(decoder, frame.data(), out.data(), 0);
        benchmark::DoNotOptimize(out.data());
    }
    D_IF_exit(decoder);
}

} // namespace

// Interleaved per mode, so both sides see the same machine load.
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(8)->Unit(benchmark::kMillisecond);
