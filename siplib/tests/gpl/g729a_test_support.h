#pragma once

// Test helpers of the G.729 Annex A coder: real speech rendered at test time, the reference peers
// (bcg729's encoder and decoder, libavcodec's decoder) and the quality measures the tests bound.

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec_test_support.h"
#include "libavcodec_peer.h"
#include "codecs/g729a/g729a_core.h"

namespace g729a_test {

using samples_t = std::vector<std::int16_t>;
using frames_t = std::vector<std::uint8_t>;

// A few seconds of English speech from espeak-ng, resampled by sox to 8 kHz 16-bit mono without dither
// (sox dithers at random by default, and the bounds need the same speech every run), cut to whole 10 ms
// frames. Rendered once per test process.
inline const samples_t& speech() {
    static const samples_t rendered = [] {
        // CTest runs the tests as parallel processes: each renders into files of its own.
        const std::string base = ::testing::TempDir() + "/g729a_speech_" + std::to_string(::getpid());
        const std::string wav = base + ".wav";
        const std::string raw = base + ".raw";
        const std::string say =
            "espeak-ng -v en -s 150 -w '" + wav +
            "' 'The quick brown fox jumps over the lazy dog. She sells sea shells by the sea shore, "
            "while seven thousand voices answer from the hills.' >/dev/null 2>&1";
        const std::string convert = "sox -D '" + wav + "' -r 8000 -c 1 -b 16 -e signed-integer -t raw '" + raw +
                                    "' >/dev/null 2>&1";
        samples_t out;
        if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return out;
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(wav.c_str());
        std::remove(raw.c_str());
        out.resize(bytes.size() / 2 / 80 * 80);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
        }
        return out;
    }();
    return rendered;
}

inline samples_t tone(double hz, double amplitude, std::size_t frames) {
    samples_t out(frames * 80);
    for (std::size_t n = 0; n < out.size(); ++n) {
        out[n] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * double(n) / 8000.0)));
    }
    return out;
}

inline frames_t our_encode(const samples_t& in) {
    Codecs::g729a_core_state state;
    Codecs::g729a_core_init_encoder(state);
    frames_t out(in.size() / 80 * 10);
    for (std::size_t f = 0; f < in.size() / 80; ++f) {
        Codecs::g729a_core_encode(std::span<const std::int16_t, 80>(in.data() + f * 80, 80),
                                  std::span<std::uint8_t, 10>(out.data() + f * 10, 10), state);
    }
    return out;
}

// Decodes every frame; frames whose entry in `lost` is set are concealed instead.
inline samples_t our_decode(const frames_t& in, const std::vector<bool>& lost = {}) {
    Codecs::g729a_core_state state;
    Codecs::g729a_core_init_decoder(state);
    samples_t out(in.size() / 10 * 80);
    for (std::size_t f = 0; f < in.size() / 10; ++f) {
        std::span<std::int16_t, 80> pcm(out.data() + f * 80, 80);
        if (f < lost.size() && lost[f]) {
            Codecs::g729a_core_decode_lost(pcm, state);
        } else {
            Codecs::g729a_core_decode(std::span<const std::uint8_t>(in.data() + f * 10, 10), pcm, state);
        }
    }
    return out;
}

inline frames_t bcg729_encode(const samples_t& in) {
    auto* context = initBcg729EncoderChannel(0);
    frames_t out(in.size() / 80 * 10);
    for (std::size_t f = 0; f < in.size() / 80; ++f) {
        std::uint8_t length = 0;
        bcg729Encoder(context, in.data() + f * 80, out.data() + f * 10, &length);
    }
    closeBcg729EncoderChannel(context);
    return out;
}

inline samples_t bcg729_decode(const frames_t& in, const std::vector<bool>& lost = {}) {
    auto* context = initBcg729DecoderChannel();
    samples_t out(in.size() / 10 * 80);
    for (std::size_t f = 0; f < in.size() / 10; ++f) {
        const bool erased = f < lost.size() && lost[f];
        bcg729Decoder(context, in.data() + f * 10, 10, erased ? 1 : 0, 0, 0, out.data() + f * 80);
    }
    closeBcg729DecoderChannel(context);
    return out;
}

