#pragma once

// Shared material of the speech codec tests: real speech rendered at test time, tones, a repeatable
// frame-loss pattern and the signal-to-noise measures the codec tests bound.
//
// Speech comes from espeak-ng rendered through sox (both installed by scripts/install-deps.sh); a
// machine without them gets an empty signal, which the tests report as a failure naming the tools.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace codec_test {

inline constexpr double pi = 3.14159265358979323846;

// The text every speech test renders: long enough (about six seconds) to pass through voiced,
// unvoiced and silent stretches several times.
inline constexpr const char* speech_text =
    "The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
    "and the shells she sells are surely sea shells. Please call me back at nine.";

// Reads a whole command's standard output as raw bytes; empty when the command fails.
inline std::vector<unsigned char> read_command_output(const std::string& command) {
    std::vector<unsigned char> bytes;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return bytes;
    unsigned char chunk[16384];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    if (::pclose(pipe) != 0)
        bytes.clear();
    return bytes;
}

// Speech as signed 16-bit mono samples at the given rate (8000 or 16000 for the codecs), rendered by
// espeak-ng and resampled by sox; `gain_db` scales it (sox's own clipping guard stays on). sox dithers
// with its fixed seed (-R), so every run sees the same samples and a bound measured once holds. Empty when
// either tool is missing.
inline std::vector<std::int16_t> render_speech(int sample_rate, const char* text = speech_text,
                                               double gain_db = 0.0) {
    const std::string command = std::string("espeak-ng -v en-us -s 150 --stdout \"") + text +
                                "\" 2>/dev/null | sox -R -q -t wav - -t raw -e signed-integer -b 16 -c 1 -L -r " +
                                std::to_string(sample_rate) + " - gain " + std::to_string(gain_db) +
                                " 2>/dev/null";
    const std::vector<unsigned char> bytes = read_command_output(command);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return samples;
}

// What the tests print when speech could not be rendered.
inline constexpr const char* speech_tools_hint = "espeak-ng and sox are needed (scripts/install-deps.sh)";

// A sine of `frequency` Hz at `amplitude` (full scale 32767), rounded to 16 bits.
inline std::vector<std::int16_t> tone(double frequency, int sample_rate, int count, double amplitude) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * pi * frequency * i / sample_rate)));
    return samples;
}

// A repeatable loss pattern: entry i is true when frame i is lost. Each frame is lost with the given
// probability from a fixed-seed generator, so a bound measured once holds on every run.
inline std::vector<bool> loss_pattern(int frames, double probability, std::uint32_t seed = 21) {
    std::vector<bool> lost(static_cast<std::size_t>(frames));
    std::uint32_t state = seed;
    for (int i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        lost[static_cast<std::size_t>(i)] = (state >> 8) < probability * double(1u << 24);
    }
    return lost;
}

// Ratio in dB of the power of `reference` to the power of (test - reference), over the common length
// after skipping `skip` samples; `delay` shifts the test signal (test[i + delay] against reference[i]).
inline double snr_db(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test,
                     std::size_t skip = 0, std::size_t delay = 0) {
    double signal = 0, noise = 0;
    for (std::size_t i = skip; i < reference.size() && i + delay < test.size(); ++i) {
        const double r = reference[i];
        const double e = double(test[i + delay]) - r;
        signal += r * r;
        noise += e * e;
    }
    if (noise == 0)
        return 200.0;
    return 10 * std::log10(signal / noise);
}

// Fits a sine and cosine of the given frequency to x[begin, end) by least squares (the frequency is
// known, so the fit is linear) and returns the fitted amplitude and the residual's power relative to
// the fit's power in dB (lower is cleaner). Works on any sample type convertible to double.
struct tone_fit {
    double amplitude = 0;
    double phase = 0;      // radians, of the sine at sample `begin`
    double residual_db = 0; // residual power over fitted power, dB
};

template <class Sample>
tone_fit fit_tone(const std::vector<Sample>& x, double frequency, double sample_rate, std::size_t begin,
                  std::size_t end) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    const double w = 2 * pi * frequency / sample_rate;
    for (std::size_t i = begin; i < end; ++i) {
        const double s = std::sin(w * double(i - begin)), c = std::cos(w * double(i - begin));
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += double(x[i]) * s;
        xc += double(x[i]) * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det; // sine weight
    const double b = (xc * ss - xs * sc) / det; // cosine weight
    double fitted = 0, residual = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double f = a * std::sin(w * double(i - begin)) + b * std::cos(w * double(i - begin));
        fitted += f * f;
        residual += (double(x[i]) - f) * (double(x[i]) - f);
    }
    tone_fit out;
    out.amplitude = std::sqrt(a * a + b * b);
    out.phase = std::atan2(b, a);
    out.residual_db = residual == 0 ? -300.0 : 10 * std::log10(residual / fitted);
    return out;
}

// Signal-to-noise ratio of a decoded tone in dB: the known-frequency sine fitted to the samples
// against everything else (quantisation noise, distortion, gaps from lost frames).
template <class Sample>
double tone_snr_db(const std::vector<Sample>& x, double frequency, double sample_rate, std::size_t begin,
                   std::size_t end) {
    return -fit_tone(x, frequency, sample_rate, begin, end).residual_db;
}

} // namespace codec_test
