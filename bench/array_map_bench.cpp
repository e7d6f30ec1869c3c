// Look-ups in krel::array_map against std::map with the same text keys, at the sizes the program's
// maps have (tens to hundreds of entries), and a belt delivery through a short operator chain.

#include "krel_array_map.h"
#include "krel_belts.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::vector<std::string> make_keys(std::int64_t n) {
    std::vector<std::string> keys;
    // Both 7919 and 100003 are prime, so the keys are distinct for any n up to 100003. They also
    // come out of sorted order: i = 12 gives 95028 and i = 13 gives 2944.
    for (std::int64_t i = 0; i < n; ++i)
        keys.push_back("preference.key." + std::to_string(i * 7919 % 100003));
    return keys;
}

void BM_krel_array_map_find(benchmark::State& state) {
    const auto keys = make_keys(state.range(0));
    krel::array_map<krel::string, int> map;
    for (std::size_t i = 0; i < keys.size(); ++i)
        map.set(krel::string(keys[i]), static_cast<int>(i));
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& key = keys[next];
        // The index walks through all keys and wraps by comparison, without a division in the
        // timed loop. Every look-up is for a key that was inserted.
        next = next + 1 == keys.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(map.find(std::string_view(key)));
    }
}
BENCHMARK(BM_krel_array_map_find)->Arg(16)->Arg(128)->Arg(512);

void BM_std_map_find(benchmark::State& state) {
    const auto keys = make_keys(state.range(0));
    // The transparent comparator lets find take a string_view, so no temporary std::string is
    // built per look-up.
    std::map<std::string, int, std::less<>> map;
    for (std::size_t i = 0; i < keys.size(); ++i)
        map.emplace(keys[i], static_cast<int>(i));
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& key = keys[next];
        next = next + 1 == keys.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(map.find(std::string_view(key)));
    }
}
BENCHMARK(BM_std_map_find)->Arg(16)->Arg(128)->Arg(512);

void BM_belt_push_through_chain(benchmark::State& state) {
    krel::belts::producer<int> source;
    std::int64_t sum = 0;
    // Pushing 1, 2, 3, 4 yields 2, 4, 6, 8; the 6 is dropped as a multiple of 3 and the sum
    // becomes 14. Values keep rising, so the distinct stage compares each time but suppresses
    // nothing.
    auto h = source.map([](const int& v) { return v * 2; })
                 .filter([](const int& v) { return v % 3 != 0; })
                 .distinct_until_changed()
                 .subscribe([&sum](const int& v) { sum += v; });
    int v = 0;
    for (auto _ : state) {
        source.next(++v);
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_belt_push_through_chain);

} // namespace
