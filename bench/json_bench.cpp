// Reading and writing a 10 MB JSON document with both JSON models, side by side with nlohmann-json and
// RapidJSON on the same text in the same run; reading also on a 100 KB document of the same shape.
// Throughput is reported as bytes per second of document text. Before any timing, every peer's tree is
// checked to hold the same values as ours (an order-free digest of the whole tree, so our sorted
// dictionaries compare with the peers' insertion-ordered ones). BM_json_read_memory reports the peak
// resident memory of reading the 10 MB document, text included, as a multiple of the text's size, each
// reader measured alone in a fresh process.
//
// The document is generated here: an array of records shaped like the call-log, contact and settings
// documents the program stores (short keys, texts with some escapes and non-ASCII letters, integers, a
// few doubles, booleans, nulls, small nested arrays and dictionaries).

#include "krel_json.h"
#include "krel_json2.h"
#include "krel_json2_reader.h"
#include "krel_json2_writer.h"
#include "krel_json_parser.h"

#include "bench_memory_child.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string make_document(std::size_t size) {
    std::mt19937_64 rng(10);
    // As they stand in the document: escapes included.
    const char* names[] = {"Alice Martin", "Bjørn Ødegård",   R"(Chloé \"CJ\" Dubois)",    "Dmitri Иванов",
                           "李雷",         R"(O'Brien\tTab)", R"(Zoë \\ Backslash \u00e9)"};
    const char* kinds[] = {"incoming", "outgoing", "missed", "rejected"};
    std::string s = "[\n";
    // One block, as a file read into memory is: growing it step by step would leave the freed steps in
    // the heap, where a read measured after it reuses them unseen.
    s.reserve(size + 1024);
    bool first = true;
    while (s.size() < size) {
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
        s += "\",\"start\":" + std::to_string(1700000000000000LL + static_cast<long long>(r % 1000000000));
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
}

const std::string& document() {
    static const std::string text = make_document(10 * 1000 * 1000);
    return text;
}

const std::string& small_document() {
    static const std::string text = make_document(100 * 1000);
    return text;
}

const std::string& document_of(const benchmark::State& state) {
    return state.range(0) == 0 ? document() : small_document();
}

krel::array_const_ref<char> view_of(const std::string& text) {
    return krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()));
}

krel::array_const_ref<char> document_view() {
    return view_of(document());
}

// An order-free digest of a tree: dictionary members are summed (so key order does not matter), array
// elements are chained in order, texts hashed byte by byte, numbers by value and kind.
constexpr std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return h * 0xFF51AFD7ED558CCDULL;
}

std::uint64_t text_digest(const char* p, std::size_t n) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ULL;
    return mix(h, n);
}

std::uint64_t double_digest(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return mix(4, bits);
}

std::uint64_t digest(const krel::json2::object& v) {
    switch (v.kind()) {
    case krel::json2::object::dict_tag: {
        std::uint64_t sum = 0;
        for (const auto& e : v.get<krel::json2::object::dict_tag>())
            sum +=
                mix(text_digest(e.first.data(), static_cast<std::size_t>(e.first.size())), digest(e.second));
        return mix(1, sum);
    }
    case krel::json2::object::array_tag: {
        std::uint64_t h = 2;
        for (const auto& e : v.get<krel::json2::object::array_tag>())
            h = mix(h, digest(e));
        return h;
    }
    case krel::json2::object::string_tag: {
        const auto& t = v.get<krel::json2::object::string_tag>();
        return mix(3, text_digest(t.data(), static_cast<std::size_t>(t.size())));
    }
    case krel::json2::object::int_tag:
        return mix(5, static_cast<std::uint64_t>(v.get<krel::json2::object::int_tag>()));
    case krel::json2::object::double_tag:
        return double_digest(v.get<krel::json2::object::double_tag>());
    case krel::json2::object::bool_tag:
        return mix(6, v.get<krel::json2::object::bool_tag>() ? 1 : 0);
    default:
        return 7;
    }
}

std::uint64_t digest(const rapidjson::Value& v) {
    if (v.IsObject()) {
        std::uint64_t sum = 0;
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
            sum += mix(text_digest(m->name.GetString(), m->name.GetStringLength()), digest(m->value));
        return mix(1, sum);
    }
    if (v.IsArray()) {
        std::uint64_t h = 2;
        for (const auto& e : v.GetArray())
            h = mix(h, digest(e));
        return h;
    }
    if (v.IsString())
        return mix(3, text_digest(v.GetString(), v.GetStringLength()));
    if (v.IsInt64())
        return mix(5, static_cast<std::uint64_t>(v.GetInt64()));
    if (v.IsDouble())
        return double_digest(v.GetDouble());
    if (v.IsBool())
        return mix(6, v.GetBool() ? 1 : 0);
    if (v.IsNull())
        return 7;
    return 8; // an unsigned integer beyond int64: no such value in the documents
}

