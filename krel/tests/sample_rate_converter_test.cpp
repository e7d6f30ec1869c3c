#include "krel_sample_rate_converter.h"

#include "krel_cpu_features.h"
#include "krel_diagnostic_text.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <gtest/gtest.h>

#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

using krel::dsp::make_resampling_ratio;
using krel::dsp::resampling_ratio;
using krel::dsp::sample_rate_converter;

constexpr double pi = 3.14159265358979323846;

resampling_ratio ratio_of(int out_rate, int in_rate) { return make_resampling_ratio(out_rate, in_rate); }

std::string text(resampling_ratio r) {
    const krel::string s = krel::string::format("%{}", r);
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

template <class T> std::vector<T> run(sample_rate_converter& c, const std::vector<T>& in) {
    std::vector<T> out(static_cast<std::size_t>(c.output_length(static_cast<std::int32_t>(in.size()))));
    const std::int32_t n = c.process(krel::array_ref<T>(out.data(), static_cast<std::int32_t>(out.size())),
                                     krel::array_const_ref<T>(in.data(), static_cast<std::int32_t>(in.size())));
    EXPECT_EQ(n, static_cast<std::int32_t>(out.size()));
    return out;
}

std::vector<double> sine(double frequency, double rate, int count, double amplitude = 0.5) {
    std::vector<double> x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        x[static_cast<std::size_t>(i)] = amplitude * std::sin(2 * pi * frequency * i / rate);
    return x;
}

std::vector<double> noise(int count, unsigned seed) {
    std::vector<double> x(static_cast<std::size_t>(count));
    for (auto& v : x) {
        seed = seed * 1664525u + 1013904223u;
        v = (double(seed >> 8) / double(1u << 24)) - 0.5;
    }
    return x;
}

TEST(ResamplingRatio, ReducedAndPrinted) {
    const struct {
        int out_rate, in_rate;
        resampling_ratio expect;
        const char* text;
    } cases[] = {
        {48000, 44100, {147, 160}, "160/147"}, {48000, 16000, {1, 3}, "3/1"}, {8000, 48000, {6, 1}, "1/6"},
        {16000, 16000, {1, 1}, "1/1"},         {-48000, 16000, {1, -3}, "-3/1"}, {96000, 8000, {1, 12}, "12/1"},
        {0, 8000, {1, 0}, "0/1"},              {0, 0, {0, 0}, "0/0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ratio_of(c.out_rate, c.in_rate), c.expect);
        EXPECT_EQ(text(ratio_of(c.out_rate, c.in_rate)), c.text);
    }
}

TEST(SampleRateConverter, SingleStageShapes) {
    krel::dsp::src_core_optimized up(ratio_of(16000, 8000));
    EXPECT_EQ(up.taps_per_phase(), 24);
    EXPECT_EQ(up.output_area_length(), 2);
    sample_rate_converter c(ratio_of(16000, 8000));
    EXPECT_EQ(c.output_length(160), 320);
    EXPECT_EQ(run(c, std::vector<std::int16_t>(160, 1000)).size(), 320u);

    krel::dsp::src_core_optimized down(ratio_of(8000, 48000));
    EXPECT_EQ(down.taps_per_phase(), 144);
    EXPECT_EQ(down.phase_counter(), 1);
    down.push(0.5);
    EXPECT_EQ(down.produced(), 1);
    for (int i = 0; i < 5; ++i) {
        down.push(0.5);
        EXPECT_EQ(down.produced(), 0);
    }
    down.push(0.5);
    EXPECT_EQ(down.produced(), 1);
}

TEST(SampleRateConverter, StageChoice) {
    // Listed ratios run their fixed stages; the product of the stages is the ratio and no stage has a
    // term above 9.
    const struct {
        int out_rate, in_rate;
        std::vector<resampling_ratio> stages;
    } cases[] = {
        {48000, 44100, {{7, 8}, {3, 4}, {7, 5}}},
        {8000, 44100, {{9, 2}, {7, 8}, {7, 5}}},
        {96000, 8000, {{1, 4}, {1, 3}}},
        {192000, 11025, {{7, 8}, {7, 8}, {3, 5}, {1, 8}}},
        {44100, 8000, {{8, 9}, {5, 7}, {2, 7}}},
        {2000, 48000, {{8, 1}, {3, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in_rate) + " -> " + std::to_string(c.out_rate));
        sample_rate_converter converter(ratio_of(c.out_rate, c.in_rate));
        const auto stages = converter.stage_ratios();
        ASSERT_EQ(stages.size(), static_cast<std::int32_t>(c.stages.size()));
        for (std::int32_t i = 0; i < stages.size(); ++i)
            EXPECT_EQ(stages[i], c.stages[static_cast<std::size_t>(i)]) << i;
    }
    // 12000 -> 88200 (147/20) and 50000 -> 48000 (24/25) are not listed: planned cascades that raise the
    // rate first.
    for (auto [out_rate, in_rate] : {std::pair{88200, 12000}, {48000, 50000}, {7000, 11025}, {100000, 11025}}) {
        SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
        sample_rate_converter converter(ratio_of(out_rate, in_rate));
        const auto stages = converter.stage_ratios();
        ASSERT_GE(stages.size(), 2);
        long long up = 1, down = 1;
        double rate = in_rate;
        for (const auto& s : stages) {
            EXPECT_LE(std::max(s.input, s.output), 9);
            up *= s.output;
            down *= s.input;
            rate = rate * s.output / s.input;
            EXPECT_GE(rate + 1e-6, std::min(in_rate, out_rate));
        }
        EXPECT_EQ(up * in_rate, down * out_rate);
        EXPECT_FALSE(converter.is_pass_through());
    }
}

// A ratio that no cascade of small stages reaches is refused rather than passed through at the wrong
// speed; so is a term that is not positive.
TEST(SampleRateConverter, RefusesWhatItCannotConvert) {
    for (resampling_ratio r : {ratio_of(11025, 11000), ratio_of(8000, 7919), ratio_of(48000, 0),
                               ratio_of(-16000, 8000), resampling_ratio{0, 0}}) {
        SCOPED_TRACE(text(r));
        EXPECT_THROW(sample_rate_converter{r}, krel::general_exception);
    }
}

// 50000 -> 48000 converts: a 1 kHz tone comes out at 1 kHz of the output rate.
TEST(SampleRateConverter, UnlistedRatioConverts) {
    sample_rate_converter c(ratio_of(48000, 50000));
    const auto out = run(c, sine(1000, 50000, 50000));
    ASSERT_EQ(out.size(), 48000u);
    // Fit at the output rate: a clean 1 kHz sine of the input's amplitude.
    double ss = 0, cc = 0, xs = 0, xc = 0, residual = 0;
    for (std::size_t i = 4800; i < out.size(); ++i) {
        const double s = std::sin(2 * pi * 1000 * double(i) / 48000), k = std::cos(2 * pi * 1000 * double(i) / 48000);
        ss += s * s;
        cc += k * k;
        xs += out[i] * s;
        xc += out[i] * k;
    }
    const double a = xs / ss, b = xc / cc;
    EXPECT_NEAR(std::hypot(a, b), 0.5, 1e-3);
    for (std::size_t i = 4800; i < out.size(); ++i) {
        const double e = out[i] - a * std::sin(2 * pi * 1000 * double(i) / 48000) - b * std::cos(2 * pi * 1000 * double(i) / 48000);
        residual += e * e;
    }
    EXPECT_LT(10 * std::log10(residual / (0.125 * double(out.size() - 4800))), -60.0);
}

TEST(SampleRateConverter, PassThrough) {
    sample_rate_converter c(ratio_of(16000, 16000));
    EXPECT_TRUE(c.is_pass_through());
    EXPECT_EQ(&sample_rate_converter::one_to_one(), &sample_rate_converter::one_to_one());
    EXPECT_EQ(c.get_ratio(), (resampling_ratio{1, 1}));
    EXPECT_EQ(c.clone(), nullptr);
    EXPECT_EQ(c.output_length(77), 77);
    EXPECT_EQ(c.input_length(77), 77);
    EXPECT_EQ(c.initial_output_length(5), 5);
    EXPECT_EQ(c.initial_input_length(5), 5);
    std::vector<std::int16_t> in = {1, -2, 3, -32768, 32767};
    EXPECT_EQ(run(c, in), in);
    // A short output span is filled and reported as what it is.
    std::int16_t out[2] = {0, 0};
    EXPECT_EQ(c.process(krel::array_ref<std::int16_t>(out, 2), krel::array_const_ref<std::int16_t>(in.data(), 5)), 2);
    EXPECT_EQ(out[1], -2);
    sample_rate_converter copy = c;
    EXPECT_TRUE(copy.is_pass_through());
}

// 16-bit samples are the double path scaled by 32768, rounded half away from zero and clamped: a full
// scale step overshoots past 1.0 and must stick at the limits, never wrap.
TEST(SampleRateConverter, SixteenBitScaling) {
    std::vector<std::int16_t> in;
    for (int i = 0; i < 400; ++i)
        in.push_back(i / 50 % 2 ? 32767 : -32768);
    std::vector<double> as_double;
    for (auto s : in)
        as_double.push_back(s / 32768.0);
    for (auto r : {ratio_of(16000, 8000), ratio_of(8000, 16000), ratio_of(48000, 44100)}) {
        SCOPED_TRACE(text(r));
        sample_rate_converter a(r), b(r);
        const auto y16 = run(a, in);
        const auto yd = run(b, as_double);
        ASSERT_EQ(y16.size(), yd.size());
        bool overshoot = false;
        for (std::size_t i = 0; i < yd.size(); ++i) {
            const double scaled = std::round(yd[i] * 32768.0);
            EXPECT_EQ(y16[i], static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0))) << i;
            overshoot |= yd[i] >= 1.0;
        }
        EXPECT_TRUE(overshoot);
        sample_rate_converter f(r);
        std::vector<float> in_float(as_double.begin(), as_double.end());
        const auto yf = run(f, in_float);
        for (std::size_t i = 0; i < yd.size(); ++i)
            ASSERT_NEAR(yf[i], yd[i], 1e-6);
    }
}

// Any split of the input into blocks, each given an output span of output_length, yields the same
// samples as one call; the length operations agree with what process delivers.
TEST(SampleRateConverter, BlocksJoinAndLengthsHold) {
    const auto input = noise(3000, 7);
    for (auto r : {ratio_of(16000, 8000), ratio_of(8000, 48000), ratio_of(48000, 44100), ratio_of(8000, 44100),
                   ratio_of(96000, 8000), ratio_of(48000, 50000), ratio_of(3, 7)}) {
        SCOPED_TRACE(text(r));
        sample_rate_converter whole(r);
        EXPECT_EQ(whole.output_length(3000), whole.initial_output_length(3000));
        const auto expect = run(whole, input);

        sample_rate_converter blocks(r);
        std::vector<double> got;
        unsigned seed = 3;
        std::size_t at = 0;
        while (at < input.size()) {
            seed = seed * 1664525u + 1013904223u;
            const std::size_t n = std::min<std::size_t>(input.size() - at, (seed >> 20) % 97);
            std::vector<double> part(input.begin() + static_cast<long>(at), input.begin() + static_cast<long>(at + n));
            const auto out = run(blocks, part);
            got.insert(got.end(), out.begin(), out.end());
            at += n;
        }
        EXPECT_EQ(got, expect);

        // input_length(m) inputs give at least m outputs, one fewer gives less.
        sample_rate_converter probe(r);
        run(probe, std::vector<double>(input.begin(), input.begin() + 123));
        for (int m : {1, 2, 7, 160, 480}) {
            const std::int32_t need = probe.input_length(m);
            EXPECT_GE(probe.output_length(need), m) << m;
            if (need > 0) {
                EXPECT_LT(probe.output_length(need - 1), m) << m;
            }
            sample_rate_converter fresh(r);
            EXPECT_EQ(fresh.initial_input_length(m), fresh.input_length(m));
        }
        EXPECT_EQ(probe.input_length(0), 0);

        // Spans one short of output_length take the sample-by-sample path: the last input's last output
        // waits for the next call, and the stream is the same. (Only where every input yields outputs;
        // elsewhere the output that does not fit may belong to an earlier input and is dropped.)
        if (r.output % r.input != 0)
            continue;
        sample_rate_converter tight(r);
        got.clear();
        at = 0;
        while (at < input.size()) {
            const std::size_t n = std::min<std::size_t>(input.size() - at, 37);
            const std::int32_t room = tight.output_length(static_cast<std::int32_t>(n));
            std::vector<double> out(static_cast<std::size_t>(std::max(room - 1, 0)));
            const std::int32_t written =
                tight.process(krel::array_ref<double>(out.data(), static_cast<std::int32_t>(out.size())),
                              krel::array_const_ref<double>(input.data() + at, static_cast<std::int32_t>(n)));
            got.insert(got.end(), out.begin(), out.begin() + written);
            at += n;
        }
        std::vector<double> rest(static_cast<std::size_t>(tight.output_length(0)));
        tight.process(krel::array_ref<double>(rest.data(), static_cast<std::int32_t>(rest.size())), {});
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, expect);
    }
}

