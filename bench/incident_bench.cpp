// The cost of a log statement: one that no consumer wants (the common case on RTP, socket and
// audio threads: the published level's load and compare, no entry), from 1 to 16 threads at once,
// and one that is wanted, filled with a message and two fields and delivered by the loop to a
// consumer that drops it. The wanted case is measured in batches of 500 statements, below the
// point where the overload rule starts dropping.
//
// With several threads the "Time" column is the wall time over all threads' statements (it falls as
// threads are added); the cost of one statement on its thread is the "CPU" column, which should stay
// flat from 1 to 16 threads.

#include "krel_message_pump.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

namespace incident = krel::incident;

class dropping_consumer final : public incident::consumer {
public:
    explicit dropping_consumer(std::int32_t min_level)
        : consumer(incident::filter(krel::make_shared<incident::filter_function>(
              incident::lowest_levels(min_level), [min_level](const incident::filter_input& in) {
                  return in.level >= min_level ? incident::filter_result::deliver
                                               : incident::filter_result::none;
              }))) {}
    void consume(krel::shared_ptr<const incident::entry>) override { ++taken; }
    std::int64_t taken = 0;
};

struct errors_only_setup {
    krel::message_pump pump;
    dropping_consumer errors_only{4};
};

// Thread 0 sets up before the first iteration and tears down after the last; the benchmark's
// threads start and stop together, so the others only ever see the consumer registered.
std::unique_ptr<errors_only_setup> shared_setup;

void BM_unwanted_statement(benchmark::State& state) {
    if (state.thread_index() == 0)
        shared_setup = std::make_unique<errors_only_setup>();
    std::int64_t started = 0;
    for (auto _ : state) {
        auto s = incident::log_debug(KREL_LOCATION);
        benchmark::DoNotOptimize(static_cast<bool>(s));
        if (s) {
            s.message("never built");
            ++started;
        }
    }
    if (started != 0)
        state.SkipWithError("an unwanted statement was started");
    if (state.thread_index() == 0)
        shared_setup.reset();
}
BENCHMARK(BM_unwanted_statement)->Threads(1)->Threads(4)->Threads(16);

void BM_wanted_statement_delivered(benchmark::State& state) {
    krel::message_pump pump;
    dropping_consumer everything(0);
    constexpr int batch = 500;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (auto s = incident::log_info(KREL_LOCATION)) {
                s.message("krel::bench::wanted\nA statement with two fields");
                s.add_field("Index", i);
                s.add_field("Name", "value");
            }
        }
        pump.run_until_idle();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_wanted_statement_delivered);

} // namespace
