// What the desktop benchmarks report of rounds timed by hand: the median as the iteration time, with
// the number of rounds and the fastest and slowest beside it.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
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

// The counted rounds the environment variable names (at least one), else `fallback`.
inline int roundsFrom(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    return text ? std::max(1, std::atoi(text)) : fallback;
}

// Rounds of ours, then the peer's, each giving its (ms, CPU ms); the first round only warms both
// up, and a round in which either side failed counts for neither.
template <class Ours, class Peer>
void pairedRounds(int rounds, Ours&& ourRound, Peer&& peerRound, Figures& ours, Figures& peer) {
    for (int i = 0; i <= rounds; ++i) {
        const auto mine = ourRound();
        const auto theirs = peerRound();
        if (i == 0 || !mine || !theirs)
            continue;
        ours.add(mine->first, mine->second);
        peer.add(theirs->first, theirs->second);
    }
}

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