// A plain single stage written from the design (power-of-two ring, phase counter, one sum per output from
// the oldest tap) gives bit for bit what the converter gives, whichever way it groups its sums.
std::vector<double> plain_stage(resampling_ratio r, const std::vector<double>& in) {
    const int U = r.output, D = r.input, M = std::max(U, D), g = 24 * M, c = g / 2;
    const int taps = (24 * M + U - 1) / U;
    int H = 1;
    while (H < taps)
        H *= 2;
    auto i0 = [](double x) { return krel::math::bessel_i0(x); };
    auto w = [&](int n) {
        const double t = double(n - c) / c;
        return i0(7.856158 * std::sqrt(1 - t * t)) / std::fabs(i0(7.856158));
    };
    std::vector<double> h(static_cast<std::size_t>(g), 0.0);
    h[static_cast<std::size_t>(c)] = w(c) * U / M;
    for (int n = 0; n < c; ++n) {
        if (n % M == 0)
            continue;
        const double x = double(n - c) / M;
        h[static_cast<std::size_t>(n)] = w(n) * (double(U) / M) * std::sin(pi * x) / (pi * x);
    }
    for (int k = 1; k < c; ++k)
        h[static_cast<std::size_t>(c + k)] = h[static_cast<std::size_t>(c - k)];
    std::vector<double> ring(static_cast<std::size_t>(H), 0.0), out;
    int write = 0, phase = std::min(U, D);
    for (double x : in) {
        write -= 1;
        ring[static_cast<std::size_t>(write & (H - 1))] = x;
        for (int j = 0; j < U; ++j) {
            if (--phase != 0)
                continue;
            phase = D;
            double y = 0;
            for (int k = taps - 1; k >= 0; --k) {
                const int n = j + k * U;
                y += ring[static_cast<std::size_t>((write + k) & (H - 1))] * (n < g ? h[static_cast<std::size_t>(n)] : 0.0);
            }
            out.push_back(y);
        }
    }
    return out;
}

