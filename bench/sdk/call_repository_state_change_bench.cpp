// One call's state change handled by the call repository while it holds 50 live calls in 25 groups:
// the call posts its notice, the loop dispatches it, and the repository's handler looks the call up,
// re-arms the notice, checks auto-answer, tells its state listeners (one of each kind) and the
// neighbours. The floor beside it is BM_BareLoopPostAndDispatch (call_state_change_bench.cpp): one
// bare post of an empty message and its dispatch.

#include "krel_message_pump.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/Impl/CallRepositoryImpl.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

class BenchGroup final : public Call::Group::Base {
public:
    void activate(bool active) override { mActive = active; }
    bool isActive() const override { return mActive; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }
    bool mActive = false;
};

class BenchCall final : public Call::Base {
public:
    BenchCall() : Base(EventPointer(new Rurezizer::EventHistory::CallEvent()), nullptr, "account", "agent") {
        mEvent->streamKey = krel::string(krel::string_ref("stream"));
    }
    Call::State::Type state() const override { return current; }
    krel::shared_ptr<Call::Group::Base> createGroup() override { return krel::make_shared<BenchGroup>(); }
    Call::State::Type current = Call::State::Established;

protected:
    krel::shared_ptr<PreferencesService> preferences() override { return {}; }
};

// The neighbours are quiet: no SDK context runs in the benchmark.
class BenchRepository final : public Call::RepositoryImpl {
protected:
    void tellCallChanged(Call::Base&) override {}
};

void BM_RepositoryCallStateChange(benchmark::State& state) {
    krel::message_pump pump;
    BenchRepository repository;
    BenchCall* changing = nullptr;
    for (int group = 0; group < 25; ++group) {
        krel::string groupId;
        for (int member = 0; member < 2; ++member) {
            auto call = std::make_unique<BenchCall>();
            if (!groupId.empty())
                call->event()->setAttribute(krel::string_ref("callGroupId"), groupId.view());
            BenchCall* raw = call.get();
            const auto id = repository.addCall(std::move(call));
            if (groupId.empty())
                groupId = repository.getGroupId(id).value();
            changing = raw;
        }
    }
    pump.run_until_idle();
    if (repository.getCallCount(false) != 50 || repository.getGroupCount(false) != 25) {
        state.SkipWithError("the repository was not filled");
        return;
    }
    std::int64_t heard = 0;
    const krel::handle2 byCall = repository.subscribeToCallStateChanged(
        [&heard](const Call::Repository::EventPointer&, Call::State::Type) { ++heard; });
    const krel::handle2 byObject =
        repository.subscribeToObjectStateChanged([&heard](const Call::ObjectId&, Call::State::Type) { ++heard; });
    for (auto _ : state) {
        changing->fireStateChanged();
        pump.run_until_idle();
    }
    if (heard < static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("a state change went missing");
}
BENCHMARK(BM_RepositoryCallStateChange);

} // namespace
