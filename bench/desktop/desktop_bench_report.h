// What the desktop benchmarks report of rounds timed by hand: the median as the iteration time, with
// the number of rounds and the fastest and slowest beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace desktop_bench {

inline double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The value nine tenths of the rounds stay at or under.
inline double p90(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 9 / 10)];
}

inline void report(benchmark::State& state, const std::vector<double>& values) {
    const double ms = median(values);
    for (auto _ : state)
        state.SetIterationTime(ms / 1000.0);
    state.counters["rounds"] = static_cast<double>(values.size());
    if (!values.empty()) {
        state.counters["min_ms"] = *std::min_element(values.begin(), values.end());
        state.counters["max_ms"] = *std::max_element(values.begin(), values.end());
    }
}

} // namespace desktop_bench
