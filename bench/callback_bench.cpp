// Calling through krel::callback against std::function, side by side, for a callable stored in place
// (one captured pointer) and one too large for the in-place storage. Moving is measured too, since
// message loops move every posted callback at least once.

#include "krel_callback.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>

namespace {

struct large_state {
    std::uint64_t a = 1, b = 2, c = 3, d = 4, e = 5;
};

void BM_krel_callback_call_small(benchmark::State& state) {
    std::uint64_t sum = 0;
    krel::callback<void(std::uint64_t)> cb = [&sum](std::uint64_t x) { sum += x; };
    for (auto _ : state) {
        cb(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_krel_callback_call_small);

void BM_std_function_call_small(benchmark::State& state) {
    std::uint64_t sum = 0;
    std::function<void(std::uint64_t)> cb = [&sum](std::uint64_t x) { sum += x; };
    for (auto _ : state) {
        cb(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_std_function_call_small);

void BM_krel_callback_call_large(benchmark::State& state) {
    std::uint64_t sum = 0;
    large_state s;
    krel::callback<void(std::uint64_t)> cb = [&sum, s](std::uint64_t x) { sum += x + s.e; };
    for (auto _ : state) {
        cb(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_krel_callback_call_large);

void BM_std_function_call_large(benchmark::State& state) {
    std::uint64_t sum = 0;
    large_state s;
    std::function<void(std::uint64_t)> cb = [&sum, s](std::uint64_t x) { sum += x + s.e; };
    for (auto _ : state) {
        cb(1);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_std_function_call_large);

void BM_krel_callback_make_and_move_small(benchmark::State& state) {
    std::uint64_t sum = 0;
    for (auto _ : state) {
        krel::callback<void()> made([&sum] { ++sum; });
        krel::callback<void()> moved(std::move(made));
        moved();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_krel_callback_make_and_move_small);

void BM_std_function_make_and_move_small(benchmark::State& state) {
    std::uint64_t sum = 0;
    for (auto _ : state) {
        std::function<void()> made([&sum] { ++sum; });
        std::function<void()> moved(std::move(made));
        moved();
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_std_function_make_and_move_small);

} // namespace
