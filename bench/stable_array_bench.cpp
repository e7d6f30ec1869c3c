// Copying short texts: a shared string (one atomic increment and decrement per copy) against
// std::string (a byte copy within its small-string buffer, or an allocation beyond it), for a text that
// fits std::string's inline buffer and one that does not.

#include "krel_stable_array.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr const char* short_text = "Content-Type"; // 12 bytes: inline in std::string
constexpr const char* longer_text = "sip:alice@pbx.example.com;transport=tls"; // 39 bytes

void BM_stable_array_copy(benchmark::State& state, const char* text) {
    krel::stable_array<char> source(text);
    for (auto _ : state) {
        krel::stable_array<char> copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK_CAPTURE(BM_stable_array_copy, short, short_text);
BENCHMARK_CAPTURE(BM_stable_array_copy, longer, longer_text);

void BM_std_string_copy(benchmark::State& state, const char* text) {
    std::string source(text);
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK_CAPTURE(BM_std_string_copy, short, short_text);
BENCHMARK_CAPTURE(BM_std_string_copy, longer, longer_text);

// Making a shared string from text that is already cached: hash, bucket lock, compare, increment.
void BM_stable_array_make_cached(benchmark::State& state, const char* text) {
    krel::stable_array<char> keep(text);
    for (auto _ : state) {
        krel::stable_array<char> made(text);
        benchmark::DoNotOptimize(made.data());
    }
}
BENCHMARK_CAPTURE(BM_stable_array_make_cached, short, short_text);
BENCHMARK_CAPTURE(BM_stable_array_make_cached, longer, longer_text);

} // namespace