// libavcodec's G.729 decoder over the frames, one 10-byte packet each.
inline samples_t ffmpeg_decode(const frames_t& in) { return codec_test::libavcodec_decode(AV_CODEC_ID_G729, in, 10); }

// SNR in dB of `test` against `reference` delayed by `delay` samples, skipping the first `skip` samples.
inline double snr_db(const samples_t& reference, const samples_t& test, std::size_t delay, std::size_t skip = 800) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t n = skip; n < test.size() && n >= delay && n - delay < reference.size(); ++n) {
        const double r = reference[n - delay];
        const double e = double(test[n]) - r;
        signal += r * r;
        noise += e * e;
    }
    return 10.0 * std::log10((signal + 1e-9) / (noise + 1e-9));
}

// The best SNR over the delays 0..max_delay: the coder path's delay (40 samples of look-ahead, plus the
// filters' group delay) is found rather than assumed.
inline double best_snr_db(const samples_t& reference, const samples_t& test, std::size_t max_delay = 60) {
    double best = -1e9;
    for (std::size_t d = 0; d <= max_delay; ++d) best = std::max(best, snr_db(reference, test, d));
    return best;
}

// Mean log-spectral distance in dB between 256-sample frames (Hann window, DFT bins 1..127), over the
// frames where the reference is not near silence.
inline double spectral_distance_db(const samples_t& reference, const samples_t& test, std::size_t delay) {
    constexpr std::size_t size = 256;
    double total = 0.0;
    int frames = 0;
    for (std::size_t start = 800 + delay; start + size <= test.size() && start - delay + size <= reference.size();
         start += size) {
        double energy = 0.0;
        for (std::size_t i = 0; i < size; ++i) energy += double(reference[start - delay + i]) * reference[start - delay + i];
        if (energy / size < 1e5) continue;
        static const auto twiddle = [] {
            std::vector<double> table(2 * size);
            for (std::size_t i = 0; i < size; ++i) {
                table[2 * i] = std::cos(2.0 * M_PI * double(i) / size);
                table[2 * i + 1] = std::sin(2.0 * M_PI * double(i) / size);
            }
            return table;
        }();
        double a[size];
        double b[size];
        for (std::size_t i = 0; i < size; ++i) {
            const double w = 0.5 - 0.5 * twiddle[2 * i];
            a[i] = w * reference[start - delay + i];
            b[i] = w * test[start + i];
        }
        double sum = 0.0;
        for (std::size_t k = 1; k < size / 2; ++k) {
            double re1 = 0, im1 = 0, re2 = 0, im2 = 0;
            for (std::size_t i = 0; i < size; ++i) {
                const std::size_t t = (k * i) % size;
                re1 += a[i] * twiddle[2 * t];
                im1 -= a[i] * twiddle[2 * t + 1];
                re2 += b[i] * twiddle[2 * t];
                im2 -= b[i] * twiddle[2 * t + 1];
            }
            const double p1 = 10.0 * std::log10(re1 * re1 + im1 * im1 + 1.0);
            const double p2 = 10.0 * std::log10(re2 * re2 + im2 * im2 + 1.0);
            sum += (p1 - p2) * (p1 - p2);
        }
        total += std::sqrt(sum / (size / 2 - 1));
        ++frames;
    }
    return frames == 0 ? 1e9 : total / frames;
}

inline std::size_t best_delay(const samples_t& reference, const samples_t& test, std::size_t max_delay = 60) {
    double best = -1e9;
    std::size_t at = 0;
    for (std::size_t d = 0; d <= max_delay; ++d) {
        const double s = snr_db(reference, test, d);
        if (s > best) {
            best = s;
            at = d;
        }
    }
    return at;
}

} // namespace g729a_test