// Both forms of the vector kernels (256-bit where the processor has them, and the 128-bit baseline), over
// every shape they take: integer upsampling by each factor, and groups of outputs for one phase (U = 1) and
// for several, rising and falling, including every stage of the listed cascades. Blocks of random length
// start the groups at every phase and cross the history's compaction.
TEST(SampleRateConverter, SameSamplesAsThePlainDesign) {
    const auto input = noise(2500, 17);
    krel::cpu::feature_set without_avx2;
    for (auto& w : without_avx2.words)
        w = ~std::uint64_t{0};
    without_avx2.clear(krel::cpu::feature::avx2);
    for (bool wide : {true, false}) {
        std::optional<krel::cpu::hidden::scoped_restriction> restriction;
        if (!wide)
            restriction.emplace(without_avx2);
        for (auto r : {ratio_of(2, 1), ratio_of(3, 1), ratio_of(4, 1), ratio_of(5, 1), ratio_of(6, 1), ratio_of(7, 1),
                       ratio_of(8, 1), ratio_of(9, 1), ratio_of(1, 2), ratio_of(1, 3), ratio_of(1, 6), ratio_of(1, 9),
                       ratio_of(7, 8), ratio_of(8, 7), ratio_of(3, 4), ratio_of(4, 3), ratio_of(5, 7), ratio_of(7, 5),
                       ratio_of(5, 3), ratio_of(9, 8), ratio_of(8, 9), ratio_of(2, 9), ratio_of(4, 9), ratio_of(9, 4),
                       ratio_of(7, 2), ratio_of(2, 7), ratio_of(8, 3), ratio_of(3, 8)}) {
            SCOPED_TRACE(text(r) + (wide ? " detected" : " 128-bit"));
            const auto expect = plain_stage(r, input);
            sample_rate_converter whole(r);
            EXPECT_EQ(run(whole, input), expect);

            sample_rate_converter blocks(r);
            std::vector<double> got;
            unsigned seed = 5;
            for (std::size_t at = 0; at < input.size();) {
                seed = seed * 1664525u + 1013904223u;
                const std::size_t n = std::min<std::size_t>(input.size() - at, (seed >> 20) % 61);
                const auto out = run(blocks, std::vector<double>(input.begin() + static_cast<long>(at),
                                                                 input.begin() + static_cast<long>(at + n)));
                got.insert(got.end(), out.begin(), out.end());
                at += n;
            }
            EXPECT_EQ(got, expect);
        }
    }
}

