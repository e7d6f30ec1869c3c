#pragma once

// Speech for the codec benchmarks: one sentence rendered by espeak-ng and resampled by sox to the
// codec's rate, into files of this process's own; when those tools are missing, a synthetic vowel-like
// signal (a harmonic series on a slowly moving pitch). The samples are cut to a whole number of blocks.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench_speech {

// `harmonics` shapes the fallback signal only: the partials below the rate's Nyquist that sound like
// a voice at that rate.
inline std::vector<std::int16_t> render(const char* name, int rate, std::size_t block, int harmonics) {
    std::vector<std::int16_t> out;
    const std::string base = std::string("/tmp/") + name + "_bench_speech_" + std::to_string(::getpid());
    const std::string wav = base + ".wav";
    const std::string raw = base + ".raw";
    const std::string say = "espeak-ng -v en -s 150 -w " + wav +
                            " 'Seven thousand voices answer from the hills while the quick brown fox jumps.' "
                            ">/dev/null 2>&1 && sox -D " + wav + " -r " + std::to_string(rate) +
                            " -c 1 -b 16 -e signed-integer -t raw " + raw + " >/dev/null 2>&1";
    if (std::system(say.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(wav.c_str());
        std::remove(raw.c_str());
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
            out.push_back(std::int16_t(std::uint8_t(bytes[i]) | std::uint8_t(bytes[i + 1]) << 8));
    }
    if (out.size() < block) {
        out.resize(block * 3);
        for (std::size_t n = 0; n < out.size(); ++n) {
            const double f0 = 110.0 + 30.0 * std::sin(double(n) / (rate / 2.0));
            double v = 0.0;
            for (int h = 1; h < harmonics; ++h)
                v += std::sin(2.0 * M_PI * f0 * h * double(n) / rate) / h;
            out[n] = std::int16_t(3000.0 * v);
        }
    }
    out.resize(out.size() / block * block);
    return out;
}

} // namespace bench_speech
