// The capture path's comfort noise: its level and spectral shape against the shaping filter's own
// response, continuity across fills, the inert cases (amplitude 0, empty fills) and saturation at
// amplitudes loud enough to clip.

#include "Rtp_ComfortNoiseGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

using Rtp::ComfortNoiseGenerator;
using Samples = std::vector<std::int16_t>;

// The shaping filter 1 / A(z), with A(z) = 1 - 0.9191479 z^-1 + 0.10066729 z^-2 + 0.08943641 z^-3
// - 0.21879491 z^-4 - 0.18546133 z^-5 + 0.15041 z^-6, evaluated independently in double precision.
constexpr double feedback[6] = {0.9191479, -0.10066729, -0.08943641, 0.21879491, 0.18546133, -0.15041};

double powerResponse(double omega) {
    std::complex<double> a = 1.0;
    for (int k = 0; k < 6; ++k)
        a -= feedback[k] * std::polar(1.0, -omega * (k + 1));
    return 1.0 / std::norm(a);
}

// Sum of the squared impulse response: the filter's power gain on white noise.
double powerGain() {
    double y[6] = {};
    double sum = 0;
    for (int n = 0; n < 20000; ++n) {
        double v = n == 0 ? 1.0 : 0.0;
        for (int k = 0; k < 6; ++k)
            v += feedback[k] * y[k];
        std::copy_backward(y, y + 5, y + 6);
        y[0] = v;
        sum += v * v;
    }
    return sum;
}

Samples fill(ComfortNoiseGenerator& g, std::size_t n) {
    Samples s(n);
    g.fill(s);
    return s;
}

} // namespace

// Amplitude 10 (what the bridge uses): no sample beyond 585, zero mean, and the power the filter
// gives uniform noise of that range (plus the rounding's own 1/12).
TEST(ComfortNoiseGeneratorTest, LevelMatchesTheFilterGainAndStaysWithinTheBound) {
    ComfortNoiseGenerator g(10, 12345);
    const Samples s = fill(g, 8000 * 30);
    double sum = 0, power = 0;
    int peak = 0;
    for (const std::int16_t v : s) {
        sum += v;
        power += static_cast<double>(v) * v;
        peak = std::max(peak, std::abs(static_cast<int>(v)));
    }
    const double n = static_cast<double>(s.size());
    EXPECT_LE(peak, 585);
    EXPECT_GT(peak, 50) << "noise at amplitude 10 reaches well beyond its white level";
    // The low-frequency weighting makes the mean wander; it stays a small fraction of the deviation.
    const double deviation = std::sqrt(power / n);
    EXPECT_LT(std::abs(sum / n), deviation / 5);
    const double whiteVariance = std::pow(2.0 * 10, 2) / 12.0; // in 16-bit units
    const double expected = std::sqrt(whiteVariance * powerGain() + 1.0 / 12.0);
    EXPECT_NEAR(deviation, expected, expected * 0.08);
}

// The averaged spectrum follows the filter's response: strong at low frequencies, weak at high ones
// (a wrong coefficient or sign shows as several dB at some frequency).
TEST(ComfortNoiseGeneratorTest, SpectrumFollowsTheShapingFilter) {
    ComfortNoiseGenerator g(100, 777);
    constexpr int N = 128;
    constexpr int blocks = 600;
    const int bins[] = {2, 6, 12, 20, 32, 48, 63};
    std::vector<double> measured(std::size(bins), 0.0);
    Samples block(N);
    for (int b = 0; b < blocks; ++b) {
        g.fill(block);
        for (std::size_t i = 0; i < std::size(bins); ++i) {
            std::complex<double> x = 0;
            for (int t = 0; t < N; ++t) {
                // A Hann window keeps the strong low band from leaking into the weak high bins.
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / N);
                x += w * block[static_cast<std::size_t>(t)] * std::polar(1.0, -2 * std::numbers::pi * bins[i] * t / N);
            }
            measured[i] += std::norm(x);
        }
    }
    // Compare shapes, each relative to the lowest bin.
    for (std::size_t i = 1; i < std::size(bins); ++i) {
        SCOPED_TRACE(bins[i]);
        const double got = 10 * std::log10(measured[i] / measured[0]);
        const double want = 10 * std::log10(powerResponse(2 * std::numbers::pi * bins[i] / N) /
                                            powerResponse(2 * std::numbers::pi * bins[0] / N));
        EXPECT_NEAR(got, want, 1.5);
    }
    EXPECT_GT(10 * std::log10(powerResponse(0.1) / powerResponse(3.0)), 20.0) << "weighted towards low frequencies";
    EXPECT_GT(measured[0], measured.back() * 100);
}

// Consecutive fills continue the filter and the random draws: two halves equal one whole; fills of
// 0 or fewer samples write nothing and change nothing.
TEST(ComfortNoiseGeneratorTest, FillsContinueAndEmptyFillsChangeNothing) {
    ComfortNoiseGenerator whole(10, 99), pieces(10, 99), empty(10, 99);
    const Samples one = fill(whole, 320);
    Samples two = fill(pieces, 160);
    const Samples second = fill(pieces, 160);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(one, two);

    Samples sentinel(8, 4242);
    empty.fill(sentinel.data(), 0);
    empty.fill(sentinel.data(), -5);
    empty.fill(nullptr, 10);
    empty.fill(std::span<std::int16_t>());
    EXPECT_EQ(sentinel, Samples(8, 4242));
    EXPECT_EQ(fill(empty, 320), one);
}

// Amplitude 0 is silence for ever; loud amplitudes clip at the 16-bit limits instead of wrapping;
// generators seeded by the process differ.
TEST(ComfortNoiseGeneratorTest, SilenceAtZeroAndSaturationWhenLoud) {
    ComfortNoiseGenerator silent(0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(fill(silent, 160), Samples(160, 0));

    for (const std::int32_t amplitude : {5000, 32767}) {
        SCOPED_TRACE(amplitude);
        ComfortNoiseGenerator loud(amplitude, 5);
        const Samples s = fill(loud, 80000);
        // Clipping piles samples up at both limits; a value that wrapped round would land anywhere.
        EXPECT_GT(std::count(s.begin(), s.end(), std::int16_t{32767}), 10);
        EXPECT_GT(std::count(s.begin(), s.end(), std::int16_t{-32768}), 10);
    }
    ComfortNoiseGenerator a(10), b(10);
    EXPECT_NE(fill(a, 160), fill(b, 160));
}
