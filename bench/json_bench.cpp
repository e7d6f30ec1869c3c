// Reading and writing a 10 MB JSON document with both JSON models, side by side with nlohmann-json on the
// same text in the same run. Throughput is reported as bytes per second of document text.
//
// The document is generated here: an array of records shaped like the call-log, contact and settings
// documents the program stores (short keys, texts with some escapes and non-ASCII letters, integers, a
// few doubles, booleans, nulls, small nested arrays and dictionaries).

#include "krel_json.h"
#include "krel_json2.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "krel_json_parser.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <string>

namespace {

const std::string& document() {
    static const std::string text = [] {
        std::mt19937_64 rng(10);
        // As they stand in the document: escapes included.
        const char* names[] = {
            "Alice Martin", "Bjørn Ødegård",   R"(Chloé \"CJ\" Dubois)",    "Dmitri Иванов",
            "李雷",         R"(O'Brien\tTab)", R"(Zoë \\ Backslash \u00e9)"};
        const char* kinds[] = {"incoming", "outgoing", "missed", "rejected"};
        std::string s = "[\n";
        bool first = true;
        while (s.size() < 10 * 1000 * 1000) {
            if (!first)
                s += ",\n";
            first = false;
            const std::uint64_t r = rng();
            s += "{\"id\":" + std::to_string(r % 100000000);
            s += ",\"name\":\"";
            s += names[r % 7];
            s += "\",\"uri\":\"sip:" + std::to_string(r % 10000) + "@example.com;transport=tls\"";
            s += ",\"kind\":\"";
            s += kinds[(r >> 8) % 4];
            s +=
                "\",\"start\":" + std::to_string(1700000000000000LL + static_cast<long long>(r % 1000000000));
            s += ",\"duration\":" + std::to_string((r >> 16) % 3600);
            s += ",\"mos\":" + std::to_string(1.0 + static_cast<double>((r >> 20) % 4000) / 1000.0);
            s += ",\"video\":";
            s += (r >> 30) & 1 ? "true" : "false";
            s += ",\"note\":null,\"tags\":[\"work\",\"" + std::to_string((r >> 33) % 50) + "\"]";
            s += ",\"codec\":{\"name\":\"opus\",\"rate\":48000,\"channels\":" +
                 std::to_string(1 + ((r >> 40) & 1)) + "}";
            s += "}";
        }
        s += "\n]\n";
        return s;
    }();
    return text;
}

krel::array_const_ref<char> document_view() {
    return krel::array_const_ref<char>(document().data(), static_cast<std::int32_t>(document().size()));
}

void BM_json2_parse(benchmark::State& state) {
    for (auto _ : state) {
        krel::json2::object v;
        if (!krel::json2::object::parse(v, document_view()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document().size());
}
BENCHMARK(BM_json2_parse)->Unit(benchmark::kMillisecond);

void BM_json2_write(benchmark::State& state) {
    krel::json2::object v;
    if (!krel::json2::object::parse(v, document_view())) {
        state.SkipWithError("the benchmark document does not parse");
        return;
    }
    const krel::json2::format_options options;
    std::size_t bytes = 0;
    for (auto _ : state) {
        krel::string out;
        krel::json2::format(out, v, options);
        bytes = static_cast<std::size_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_json2_write)->Unit(benchmark::kMillisecond);

void BM_json_parse(benchmark::State& state) {
    for (auto _ : state) {
        krel::json::object v;
        if (!krel::json::object::parse(v, document_view()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document().size());
}
BENCHMARK(BM_json_parse)->Unit(benchmark::kMillisecond);

void BM_json_parse_shared_reader(benchmark::State& state) {
    for (auto _ : state) {
        krel::json::object v;
        if (!krel::json2::parse_json_object(v, document_view()))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document().size());
}
BENCHMARK(BM_json_parse_shared_reader)->Unit(benchmark::kMillisecond);

void BM_json_write(benchmark::State& state) {
    krel::json::object v;
    if (!krel::json::object::parse(v, document_view())) {
        state.SkipWithError("the benchmark document does not parse");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        krel::string out = krel::json::format(v);
        bytes = static_cast<std::size_t>(out.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_json_write)->Unit(benchmark::kMillisecond);

void BM_nlohmann_parse(benchmark::State& state) {
    for (auto _ : state) {
        nlohmann::json v = nlohmann::json::parse(document());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * document().size());
}
BENCHMARK(BM_nlohmann_parse)->Unit(benchmark::kMillisecond);

void BM_nlohmann_write(benchmark::State& state) {
    const nlohmann::json v = nlohmann::json::parse(document());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string out = v.dump();
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_nlohmann_write)->Unit(benchmark::kMillisecond);

} // namespace