// One input whose outputs do not fit: the rest waits and comes first in the next call.
TEST(SampleRateConverter, PendingOutputs) {
    for (auto r : {ratio_of(48000, 16000), ratio_of(96000, 8000)}) {
        SCOPED_TRACE(text(r));
        const auto input = noise(10, 11);
        sample_rate_converter reference(r);
        const auto expect = run(reference, input);

        sample_rate_converter c(r);
        std::vector<double> got(2);
        EXPECT_EQ(c.process(krel::array_ref<double>(got.data(), 2), krel::array_const_ref<double>(input.data(), 1)), 2);
        const std::int32_t rest = c.output_length(0);
        EXPECT_EQ(rest, r.output / r.input - 2);
        std::vector<double> more(static_cast<std::size_t>(c.output_length(9)));
        EXPECT_EQ(c.process(krel::array_ref<double>(more.data(), static_cast<std::int32_t>(more.size())),
                            krel::array_const_ref<double>(input.data() + 1, 9)),
                  static_cast<std::int32_t>(more.size()));
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got, expect);
    }
}

TEST(SampleRateConverter, ResetAndClone) {
    for (auto r : {ratio_of(48000, 44100), ratio_of(16000, 48000)}) {
        SCOPED_TRACE(text(r));
        const auto loud = noise(2000, 5);
        sample_rate_converter c(r);
        run(c, loud);
        // Leave outputs pending, then reset: nothing from before comes out.
        std::vector<double> one(1);
        c.process(krel::array_ref<double>(one.data(), 1), krel::array_const_ref<double>(loud.data(), 1));
        c.reset();
        EXPECT_EQ(c.output_length(0), 0);
        for (double y : run(c, std::vector<double>(500, 0.0)))
            ASSERT_EQ(y, 0.0);
        c.reset();
        sample_rate_converter fresh(r);
        EXPECT_EQ(run(c, loud), run(fresh, loud));

        // A clone continues exactly where its original stands, independently.
        sample_rate_converter copy = c;
        const auto tail = noise(700, 9);
        EXPECT_EQ(run(copy, tail), run(c, tail));
        auto cloned = c.clone();
        ASSERT_NE(cloned, nullptr);
        EXPECT_EQ(cloned->get_ratio(), c.get_ratio());
    }
}

