// G.729 Annex A: CPU time to code and to decode one second of speech (100 frames), ours against bcg729.
// Both sides keep their coder state across iterations, as a call would. The speech is espeak-ng rendered
// to 8 kHz by sox (a synthetic vowel-like signal when those tools are missing). Before timing, each side's
// frames are decoded by bcg729 and must come out as close to the input as bcg729's own.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <benchmark/benchmark.h>

#include "bench_speech.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/g729a/g729a_core.h"

namespace {

constexpr std::size_t second_frames = 100;

const std::vector<std::int16_t>& speech() {
    static const std::vector<std::int16_t> samples = bench_speech::render("g729a", 8000, second_frames * 80, 20);
    return samples;
}

std::vector<std::uint8_t> ours_encode_all(const std::vector<std::int16_t>& in) {
    Codecs::g729a_core_state state;
    Codecs::g729a_core_init_encoder(state);
    std::vector<std::uint8_t> out(in.size() / 8);
    for (std::size_t f = 0; f < in.size() / 80; ++f) {
        Codecs::g729a_core_encode(std::span<const std::int16_t, 80>(in.data() + f * 80, 80),
                                  std::span<std::uint8_t, 10>(out.data() + f * 10, 10), state);
    }
    return out;
}

std::vector<std::uint8_t> bcg729_encode_all(const std::vector<std::int16_t>& in) {
    auto* context = initBcg729EncoderChannel(0);
    std::vector<std::uint8_t> out(in.size() / 8);
    for (std::size_t f = 0; f < in.size() / 80; ++f) {
        std::uint8_t length = 0;
        bcg729Encoder(context, in.data() + f * 80, out.data() + f * 10, &length);
    }
    closeBcg729EncoderChannel(context);
    return out;
}

// SNR in dB of bcg729's decoding of the frames against the input (the coder delay is 40 samples).
double heard_snr(const std::vector<std::int16_t>& in, const std::vector<std::uint8_t>& frames) {
    auto* context = initBcg729DecoderChannel();
    std::vector<std::int16_t> out(frames.size() * 8);
    for (std::size_t f = 0; f < frames.size() / 10; ++f) {
        bcg729Decoder(context, frames.data() + f * 10, 10, 0, 0, 0, out.data() + f * 80);
    }
    closeBcg729DecoderChannel(context);
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t n = 840; n < out.size(); ++n) {
        signal += double(in[n - 40]) * in[n - 40];
        noise += (double(out[n]) - in[n - 40]) * (double(out[n]) - in[n - 40]);
    }
    return 10.0 * std::log10(signal / (noise + 1.0));
}

bool equally_good(benchmark::State& state) {
    const auto& in = speech();
    const double ours = heard_snr(in, ours_encode_all(in));
    const double theirs = heard_snr(in, bcg729_encode_all(in));
    if (ours < theirs - 1.0) {
        state.SkipWithError("our frames decode worse than bcg729's");
        return false;
    }
    return true;
}

void G729a_Encode_Ours(benchmark::State& state) {
    if (!equally_good(state)) return;
    const auto& in = speech();
    Codecs::g729a_core_state coder;
    Codecs::g729a_core_init_encoder(coder);
    std::uint8_t frame[10];
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f, at = (at + 80) % in.size()) {
            Codecs::g729a_core_encode(std::span<const std::int16_t, 80>(in.data() + at, 80), frame, coder);
            benchmark::DoNotOptimize(frame);
        }
    }
    state.SetLabel("per second of audio");
}
BENCHMARK(G729a_Encode_Ours)->Unit(benchmark::kMillisecond);

void G729a_Encode_Bcg729(benchmark::State& state) {
    const auto& in = speech();
    auto* context = initBcg729EncoderChannel(0);
    std::uint8_t frame[10];
    std::uint8_t length = 0;
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f, at = (at + 80) % in.size()) {
            bcg729Encoder(context, in.data() + at, frame, &length);
            benchmark::DoNotOptimize(frame);
        }
    }
    closeBcg729EncoderChannel(context);
    state.SetLabel("per second of audio");
}
BENCHMARK(G729a_Encode_Bcg729)->Unit(benchmark::kMillisecond);

// Both decoders take the same frames (bcg729's, so the comparison favours neither encoder).
void G729a_Decode_Ours(benchmark::State& state) {
    static const auto frames = bcg729_encode_all(speech());
    Codecs::g729a_core_state coder;
    Codecs::g729a_core_init_decoder(coder);
    std::int16_t pcm[80];
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f, at = (at + 10) % frames.size()) {
            Codecs::g729a_core_decode(std::span<const std::uint8_t>(frames.data() + at, 10), pcm, coder);
            benchmark::DoNotOptimize(pcm);
        }
    }
    state.SetLabel("per second of audio");
}
BENCHMARK(G729a_Decode_Ours)->Unit(benchmark::kMillisecond);

void G729a_Decode_Bcg729(benchmark::State& state) {
    static const auto frames = bcg729_encode_all(speech());
    auto* context = initBcg729DecoderChannel();
    std::int16_t pcm[80];
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < second_frames; ++f, at = (at + 10) % frames.size()) {
            bcg729Decoder(context, frames.data() + at, 10, 0, 0, 0, pcm);
            benchmark::DoNotOptimize(pcm);
        }
    }
    closeBcg729DecoderChannel(context);
    state.SetLabel("per second of audio");
}
BENCHMARK(G729a_Decode_Bcg729)->Unit(benchmark::kMillisecond);

} // namespace
