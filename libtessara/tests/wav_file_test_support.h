#pragma once
// WAV files written without any tool, so that the samples a test plays back are known exactly.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace wav_test {

// A PCM WAV of the samples (mono unless channels says otherwise), written without any tool so that the
// samples are known exactly.
inline void writeWav(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate,
                     std::uint16_t channels = 1, std::uint16_t bits = 16) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v));
        out.put(static_cast<char>(v >> 8));
    };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * bits / 8);
    u16(static_cast<std::uint16_t>(channels * bits / 8));
    u16(bits);
    out << "data";
    u32(bytes);
    for (std::int16_t s : samples)
        u16(static_cast<std::uint16_t>(s));
}

} // namespace wav_test
