// SdkServiceHolder::get<T> after the first call for T, beside its floor: what any look-up through a
// process-wide recursive lock must cost (one thread-local test, two lock pairs, a weak-pointer check
// and copy, and the caller's lock of the weak pointer). Goal: at most 1.2 times the floor, on 1 and
// on 8 threads.

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SingletonHolder.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

struct Looked {
    virtual ~Looked() = default;
    int value = 7;
};

struct LookedImpl final : Looked, krel::service_base {};

class BenchRegistrar final : public Rurezizer::Modules::ServiceRegistrar {
public:
    void registerContextFreeServices(krel::service_collection& bundle) override {
        bundle.register_service(krel::service_definition::make<LookedImpl, Looked>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LookedImpl>()); }));
    }
};

class BenchModule final : public Rurezizer::Modules::Module {
public:
    krel::array_const_ref<char> name() const override { return "bench"; }
    krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar> createServiceRegistrar() const override {
        return krel::auto_ptr<Rurezizer::Modules::ServiceRegistrar>(new BenchRegistrar());
    }
};

// Set by main on the program's start-up thread before any benchmark thread runs (the SDK's first
// use belongs to that thread, and the core library's own statics must exist by then).
bool sdkReady = false;

void BM_SdkServiceHolderGet(benchmark::State& state) {
    if (!sdkReady)
        state.SkipWithError("no service");
    for (auto _ : state) {
        const krel::shared_ptr<Looked> service = Rurezizer::SdkServiceHolder::get<Looked>().lock();
        benchmark::DoNotOptimize(service->value);
    }
}
BENCHMARK(BM_SdkServiceHolderGet)->Threads(1)->Threads(8)->UseRealTime();

// The floor, with a lock and a cache of its own.
constinit std::recursive_mutex floorLock;
constinit thread_local bool floorFlag = false;
krel::shared_ptr<Looked> floorOwner = krel::make_shared<LookedImpl>();
krel::weak_ptr<Looked> floorCache(floorOwner);

// The look-up's bare shape: a call that tests the flag, takes and drops the lock, and copies the
// cached weak pointer out under it.
[[gnu::noinline]] krel::weak_ptr<Looked> floorGet() {
    if (floorFlag) [[unlikely]]
        return {};
    { std::lock_guard<std::recursive_mutex> first(floorLock); }
    std::lock_guard<std::recursive_mutex> second(floorLock);
    if (floorCache.expired()) [[unlikely]]
        return {};
    return floorCache;
}

void BM_SdkServiceHolderGetFloor(benchmark::State& state) {
    for (auto _ : state) {
        const krel::shared_ptr<Looked> service = floorGet().lock();
        benchmark::DoNotOptimize(service->value);
    }
}
BENCHMARK(BM_SdkServiceHolderGetFloor)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<BenchModule>();
    Rurezizer::SingletonHolder::get();
    sdkReady = !Rurezizer::SdkServiceHolder::get<Looked>().expired();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