TEST(GaussianNoise, MeanAndVariance) {
    krel::dsp::gaussian_noise g(1234);
    std::vector<float> x(200000);
    g.fill(krel::array_ref<float>(x.data(), static_cast<std::int32_t>(x.size())), 4.0f);
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / double(x.size());
    double var = 0;
    for (float v : x)
        var += (v - mean) * (v - mean);
    var /= double(x.size());
    EXPECT_NEAR(mean, 0.0, 0.02);
    EXPECT_NEAR(var, 4.0, 0.08);
}

// ---- filter quality against speexdsp and soxr

struct quality {
    double ripple_db = 0;       // pass-band gain spread up to 0.7 of the lower Nyquist frequency
    double image_db = -300;     // worst residue beside a pass-band tone (images, aliases, noise)
    double near_stop_db = -300; // worst alias of a tone at 1.25 to 1.45 of the output's Nyquist frequency
    double far_stop_db = -300;  // the same from 1.6 of it up
    double delay_s = 0;         // from the phase of a low tone
};

// Converts with one of the three resamplers; every output is aligned to the input's time zero only by
// the delay it reports through the phase measurement.
using converter_fn = std::vector<double> (*)(int in_rate, int out_rate, const std::vector<double>& in);

std::vector<double> ours(int in_rate, int out_rate, const std::vector<double>& in) {
    sample_rate_converter c(ratio_of(out_rate, in_rate));
    return run(c, in);
}

