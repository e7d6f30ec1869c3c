// Deflate decoding speed of the zip reader's own inflater beside zlib's inflate and libdeflate, on the
// same raw Deflate streams of about 4 MiB of output: log-like text, a mix of repeats and noise, noise
// (stored blocks), this tree's own source text, and highly repetitive data (runs and short periods).
// Ours and zlib decode into a 32 KiB window that is handed on whole, as the reader does; libdeflate
// decodes whole buffers only, so it gets one of the full size. Each peer keeps its state across
// iterations as a caller decoding many streams would (zlib: inflateReset on one stream; libdeflate: one
// decompressor), and each one's output is compared with the original data before timing. The
// throughput counts output bytes.

#include "krel_inflate.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t output_size = 4 << 20;

enum kind : int { log_text, mixed, noise, source_text, repetitive, kind_count };
const char* const kind_names[] = {"log text", "mixed", "noise", "source text", "repetitive"};

// The tree's own sources, in name order, repeated if they are shorter than the output size.
std::string source_files() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(KREL_BENCH_SOURCE_DIR "/krel/src"))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string out;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (out.size() >= output_size)
            break;
    }
    while (!out.empty() && out.size() < output_size)
        out += out.substr(0, output_size - out.size());
    return out;
}

std::string make_data(int kind) {
    std::string out;
    std::uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    switch (kind) {
    case log_text:
        while (out.size() < output_size) {
            const std::uint32_t r = next();
            out += "2024-05-06 07:08:" + std::to_string(r % 60) + " INFO sip: REGISTER sip:user" +
                   std::to_string(r % 97) + "@example.com;transport=tls 200 OK (" + std::to_string(r % 5000) +
                   " ms)\n";
        }
        break;
    case mixed:
        while (out.size() < output_size) {
            const std::uint32_t r = next();
            if (r % 3 == 0 && out.size() > 1000) {
                const std::size_t back = r % 30000 % out.size() + 1;
                const std::size_t len = (r >> 16) % 200 + 3;
                for (std::size_t i = 0; i < len; ++i)
                    out.push_back(out[out.size() - back]);
            } else {
                for (int i = 0; i < 20; ++i)
                    out.push_back(static_cast<char>(next() % 40 + 'A'));
            }
        }
        break;
    case noise:
        while (out.size() < output_size)
            out.push_back(static_cast<char>(next()));
        break;
    case source_text:
        out = source_files();
        break;
    default:
        // Runs of one byte and short periods: matches at distances 1 to 7, most of them 258 long.
        while (out.size() < output_size) {
            const std::uint32_t r = next();
            const std::string period(r % 7 + 1, static_cast<char>(next()));
            std::string unit = period;
            for (std::size_t i = 1; i < unit.size(); ++i)
                unit[i] = static_cast<char>(unit[i] + static_cast<char>(i));
            const std::size_t len = (r >> 8) % 8000 + 100;
            for (std::size_t i = 0; i < len; ++i)
                out.push_back(unit[i % unit.size()]);
        }
        break;
    }
    out.resize(output_size);
    return out;
}

std::string deflate_raw(const std::string& data) {
    z_stream s{};
    deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

struct sample {
    std::string data;
    std::string stream;
};

const sample& sample_of(int kind) {
    static std::map<int, sample> samples;
    auto it = samples.find(kind);
    if (it == samples.end()) {
        sample s;
        s.data = make_data(kind);
        s.stream = deflate_raw(s.data);
        it = samples.emplace(kind, std::move(s)).first;
    }
    return it->second;
}

void finish(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(output_size));
    state.SetLabel(kind_names[state.range(0)]);
}

void Inflate_Krel(benchmark::State& state) {
    const sample& s = sample_of(static_cast<int>(state.range(0)));
    const krel::array_const_ref<unsigned char> input(reinterpret_cast<const unsigned char*>(s.stream.data()),
                                                     static_cast<std::int32_t>(s.stream.size()));
    std::string check;
    const krel::zip::inflate_sink collect([&check](krel::array_const_ref<unsigned char> piece) {
        check.append(reinterpret_cast<const char*>(piece.data()), static_cast<std::size_t>(piece.size()));
        return true;
    });
    if (krel::zip::inflate(input, output_size, collect) != krel::zip::inflate_status::ok || check != s.data) {
        state.SkipWithError("the stream did not decode to its data");
        return;
    }
    std::uint64_t checksum = 0;
    const krel::zip::inflate_sink sink([&checksum](krel::array_const_ref<unsigned char> piece) {
        checksum += piece.size() > 0 ? piece[piece.size() - 1] : 0;
        return true;
    });
    for (auto _ : state) {
        const auto status = krel::zip::inflate(input, output_size, sink);
        if (status != krel::zip::inflate_status::ok) {
            state.SkipWithError("the stream did not decode");
            break;
        }
    }
    benchmark::DoNotOptimize(checksum);
    finish(state);
}

// One pass of zlib over the stream on a reset stream; each window goes to `piece`.
template <class Piece>
int zlib_pass(z_stream& z, const std::string& stream, std::vector<unsigned char>& window, Piece&& piece) {
    inflateReset(&z);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int r;
    do {
        z.next_out = window.data();
        z.avail_out = static_cast<uInt>(window.size());
        r = inflate(&z, Z_NO_FLUSH);
        piece(window.size() - z.avail_out);
    } while (r == Z_OK);
    return r;
}

void Inflate_Zlib(benchmark::State& state) {
    const sample& s = sample_of(static_cast<int>(state.range(0)));
    std::vector<unsigned char> window(32768);
    z_stream z{};
    inflateInit2(&z, -15);
    std::string check;
    const int checked = zlib_pass(z, s.stream, window, [&](std::size_t n) {
        check.append(reinterpret_cast<const char*>(window.data()), n);
    });
    if (checked != Z_STREAM_END || check != s.data) {
        inflateEnd(&z);
        state.SkipWithError("zlib did not decode the stream to its data");
        return;
    }
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        const int r = zlib_pass(z, s.stream, window, [&](std::size_t) { checksum += window[0]; });
        benchmark::DoNotOptimize(r);
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(checksum);
    finish(state);
}

void Inflate_Libdeflate(benchmark::State& state) {
    const sample& s = sample_of(static_cast<int>(state.range(0)));
    libdeflate_decompressor* const d = libdeflate_alloc_decompressor();
    std::vector<unsigned char> out(output_size);
    std::size_t produced = 0;
    if (libdeflate_deflate_decompress(d, s.stream.data(), s.stream.size(), out.data(), out.size(),
                                      &produced) != LIBDEFLATE_SUCCESS ||
        std::string(reinterpret_cast<const char*>(out.data()), produced) != s.data) {
        libdeflate_free_decompressor(d);
        state.SkipWithError("libdeflate did not decode the stream to its data");
        return;
    }
    for (auto _ : state) {
        const auto r = libdeflate_deflate_decompress(d, s.stream.data(), s.stream.size(), out.data(),
                                                     out.size(), &produced);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
    finish(state);
}

} // namespace

BENCHMARK(Inflate_Krel)->DenseRange(0, kind_count - 1);
BENCHMARK(Inflate_Zlib)->DenseRange(0, kind_count - 1);
BENCHMARK(Inflate_Libdeflate)->DenseRange(0, kind_count - 1);
