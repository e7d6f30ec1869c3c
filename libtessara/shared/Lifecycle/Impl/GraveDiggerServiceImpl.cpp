#include "shared/Lifecycle/Impl/GraveDiggerServiceImpl.h"

#include "krel_incident.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace Rurezizer::Lifecycle {

// What the repeating message carries between polls.
struct GraveDiggerServiceImpl::Poll {
    krel::one_shot_callback<void()> onDeath;
    krel::shared_ptr<krel::suspend_lock> elevation;
};

GraveDiggerServiceImpl::GraveDiggerServiceImpl() = default;
GraveDiggerServiceImpl::~GraveDiggerServiceImpl() = default;

void GraveDiggerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<GraveDiggerServiceImpl, GraveDiggerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GraveDiggerServiceImpl>()); }));
}

void GraveDiggerServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _lifecycle = resolver->resolve<Application::Lifecycle>();
    _elevation = resolver->resolve<Elevation::ElevationService>();
}

krel::handle2 GraveDiggerServiceImpl::startDeathLoop(krel::one_shot_callback<void()>&& onDeath,
                                                    krel::time::duration timeout) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_started)
        return {};
    _started = true;

    krel::shared_ptr<Poll> state = krel::make_shared<Poll>();
    state->onDeath = std::move(onDeath);
    if (const auto elevation = _elevation.lock())
        state->elevation = elevation->acquireTimedElevation(KREL_LOCATION, timeout);

    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("The process is about to die.");

    // Negative time-outs end at once; ones past the 32-bit range wait as long as it allows.
    const std::int64_t ms = timeout.milliseconds();
    const std::uint32_t timeoutMs =
        ms <= 0 ? 0u
                : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
    if (const auto lifecycle = _lifecycle.lock()) {
        lifecycle->enqueueTerminate(timeoutMs);
        _progressNotice = lifecycle->addTerminationProgressObserver([this, state] { queueLook(state); });
    }

    // The first look comes at once: with nothing left to wait for the loop ends without a wait.
    queueLook(state);
    // The lifecycle still counts its deadline's own millisecond as within the limit.
    constexpr std::uint32_t lastDelayMs = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) - 1;
    if (timeoutMs <= lastDelayMs)
        _source.post_delayed(krel::make_message([this, state] { poll(*state); }),
                             static_cast<std::int32_t>(timeoutMs + 1));
    _source.post_repeating(krel::make_message([this, state] { poll(*state); }), kPollPeriodMs);

    return krel::make_handle2([weak = weak_from_this()] {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("Death loop was interrupted. The process will respawn.");
        if (const auto self = weak.lock())
            self->interrupt();
    });
}

void GraveDiggerServiceImpl::queueLook(const krel::shared_ptr<Poll>& state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_lookQueued || !_started)
        return;
    _lookQueued = true;
    _source.post(krel::make_message([this, state] {
        _lookQueued = false;
        poll(*state);
    }));
}

void GraveDiggerServiceImpl::poll(Poll& state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_started)
        return;
    const auto lifecycle = _lifecycle.lock();
    if (!lifecycle || !lifecycle->applicationDidTerminate()) {
        if (auto s = krel::incident::log_debug(KREL_LOCATION))
            s.message("Waiting for agents to reach their terminal state.");
        return;
    }
    _started = false;
    _lookQueued = false;
    _progressNotice.reset();
    state.elevation.reset();
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("All agent reached their terminal state. Writing obituary.\nGoodbye.");
    // Cancel first: the final action may end the process or destroy this service, and the message
    // that runs now (and `state` with it) stays alive until its run returns either way.
    _source.cancel_all();
    state.onDeath();
}

void GraveDiggerServiceImpl::interrupt() {
    _started = false;
    _lookQueued = false;
    _progressNotice.reset();
    _source.cancel_all();
    if (const auto lifecycle = _lifecycle.lock())
        lifecycle->respawn();
}

} // namespace Rurezizer::Lifecycle
