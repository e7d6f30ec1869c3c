// What the desktop benchmarks report of rounds timed by hand: the median as the iteration time, with
// the number of rounds and the fastest and slowest beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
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

// Rounds of one side timed by hand, with the CPU each took.
struct Figures {
    std::vector<double> ms;
    std::vector<double> cpuMs;
    void add(double roundMs, double roundCpuMs) {
        ms.push_back(roundMs);
        cpuMs.push_back(roundCpuMs);
    }
};

// One side's row: its median, p90 and CPU, and with `peer` its ratio to the peer's median; skipped with
// `why` when no round counted.
inline void reportSide(benchmark::State& state, const Figures& side, const Figures* peer, const std::string& why) {
    if (side.ms.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    report(state, side.ms);
    state.counters["p90_ms"] = p90(side.ms);
    state.counters["cpu_ms"] = median(side.cpuMs);
    if (peer != nullptr && !peer->ms.empty())
        state.counters["ratio_to_baresip"] = median(side.ms) / median(peer->ms);
}

} // namespace desktop_bench
