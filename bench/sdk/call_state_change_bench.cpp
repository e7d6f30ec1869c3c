// A call's state change as the repository and the screens hear of it: the state belt's publication
// (one subscriber) and the repository's notice, each a message of its own, posted and dispatched on
// the main loop; the handler re-arms the notice as the repository does. Beside it, the floor: one
// bare post of an empty message and its dispatch.

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "shared/Call/CallBase.h"

#include <benchmark/benchmark.h>

namespace {

class BenchCall final : public Call::Base {
public:
    BenchCall() : Base(Rurezizer::EventHistory::CallEvent::Pointer(new Rurezizer::EventHistory::CallEvent()), nullptr,
                       "account", "agent") {}
    Call::State::Type state() const override { return current; }
    Call::State::Type current = Call::State::Established;
};

class BenchRepository final : public Call::RepositoryNotifications {
public:
    explicit BenchRepository(BenchCall& call) : call(call) {}
    void fireCallStateChanged(const EventPointer& e) override {
        benchmark::DoNotOptimize(e.get());
        ++notices;
        call.setStateChangeMessage(this, &RepositoryNotifications::fireCallStateChanged);
    }
    void fireCallMediaStateChanged(const EventPointer&) override {}
    void fireCallTransferOffered(const EventPointer&) override {}
    void fireSomeStatusChanged(const EventPointer&) override {}
    void fireRemoteControlHoldChangeRequest(const EventPointer&) override {}
    void fireRemoteControlUnholdChangeRequest(const EventPointer&) override {}
    void fireRemoteControlAnswerRequest(const EventPointer&) override {}
    void fireCallTransferResult(const EventPointer&, bool) override {}
    BenchCall& call;
    std::int64_t notices = 0;
};

void BM_CallStateChange(benchmark::State& state) {
    krel::message_pump pump;
    BenchCall call;
    BenchRepository repository(call);
    call.connectNotifications(repository);
    std::int64_t seen = 0;
    const krel::handle2 watching = call.stateOnBelt().subscribe([&](const Call::State::Type&) { ++seen; });
    for (auto _ : state) {
        call.fireStateChanged();
        pump.run_until_idle();
    }
    if (repository.notices != static_cast<std::int64_t>(state.iterations()))
        state.SkipWithError("a notice went missing");
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_CallStateChange);

void BM_BareLoopPostAndDispatch(benchmark::State& state) {
    krel::message_pump pump;
    std::int64_t ran = 0;
    for (auto _ : state) {
        krel::message_loop::post(krel::make_message([&ran] { ++ran; }), 0, krel::message::mode::immediate, &ran,
                                 nullptr, KREL_LOCATION);
        pump.run_until_idle();
    }
    benchmark::DoNotOptimize(ran);
}
BENCHMARK(BM_BareLoopPostAndDispatch);

} // namespace