std::vector<double> speex(int in_rate, int out_rate, const std::vector<double>& in) {
    int err = 0;
    SpeexResamplerState* st = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                                   static_cast<spx_uint32_t>(out_rate), 3, &err);
    std::vector<float> fin(in.begin(), in.end());
    std::vector<float> fout(in.size() * static_cast<std::size_t>(out_rate) / static_cast<std::size_t>(in_rate) + 16);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(fin.size()), out_len = static_cast<spx_uint32_t>(fout.size());
    speex_resampler_skip_zeros(st);
    speex_resampler_process_float(st, 0, fin.data(), &in_len, fout.data(), &out_len);
    speex_resampler_destroy(st);
    return std::vector<double>(fout.begin(), fout.begin() + out_len);
}

std::vector<double> soxr_mq(int in_rate, int out_rate, const std::vector<double>& in) {
    std::vector<double> out(in.size() * static_cast<std::size_t>(out_rate) / static_cast<std::size_t>(in_rate) + 16);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_MQ, 0);
    size_t done = 0;
    soxr_oneshot(in_rate, out_rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &q, nullptr);
    out.resize(done);
    return out;
}

// Fitted amplitude and phase of a sine at `frequency` over out[begin, end), time measured from sample 0.
void fit(const std::vector<double>& y, double frequency, double rate, std::size_t begin, std::size_t end,
         double& amplitude, double& phase, double& residual_power) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    const double w = 2 * pi * frequency / rate;
    for (std::size_t i = begin; i < end; ++i) {
        const double s = std::sin(w * double(i)), c = std::cos(w * double(i));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    amplitude = std::hypot(a, b);
    phase = std::atan2(b, a); // y ~ amplitude * sin(w i + phase)
    residual_power = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double e = y[i] - a * std::sin(w * double(i)) - b * std::cos(w * double(i));
        residual_power += e * e;
    }
    residual_power /= double(end - begin);
}

