// The sample-rate converter against speexdsp, per second of 16-bit audio converted in 20 ms blocks, as
// the audio hub converts it. speexdsp runs at quality 3, the lowest level whose images and stop band are
// no worse than ours in the converter's quality sweep (krel/tests/sample_rate_converter_test.cpp).
// Ours runs twice: with the kernels the processor picks (256-bit where it has AVX2) and with the 128-bit
// baseline every x86-64 has. Each side keeps one converter across all iterations; before timing, both
// convert a second of a 1 kHz tone and must fill every block, give the same number of samples, the same
// tone level within 0.05 dB, and a clean tone (what is left besides the 1 kHz sinusoid at least 60 dB
// down).

#include "krel_cpu_features.h"
#include "krel_sample_rate_converter.h"

#include <benchmark/benchmark.h>

#include <speex/speex_resampler.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

namespace {

constexpr int speex_quality = 3;

std::vector<std::int16_t> tone(int rate, int count) {
    std::vector<std::int16_t> x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        x[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * 3.141592653589793 * 1000 * i / rate)));
    return x;
}

constexpr double pi = 3.141592653589793;

double rms(const std::vector<std::int16_t>& y) {
    double s = 0;
    for (std::size_t i = y.size() / 4; i < y.size(); ++i)
        s += double(y[i]) * y[i];
    return std::sqrt(s / double(y.size() - y.size() / 4));
}

// What is left of y over its last three quarters (750 whole periods at every rate here) once the best
// 1 kHz sinusoid is taken out, relative to that sinusoid, in dB.
double residual_db(const std::vector<std::int16_t>& y, int rate) {
    const std::size_t from = y.size() / 4, n = y.size() - from;
    double a = 0, b = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double t = 2 * pi * 1000 * double(i) / rate;
        a += y[i] * std::sin(t);
        b += y[i] * std::cos(t);
    }
    a *= 2.0 / double(n);
    b *= 2.0 / double(n);
    double left = 0, fit = 0;
    for (std::size_t i = from; i < y.size(); ++i) {
        const double t = 2 * pi * 1000 * double(i) / rate, f = a * std::sin(t) + b * std::cos(t);
        left += (y[i] - f) * (y[i] - f);
        fit += f * f;
    }
    return 10 * std::log10(left / fit);
}

struct ours_side {
    ours_side(int in_rate, int out_rate) : ours_side(in_rate, out_rate, true) {}
    // Blocks of 20 ms; 20 ms of every rate here is a whole number of the ratio's periods.
    bool convert(const std::int16_t* in, std::int16_t* out) {
        return converter.process(krel::array_ref<std::int16_t>(out, out_block),
                                 krel::array_const_ref<std::int16_t>(in, in_block)) == out_block;
    }
    krel::dsp::sample_rate_converter converter;
    std::int32_t in_block, out_block;

protected:
    ours_side(int in_rate, int out_rate, bool wide)
        : converter(build(in_rate, out_rate, wide)), in_block(in_rate / 50), out_block(out_rate / 50) {}

private:
    static krel::dsp::sample_rate_converter build(int in_rate, int out_rate, bool wide) {
        // The stages pick their kernels when they are built.
        std::optional<krel::cpu::hidden::scoped_restriction> restriction;
        if (!wide) {
            krel::cpu::feature_set allowed;
            for (auto& w : allowed.words)
                w = ~std::uint64_t{0};
            allowed.clear(krel::cpu::feature::avx2);
            restriction.emplace(allowed);
        }
        return krel::dsp::sample_rate_converter(krel::dsp::make_resampling_ratio(out_rate, in_rate));
    }
};

struct ours_128_bit_side : ours_side {
    ours_128_bit_side(int in_rate, int out_rate) : ours_side(in_rate, out_rate, false) {}
};

struct speex_side {
    speex_side(int in_rate, int out_rate) : in_block(in_rate / 50), out_block(out_rate / 50) {
        int err = 0;
        st = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate),
                                  speex_quality, &err);
    }
    ~speex_side() { speex_resampler_destroy(st); }
    bool convert(const std::int16_t* in, std::int16_t* out) {
        spx_uint32_t in_len = static_cast<spx_uint32_t>(in_block), out_len = static_cast<spx_uint32_t>(out_block);
        speex_resampler_process_int(st, 0, in, &in_len, out, &out_len);
        return in_len == static_cast<spx_uint32_t>(in_block) && out_len == static_cast<spx_uint32_t>(out_block);
    }
    SpeexResamplerState* st;
    std::int32_t in_block, out_block;
};

// One second in 20 ms blocks; empty when a block is not filled or not wholly consumed.
template <class Side> std::vector<std::int16_t> convert_second(Side& side, const std::vector<std::int16_t>& x) {
    std::vector<std::int16_t> y(static_cast<std::size_t>(side.out_block) * 50);
    for (int b = 0; b < 50; ++b)
        if (!side.convert(x.data() + b * side.in_block, y.data() + b * side.out_block))
            return {};
    return y;
}

template <class Side> void BM_Resample(benchmark::State& state) {
    const int in_rate = static_cast<int>(state.range(0)), out_rate = static_cast<int>(state.range(1));
    const auto x = tone(in_rate, in_rate);
    {
        Side a(in_rate, out_rate);
        speex_side b(in_rate, out_rate);
        const auto ya = convert_second(a, x), yb = convert_second(b, x);
        if (ya.empty() || ya.size() != yb.size() || std::fabs(20 * std::log10(rms(ya) / rms(yb))) > 0.05 ||
            residual_db(ya, out_rate) > -60 || residual_db(yb, out_rate) > -60)
            state.SkipWithError("ours and speexdsp disagree on the tone");
    }
    Side side(in_rate, out_rate);
    std::vector<std::int16_t> y(static_cast<std::size_t>(side.out_block) * 50);
    for (auto _ : state) {
        for (int b = 0; b < 50; ++b)
            side.convert(x.data() + b * side.in_block, y.data() + b * side.out_block);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetLabel("per second of audio");
}

void pairs(benchmark::internal::Benchmark* b) {
    b->Args({16000, 48000})->Args({48000, 16000})->Args({8000, 48000})->Args({48000, 8000})->Args({44100, 48000})
        ->Args({48000, 44100});
}

BENCHMARK(BM_Resample<ours_side>)->Apply(pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample<ours_128_bit_side>)->Apply(pairs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resample<speex_side>)->Apply(pairs)->Unit(benchmark::kMicrosecond);

} // namespace
