// AMR-WB: CPU time to decode one second of speech (50 frames), ours against opencore's decoder, and to
// encode it, ours against vo-amrwbenc, in the lowest, a middle and the highest mode. Frames come from
// vo-amrwbenc encoding espeak-ng speech rendered to 16 kHz by sox (a synthetic vowel-like signal when
// those tools are missing). Both decoders keep their state across iterations, as a call would; before
// timing, both decode the whole stream from a fresh state and must agree sample for sample.
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <benchmark/benchmark.h>

#include "bench_speech.h"

#include <algorithm>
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

// The encoders search differently (floating point against fixed point), so their frames differ; before
// timing, both must write frames of the mode's size throughout and ours must decode (by opencore) to
// speech within 0.75 dB of the peer's SNR.
bool encoders_comparable(int mode) {
    void* peer = E_IF_init();
    void* peer_decoder = D_IF_init();
    void* our_decoder = D_IF_init();
    Codecs::AmrwbEncoderCore ours;
    double signal = 0, noise_ours = 0, noise_peer = 0;
    std::vector<std::int16_t> decoded_ours, decoded_peer;
    bool sizes = true;
    for (std::size_t f = 0; f < second_frames; ++f) {
        std::array<std::uint8_t, 64> a{}, b{};
        const int na = E_IF_encode(peer, mode, speech().data() + f * frame_samples, a.data(), 0);
        std::array<std::int16_t, frame_samples> input;
        std::copy_n(speech().data() + f * frame_samples, frame_samples, input.begin());
        const int nb = ours.encode(std::span<std::uint8_t, Codecs::amrwb_max_frame_bytes>(b.data(), 61), input,
                                   static_cast<std::int16_t>(mode), 0);
        sizes = sizes && na == nb && nb == Codecs::amrwb_frame_size(mode);
        std::array<std::int16_t, frame_samples> pa{}, pb{};
        D_IF_decode(peer_decoder, a.data(), pa.data(), 0);
        D_IF_decode(our_decoder, b.data(), pb.data(), 0);
        decoded_peer.insert(decoded_peer.end(), pa.begin(), pa.end());
        decoded_ours.insert(decoded_ours.end(), pb.begin(), pb.end());
    }
    constexpr std::size_t delay = 95;
    for (std::size_t i = 1600; i + delay < decoded_ours.size(); ++i) {
        const double r = speech()[i];
        signal += r * r;
        noise_ours += std::pow(decoded_ours[i + delay] - r, 2);
        noise_peer += std::pow(decoded_peer[i + delay] - r, 2);
    }
    E_IF_exit(peer);
    D_IF_exit(peer_decoder);
    D_IF_exit(our_decoder);
    const double snr_ours = 10 * std::log10(signal / noise_ours), snr_peer = 10 * std::log10(signal / noise_peer);
    return sizes && snr_ours > snr_peer - 0.75;
}

void BM_AmrwbEncodeOurs(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    if (!encoders_comparable(mode)) {
        state.SkipWithError("encoders not comparable");
        return;
    }
    Codecs::AmrwbEncoderCore encoder;
    std::array<std::uint8_t, Codecs::amrwb_max_frame_bytes> out{};
    std::array<std::int16_t, frame_samples> input{};
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f) {
            std::copy_n(speech().data() + f * frame_samples, frame_samples, input.begin());
            benchmark::DoNotOptimize(encoder.encode(out, input, static_cast<std::int16_t>(mode), 0));
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_AmrwbEncodeVoAmrwbenc(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    if (!encoders_comparable(mode)) {
        state.SkipWithError("encoders not comparable");
        return;
    }
    void* encoder = E_IF_init();
    std::array<std::uint8_t, 64> out{};
    std::array<std::int16_t, frame_samples> input{};
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f) {
            std::copy_n(speech().data() + f * frame_samples, frame_samples, input.begin());
            benchmark::DoNotOptimize(E_IF_encode(encoder, mode, input.data(), out.data(), 0));
        }
        benchmark::DoNotOptimize(out.data());
    }
    E_IF_exit(encoder);
}

} // namespace

// Interleaved per mode, so both sides see the same machine load.
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOurs)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbDecodeOpencore)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeOurs)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeVoAmrwbenc)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeOurs)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeVoAmrwbenc)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeOurs)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrwbEncodeVoAmrwbenc)->Arg(8)->Unit(benchmark::kMillisecond);
