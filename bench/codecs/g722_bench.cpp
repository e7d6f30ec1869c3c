// G.722 at 64 kbit/s, ours against spandsp, per second of 16 kHz audio coded in 20 ms frames (320
// samples, 160 bytes) as a call codes it. Each side keeps one coder state across all iterations, as a
// call keeps its coder; both code the same speech-like signal, and their bytes and samples are checked
// equal before timing.

#include "codecs/g722/g722_core.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// After <cmath>: spandsp's telephony.h declares the rounding functions itself otherwise.
#include <spandsp/telephony.h>
#include <spandsp/g722.h>

namespace {

constexpr int rate = 16000;
constexpr int frame = 320;

// One second of a voiced-sounding signal: a 140 Hz buzz with formant-like harmonics, a syllable-rate
// envelope and some noise, so both bands and the quantiser's whole range get work.
std::vector<std::int16_t> speech_like() {
    std::vector<std::int16_t> x(rate);
    std::uint32_t seed = 1;
    for (int i = 0; i < rate; ++i) {
        const double t = double(i) / rate;
        double v = 0;
        for (int h = 1; h < 40; ++h) {
            const double f = 140.0 * h;
            const double formant = std::exp(-std::pow((f - 700) / 300, 2)) + 0.5 * std::exp(-std::pow((f - 2200) / 400, 2)) +
                                   0.2 * std::exp(-std::pow((f - 5000) / 900, 2));
            v += formant * std::sin(2 * 3.141592653589793 * f * t) / h;
        }
        seed = seed * 1664525u + 1013904223u;
        const double envelope = 0.5 + 0.5 * std::sin(2 * 3.141592653589793 * 4 * t);
        v = 9000 * envelope * v + 300 * ((double(seed >> 8) / double(1u << 24)) - 0.5);
        x[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return x;
}

const std::vector<std::int16_t>& input() {
    static const std::vector<std::int16_t> x = speech_like();
    return x;
}

std::vector<std::uint8_t> encode_ours(Codecs::g722_core_state& s, const std::vector<std::int16_t>& x) {
    std::vector<std::uint8_t> out(x.size() / 2);
    for (std::size_t i = 0; i < x.size(); i += frame)
        Codecs::g722_core_encode_block(&s, x.data() + i, frame, out.data() + i / 2);
    return out;
}

std::vector<std::uint8_t> encode_spandsp(g722_encode_state_t* s, const std::vector<std::int16_t>& x) {
    std::vector<std::uint8_t> out(x.size() / 2);
    for (std::size_t i = 0; i < x.size(); i += frame)
        g722_encode(s, out.data() + i / 2, x.data() + i, frame);
    return out;
}

std::vector<std::int16_t> decode_ours(Codecs::g722_core_state& s, const std::vector<std::uint8_t>& c) {
    std::vector<std::int16_t> out(c.size() * 2);
    for (std::size_t i = 0; i < c.size(); i += frame / 2)
        Codecs::g722_core_decode_block(&s, c.data() + i, frame / 2, out.data() + 2 * i, 1);
    return out;
}

std::vector<std::int16_t> decode_spandsp(g722_decode_state_t* s, const std::vector<std::uint8_t>& c) {
    std::vector<std::int16_t> out(c.size() * 2);
    for (std::size_t i = 0; i < c.size(); i += frame / 2)
        g722_decode(s, out.data() + 2 * i, c.data() + i, frame / 2);
    return out;
}

Codecs::g722_core_state fresh_encoder() {
    Codecs::g722_core_state s;
    Codecs::g722_core_reset_tx(Codecs::g722_core_clear(&s));
    return s;
}

Codecs::g722_core_state fresh_decoder() {
    Codecs::g722_core_state s;
    Codecs::g722_core_reset_rx(Codecs::g722_core_clear(&s));
    return s;
}

// Both coders, fresh, give the same bytes and samples; a benchmark that compared different work would
// mean nothing.
void check_equal(benchmark::State& state) {
    auto ours_tx = fresh_encoder();
    g722_encode_state_t* theirs_tx = g722_encode_init(nullptr, 64000, 0);
    const auto a = encode_ours(ours_tx, input());
    const auto b = encode_spandsp(theirs_tx, input());
    g722_encode_free(theirs_tx);
    auto ours_rx = fresh_decoder();
    g722_decode_state_t* theirs_rx = g722_decode_init(nullptr, 64000, 0);
    const bool same = a == b && decode_ours(ours_rx, a) == decode_spandsp(theirs_rx, a);
    g722_decode_free(theirs_rx);
    if (!same)
        state.SkipWithError("ours and spandsp disagree");
}

void BM_G722Encode_Ours(benchmark::State& state) {
    check_equal(state);
    auto s = fresh_encoder();
    const auto& x = input();
    std::vector<std::uint8_t> out(x.size() / 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); i += frame)
            Codecs::g722_core_encode_block(&s, x.data() + i, frame, out.data() + i / 2);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per second of audio");
}

void BM_G722Encode_Spandsp(benchmark::State& state) {
    check_equal(state);
    g722_encode_state_t* s = g722_encode_init(nullptr, 64000, 0);
    const auto& x = input();
    std::vector<std::uint8_t> out(x.size() / 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < x.size(); i += frame)
            g722_encode(s, out.data() + i / 2, x.data() + i, frame);
        benchmark::DoNotOptimize(out.data());
    }
    g722_encode_free(s);
    state.SetLabel("per second of audio");
}

void BM_G722Decode_Ours(benchmark::State& state) {
    check_equal(state);
    auto tx = fresh_encoder();
    const auto codes = encode_ours(tx, input());
    auto s = fresh_decoder();
    std::vector<std::int16_t> out(codes.size() * 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < codes.size(); i += frame / 2)
            Codecs::g722_core_decode_block(&s, codes.data() + i, frame / 2, out.data() + 2 * i, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per second of audio");
}

void BM_G722Decode_Spandsp(benchmark::State& state) {
    check_equal(state);
    auto tx = fresh_encoder();
    const auto codes = encode_ours(tx, input());
    g722_decode_state_t* s = g722_decode_init(nullptr, 64000, 0);
    std::vector<std::int16_t> out(codes.size() * 2);
    for (auto _ : state) {
        for (std::size_t i = 0; i < codes.size(); i += frame / 2)
            g722_decode(s, out.data() + 2 * i, codes.data() + i, frame / 2);
        benchmark::DoNotOptimize(out.data());
    }
    g722_decode_free(s);
    state.SetLabel("per second of audio");
}

BENCHMARK(BM_G722Encode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G722Encode_Spandsp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G722Decode_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G722Decode_Spandsp)->Unit(benchmark::kMicrosecond);

} // namespace
