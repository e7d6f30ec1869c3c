// The library's string against std::string for the two things log and protocol code does most: building
// a text from short pieces, and copying a short text. krel::string has no small-string buffer and wipes
// every block it frees, so its copies allocate; the append path should still keep up.

#include "krel_string.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

constexpr std::string_view pieces[] = {"Via: ", "SIP/2.0/TLS ", "192.0.2.4:5061", ";branch=", "z9hG4bK776asdhds",
                                       "\r\n"};

void BM_krel_string_append(benchmark::State& state) {
    for (auto _ : state) {
        krel::string text;
        for (int line = 0; line < 16; ++line)
            for (std::string_view piece : pieces)
                text += piece;
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_krel_string_append);

void BM_std_string_append(benchmark::State& state) {
    for (auto _ : state) {
        std::string text;
        for (int line = 0; line < 16; ++line)
            for (std::string_view piece : pieces)
                text += piece;
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_std_string_append);

void BM_krel_string_copy_small(benchmark::State& state) {
    krel::string source(std::string_view("Content-Type"));
    for (auto _ : state) {
        krel::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_krel_string_copy_small);

void BM_std_string_copy_small(benchmark::State& state) {
    std::string source("Content-Type");
    for (auto _ : state) {
        std::string copy(source);
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_std_string_copy_small);

} // namespace