quality measure(converter_fn convert, int in_rate, int out_rate) {
    quality q;
    const double low_nyquist = std::min(in_rate, out_rate) / 2.0;
    const int in_count = std::max(4096, in_rate / 10);
    auto steady = [&](const std::vector<double>& y) {
        return std::pair<std::size_t, std::size_t>{y.size() / 4, y.size() * 7 / 8};
    };
    double lo = 1e9, hi = -1e9;
    for (double k : {0.01, 0.15, 0.25, 0.35, 0.45, 0.55, 0.65, 0.7}) {
        const double f = k * low_nyquist;
        const auto y = convert(in_rate, out_rate, sine(f, in_rate, in_count));
        const auto [b, e] = steady(y);
        double amplitude, phase, residual;
        fit(y, f, out_rate, b, e, amplitude, phase, residual);
        const double gain = 20 * std::log10(amplitude / 0.5);
        lo = std::min(lo, gain);
        hi = std::max(hi, gain);
        // Upsampling leaves images above the input's Nyquist frequency; downsampling residue is noise.
        q.image_db = std::max(q.image_db, 10 * std::log10(residual / 0.125 + 1e-30));
        if (k == 0.01) {
            // y = sin(2 pi f (i / out_rate - delay)) -> phase = -2 pi f delay (mod 2 pi).
            double delay = -phase / (2 * pi * f);
            while (delay < 0)
                delay += 1 / f;
            q.delay_s = delay;
        }
    }
    q.ripple_db = hi - lo;
    if (out_rate < in_rate) {
        // Tones the output cannot carry must not alias into it.
        for (double k : {1.25, 1.35, 1.45, 1.6, 1.8}) {
            const double f = k * out_rate / 2.0;
            if (f >= in_rate / 2.0 * 0.98)
                continue;
            const auto y = convert(in_rate, out_rate, sine(f, in_rate, in_count));
            const auto [b, e] = steady(y);
            double power = 0;
            for (std::size_t i = b; i < e; ++i)
                power += y[i] * y[i];
            double& worst = k < 1.5 ? q.near_stop_db : q.far_stop_db;
            worst = std::max(worst, 10 * std::log10(power / double(e - b) / 0.125 + 1e-30));
        }
    }
    return q;
}

// The delay of output k against time k / output rate, from the design: each stage's filter delays by
// 12 x max(U, D) / U of its input samples, and its first output falls (min(U, D) - 1) / U input samples
// after its first input, where the phase counter starts.
double designed_delay_s(int in_rate, int out_rate) {
    sample_rate_converter c(ratio_of(out_rate, in_rate));
    double rate = in_rate, delay = 0;
    for (const auto& s : c.stage_ratios()) {
        delay += (12.0 * std::max(s.input, s.output) - (std::min(s.input, s.output) - 1)) / s.output / rate;
        rate = rate * s.output / s.input;
    }
    return delay;
}

// Every pair of the usual rates, ours beside speexdsp at quality 3 (the lowest level whose stop band is
// no worse than ours, the benchmark's reference) and soxr's medium quality. Single stages reject aliases and images
// by over 75 dB; the listed cascades pass what lies just above the output band (1.25 to 1.45 of its
// Nyquist frequency) through their intermediate stages' transition bands at -30 to -45 dB, and reject
// from 1.6 of it up like a single stage.
TEST(SampleRateConverterQuality, SweepAgainstSpeexdspAndSoxr) {
    const int rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000};
    std::printf("%-14s %36s %36s %36s\n", "pair", "ours ripple/image/near/far dB, delay", "speexdsp q3", "soxr MQ");
    for (int in_rate : rates) {
        for (int out_rate : rates) {
            if (in_rate == out_rate)
                continue;
            SCOPED_TRACE(std::to_string(in_rate) + " -> " + std::to_string(out_rate));
            const quality a = measure(ours, in_rate, out_rate);
            const quality s = measure(speex, in_rate, out_rate);
            const quality x = measure(soxr_mq, in_rate, out_rate);
            auto show = [](const quality& q) {
                std::printf(" %7.4f %6.1f %6.1f %6.1f %6.3fms", q.ripple_db, q.image_db, q.near_stop_db, q.far_stop_db,
                            q.delay_s * 1e3);
            };
            std::printf("%6d->%-6d", in_rate, out_rate);
            show(a);
            show(s);
            show(x);
            std::printf("\n");
            const bool cascade = sample_rate_converter(ratio_of(out_rate, in_rate)).stage_ratios().size() > 1;
            EXPECT_LT(a.ripple_db, 0.01);
            EXPECT_LT(a.image_db, -75.0);
            EXPECT_LT(a.near_stop_db, cascade ? -30.0 : -75.0);
            EXPECT_LT(a.far_stop_db, -75.0);
            EXPECT_NEAR(a.delay_s, designed_delay_s(in_rate, out_rate), 0.05 / out_rate);
            // Against the reference at the benchmark's quality: as flat, and images as low within 12 dB.
            EXPECT_LT(a.ripple_db, std::max(s.ripple_db, 0.01));
            EXPECT_LT(a.image_db, s.image_db + 12.0);
        }
    }
}

} // namespace
