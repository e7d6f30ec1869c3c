// One change of the call repository's storage and the loop turn that publishes it, with 50 live
// calls in 25 groups and a screen following one group (allCallsInGroupOnBelt), beside its floor: a
// bare message posted to the loop and dispatched. The repository's state change rides on this, and
// its goal is five times the floor.

#include "krel_message.h"
#include "krel_message_pump.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/Impl/CallRepositoryBeltViews.h"
#include "shared/Call/Impl/CallRepositoryStorage.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using Storage = Call::RepositoryStorage;

class BenchCall final : public Call::Base {
public:
    BenchCall() : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "key") {}
};

class BenchGroup final : public Call::Group::Base {
public:
    void activate(bool) override {}
    bool isActive() const override { return false; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }
};

void BM_CallStorageMoveAndPublish(benchmark::State& state) {
    krel::message_pump pump;
    Storage storage;
    std::vector<Storage::CallPointer> calls;
    for (int i = 0; i < 50; ++i) {
        krel::auto_ptr<Storage::CallDetails> details(new Storage::CallDetails());
        details->call = krel::make_shared<BenchCall>();
        calls.push_back(storage.addCall(std::move(details)));
        if (i % 2 == 0) {
            krel::auto_ptr<Storage::GroupDetails> group(new Storage::GroupDetails());
            group->group = krel::make_shared<BenchGroup>();
            group->group->setId(krel::string(("g" + std::to_string(i / 2)).c_str()));
            (void)storage.addGroup(calls.back().get(), std::move(group));
        } else {
            (void)storage.moveCallToGroup(calls.back().get(), calls[i - 1]->currentGroup().get());
        }
    }
    std::size_t seen = 0;
    krel::handle2 screen = Call::allCallsInGroupOnBelt(storage, krel::string("g0"))
                               .subscribe([&seen](const Call::CallArray& members) { seen += members.size(); });
    pump.run_until_idle();
    // Call 1 goes from g0 to g1 and back: both groups keep a call, so only the calls are published,
    // and the screen hears of each move at once.
    const Storage::GroupPointer home = calls[0]->currentGroup();
    const Storage::GroupPointer away = calls[2]->currentGroup();
    bool there = false;
    for (auto _ : state) {
        (void)storage.moveCallToGroup(calls[1].get(), there ? home.get() : away.get());
        there = !there;
        pump.run_until_idle();
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_CallStorageMoveAndPublish);

void BM_CallStorageMoveAndPublishFloor(benchmark::State& state) {
    krel::message_pump pump;
    krel::message::source source;
    int ran = 0;
    for (auto _ : state) {
        source.post(krel::make_message([&ran] { ++ran; }));
        pump.run_until_idle();
    }
    benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_CallStorageMoveAndPublishFloor);

} // namespace
