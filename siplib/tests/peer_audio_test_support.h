#pragma once

// The audio files of the peer tests: a sine that a peer plays, made with sox; what sox's `stat` says
// of what a peer recorded; and a recording's samples, for measurements sox does not make.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "sip_peer_support.h"

namespace Sip::test {

// Runs a tool that ends by itself (sox, soxi) and gives what it wrote to standard error, or nullopt when
// it could not run or failed; it is killed after 10 s. `log` holds the text until it is read.
inline std::optional<std::string> run_tool(const std::vector<std::string>& args,
                                           const std::filesystem::path& log) {
    peer_process tool(args, log.string());
    if (!krel_test::wait_until([&] { return tool.exited(); }, std::chrono::milliseconds(10000))) {
        tool.terminate(100);
        return std::nullopt;
    }
    std::string text;
    {
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::error_code ignored;
    std::filesystem::remove(log, ignored);
    if (tool.status() != 0)
        return std::nullopt;
    return text;
}

// A sine wave file made with sox: 16-bit mono at `rate`, `seconds` long, peaking at `amplitude`.
inline bool sox_tone(const std::filesystem::path& path, double frequency, double amplitude, int seconds = 30,
                     std::uint32_t rate = 8000) {
    return run_tool({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e", "signed-integer",
                     path.string(), "synth", std::to_string(seconds), "sine", std::to_string(frequency),
                     "vol", std::to_string(amplitude)},
                    path.string() + ".log")
        .has_value();
}

// What sox's `stat` says of a part of an audio file, its channels mixed into one.
struct sox_stats {
    double frequency = 0; // "Rough frequency", from the zero crossings (Hz)
    double rms = 0;       // "RMS amplitude" (1.0 full scale)
    double seconds = 0;   // "Length (seconds)" of the part read
    std::string text;     // all sox wrote
};

// The part of a file that sox_stat reads: `length` seconds from `start`, which counts back from the end
// when negative (from the beginning of a file shorter than that); a `length` of 0 reads to the end.
struct sox_span {
    double start = 0;
    double length = 0;
};

// sox's `stat` of `span` of `path` (the whole file by default), or nullopt when sox fails.
inline std::optional<sox_stats> sox_stat(const std::filesystem::path& path, sox_span span = {}) {
    std::vector<std::string> args{"sox", path.string(), "-n", "remix", "-"};
    if (span.start != 0 || span.length > 0) {
        args.push_back("trim");
        args.push_back((span.start < 0 ? "-" : "") +
                       std::to_string(span.start < 0 ? -span.start : span.start));
        if (span.length > 0)
            args.push_back(std::to_string(span.length));
    }
    args.push_back("stat");
    const std::optional<std::string> text = run_tool(args, path.string() + ".stat");
    if (!text)
        return std::nullopt;
    const auto field = [&](const std::string& name) -> std::optional<double> {
        const std::size_t at = text->find(name);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t colon = text->find(':', at);
        if (colon == std::string::npos)
            return std::nullopt;
        return std::strtod(text->c_str() + colon + 1, nullptr);
    };
    const std::optional<double> frequency = field("Rough   frequency");
    const std::optional<double> rms = field("RMS     amplitude");
    const std::optional<double> seconds = field("Length (seconds)");
    if (!frequency || !rms || !seconds)
        return std::nullopt;
    return sox_stats{*frequency, *rms, *seconds, *text};
}

// The samples of a 16-bit mono wav. The data chunk's size is not trusted: a recorder stopped without
// closing its file leaves it short, so everything after the chunk header is read.
inline std::vector<std::int16_t> read_wav_samples(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
        return out;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            for (std::size_t i = at + 8; i + 1 < bytes.size(); i += 2) {
                std::int16_t v = 0;
                std::memcpy(&v, bytes.data() + i, 2);
                out.push_back(v);
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return out;
}

} // namespace Sip::test
