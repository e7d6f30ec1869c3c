// Throughput of the default message loop pumped headless: 1,000,000 messages posted and delivered,
// once from the owner thread and once from four other threads through the loop's context, against
// a plain mutex + condition-variable queue of the same messages as the baseline. The loop delivers
// in bounded batches (so a GUI's events can interleave) and times every run; the baseline drains
// freely and times nothing.

#include "krel_message_pump.h"
#include "krel_message.h"
#include "krel_message_loop.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr std::int64_t total = 1'000'000;
constexpr int producers = 4;

class count_message final : public krel::message {
public:
    explicit count_message(std::int64_t& counter) : _counter(counter) {}
    void run() override { ++_counter; }

private:
    std::int64_t& _counter;
};

krel::auto_ptr<krel::message> make_count(std::int64_t& counter) {
    return krel::auto_ptr<krel::message>(new count_message(counter));
}

void BM_loop_owner_thread(benchmark::State& state) {
    krel::message_pump pump;
    krel::message::source source;
    for (auto _ : state) {
        std::int64_t delivered = 0;
        for (std::int64_t i = 0; i < total; ++i)
            source.post(make_count(delivered));
        while (delivered < total)
            pump.run_once(-1);
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_loop_owner_thread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One source arming a timer and cancelling it again while `range(0)` other sources keep a timer
// each armed (a transaction timer stopped by its answer beside a thousand registrations' refreshes):
// the time per arm-and-cancel should not grow with the others.
void BM_loop_cancel_beside_armed_timers(benchmark::State& state) {
    krel::message_pump pump;
    std::int64_t never = 0;
    std::vector<krel::message::source> others(static_cast<std::size_t>(state.range(0)));
    for (std::size_t i = 0; i < others.size(); ++i)
        others[i].post_delayed(make_count(never), static_cast<std::int32_t>(3'600'000 + i));
    krel::message::source mine;
    for (auto _ : state) {
        mine.post_delayed(make_count(never), std::int32_t{30'000});
        mine.cancel_all();
    }
    if (krel::message_loop::timer_count() != others.size() || never != 0)
        state.SkipWithError("a cancelled timer stayed armed or a timer ran");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_loop_cancel_beside_armed_timers)->Arg(100)->Arg(1'000)->Arg(10'000);

void BM_loop_four_threads(benchmark::State& state) {
    krel::message_pump pump;
    auto context = krel::message_loop::owner_context();
    for (auto _ : state) {
        std::int64_t delivered = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < producers; ++t)
            threads.emplace_back([&] {
                for (std::int64_t i = 0; i < total / producers; ++i)
                    context->post(make_count(delivered));
            });
        while (delivered < total)
            pump.run_once(-1);
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_loop_four_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: one lock, one condition variable, messages handed over in a deque.
class plain_queue {
public:
    void post(krel::auto_ptr<krel::message> m) {
        {
            std::lock_guard guard(_lock);
            _queue.push_back(std::move(m));
        }
        _ready.notify_one();
    }

    // Runs one message, waiting for one when none is queued.
    void run_one() {
        krel::auto_ptr<krel::message> m;
        {
            std::unique_lock guard(_lock);
            _ready.wait(guard, [this] { return !_queue.empty(); });
            m = std::move(_queue.front());
            _queue.pop_front();
        }
        m->run();
    }

private:
    std::mutex _lock;
    std::condition_variable _ready;
    std::deque<krel::auto_ptr<krel::message>> _queue;
};

void BM_baseline_owner_thread(benchmark::State& state) {
    plain_queue queue;
    for (auto _ : state) {
        std::int64_t delivered = 0;
        for (std::int64_t i = 0; i < total; ++i)
            queue.post(make_count(delivered));
        while (delivered < total)
            queue.run_one();
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_baseline_owner_thread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_baseline_four_threads(benchmark::State& state) {
    plain_queue queue;
    for (auto _ : state) {
        std::int64_t delivered = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < producers; ++t)
            threads.emplace_back([&] {
                for (std::int64_t i = 0; i < total / producers; ++i)
                    queue.post(make_count(delivered));
            });
        while (delivered < total)
            queue.run_one();
        for (auto& t : threads)
            t.join();
    }
    state.SetItemsProcessed(state.iterations() * total);
}
BENCHMARK(BM_baseline_four_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