std::uint64_t digest(const nlohmann::json& v) {
    if (v.is_object()) {
        std::uint64_t sum = 0;
        for (auto m = v.begin(); m != v.end(); ++m)
            sum += mix(text_digest(m.key().data(), m.key().size()), digest(m.value()));
        return mix(1, sum);
    }
    if (v.is_array()) {
        std::uint64_t h = 2;
        for (const auto& e : v)
            h = mix(h, digest(e));
        return h;
    }
    if (v.is_string()) {
        const auto& t = v.get_ref<const std::string&>();
        return mix(3, text_digest(t.data(), t.size()));
    }
    if (v.is_number_integer())
        return mix(5, static_cast<std::uint64_t>(v.get<std::int64_t>()));
    if (v.is_number_float())
        return double_digest(v.get<double>());
    if (v.is_boolean())
        return mix(6, v.get<bool>() ? 1 : 0);
    return 7;
}

std::uint64_t our_digest(const std::string& text) {
    krel::json2::object v;
    if (!krel::json2::object::parse(v, view_of(text)))
        return 0;
    return digest(v);
}

// Our tree and the first model's tree (written back by the second model's reader) and both peers' trees
// must agree before a reading benchmark times anything.
bool peers_agree(const std::string& text) {
    const std::uint64_t ours = our_digest(text);
    krel::json::object first;
    if (ours == 0 || !krel::json::object::parse(first, view_of(text)))
        return false;
    krel::string written = krel::json::format(first);
    krel::json2::object reread;
    if (!krel::json2::object::parse(reread, krel::array_const_ref<char>(written.data(), written.size())) ||
        digest(reread) != ours)
        return false;
    rapidjson::Document rj;
    rj.Parse(text.data(), text.size());
    if (rj.HasParseError() || digest(rj) != ours)
        return false;
    return digest(nlohmann::json::parse(text)) == ours;
}

bool check_peers(benchmark::State& state, bool large_document) {
    if (large_document) {
        static const bool large = peers_agree(document());
        if (large)
            return true;
    } else {
        static const bool small = peers_agree(small_document());
        if (small)
            return true;
    }
    state.SkipWithError("the peers' trees differ from ours");
    return false;
}

// Argument 0: the 10 MB document; 1: the 100 KB one.
void BM_json2_parse(benchmark::State& state) {
    if (!check_peers(state, state.range(0) == 0))
        return;
    const std::string& text = document_of(state);
    for (auto _ : state) {
        krel::json2::object v;
        if (!krel::json2::object::parse(v, view_of(text)))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_json2_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    if (!check_peers(state, state.range(0) == 0))
        return;
    const std::string& text = document_of(state);
    for (auto _ : state) {
        krel::json::object v;
        if (!krel::json::object::parse(v, view_of(text)))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_json_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    if (!check_peers(state, state.range(0) == 0))
        return;
    const std::string& text = document_of(state);
    for (auto _ : state) {
        nlohmann::json v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_nlohmann_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A document per read, as a program reading one settings or directory file does; its teardown is timed
// with it, as ours is.
void BM_rapidjson_parse(benchmark::State& state) {
    if (!check_peers(state, state.range(0) == 0))
        return;
    const std::string& text = document_of(state);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        if (d.HasParseError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_rapidjson_parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Reader 0: second model, 1: first model, 2: RapidJSON. Runs in the fresh child: the growth of the peak
// over the baseline, the document already resident.
long long measure_read_growth(int reader) {
    const std::string& text = document();
    return bench_memory::peak_growth_here([&] {
        if (reader == 0) {
            krel::json2::object v;
            return krel::json2::object::parse(v, view_of(text));
        }
        if (reader == 1) {
            krel::json::object v;
            return krel::json::object::parse(v, view_of(text));
        }
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        return !d.HasParseError();
    });
}

const bench_memory::fresh_process_memory read_memory("json_read_memory_child", &measure_read_growth);

// Peak resident memory while reading the 10 MB document in a fresh process: the text (resident before the
// read) plus the most the read added, over the text's size. Every reader is measured the same way.
// Argument 0: second model, 1: first model, 2: RapidJSON.
void BM_json_read_memory(benchmark::State& state) {
    if (!check_peers(state, true))
        return;
    const long long grown = read_memory.growth(static_cast<int>(state.range(0)));
    if (grown < 0) {
        state.SkipWithError("the child could not measure its memory");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(grown);
    const double size = static_cast<double>(document().size());
    state.counters["rss_x_text"] = (size + static_cast<double>(grown)) / size;
}
BENCHMARK(BM_json_read_memory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1);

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
