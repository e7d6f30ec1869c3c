// Deflate decoding speed of the zip reader's own inflater beside zlib's inflate, on the same raw
// Deflate streams of about 4 MiB of output: log-like text, a mix of repeats and noise, and noise
// (stored blocks). Both decode into a 32 KiB window that is handed on whole, as the reader does; the
// throughput counts output bytes.

#include "krel_inflate.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::size_t output_size = 4 << 20;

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
    case 0:
        while (out.size() < output_size) {
            const std::uint32_t r = next();
            out += "2024-05-06 07:08:" + std::to_string(r % 60) + " INFO sip: REGISTER sip:user" +
                   std::to_string(r % 97) + "@example.com;transport=tls 200 OK (" + std::to_string(r % 5000) +
                   " ms)\n";
        }
        break;
    case 1:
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
    default:
        while (out.size() < output_size)
            out.push_back(static_cast<char>(next()));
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

const char* const kind_names[] = {"log text", "mixed", "noise"};

void Inflate_Krel(benchmark::State& state) {
    const std::string stream = deflate_raw(make_data(static_cast<int>(state.range(0))));
    const krel::array_const_ref<unsigned char> input(reinterpret_cast<const unsigned char*>(stream.data()),
                                                     static_cast<std::int32_t>(stream.size()));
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
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(output_size));
    state.SetLabel(kind_names[state.range(0)]);
}

void Inflate_Zlib(benchmark::State& state) {
    std::string stream = deflate_raw(make_data(static_cast<int>(state.range(0))));
    std::vector<unsigned char> window(32768);
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        z_stream s{};
        inflateInit2(&s, -15);
        s.next_in = reinterpret_cast<Bytef*>(stream.data());
        s.avail_in = static_cast<uInt>(stream.size());
        int r;
        do {
            s.next_out = window.data();
            s.avail_out = static_cast<uInt>(window.size());
            r = inflate(&s, Z_NO_FLUSH);
            checksum += window[0];
        } while (r == Z_OK);
        inflateEnd(&s);
        benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(checksum);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(output_size));
    state.SetLabel(kind_names[state.range(0)]);
}

} // namespace

BENCHMARK(Inflate_Krel)->DenseRange(0, 2);
BENCHMARK(Inflate_Zlib)->DenseRange(0, 2);
