#include "shared/Interface/Implementation/State.h"

#include "krel_duration.h"
#include "krel_exception.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Lifecycle/GraveDiggerService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

namespace {

// NotRunning without the lifecycle.
std::int32_t lifecycleState() {
    if (const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>(KREL_LOCATION).lock())
        return lifecycle->state().value();
    return Application::Lifecycle::State::NotRunning().value();
}

} // namespace

Instance::State::~State() = default;

Implementation::State::State() {
    Application::Lifecycle::Callbacks callbacks;
    callbacks.didTerminate = krel::callback<void()>([this] { markTerminated(); });
    // A facade made where no service may be looked up (inside a stage change) goes without the
    // flag's subscription rather than failing: the areas that need their services raise.
    krel::shared_ptr<Application::Lifecycle> lifecycle;
    try {
        lifecycle = SdkServiceHolder::get<Application::Lifecycle>(KREL_LOCATION).lock();
    } catch (const krel::exception&) {
    }
    if (lifecycle)
        add(lifecycle->addLifecycleCallbacks(std::move(callbacks)));
}

Implementation::State::~State() = default;

Instance::State::ApplicationState Implementation::State::getApplicationState() {
    using L = Application::Lifecycle::State;
    const std::int32_t state = lifecycleState();
    if (state == L::Background().value())
        return ApplicationState::Background;
    if (state == L::Active().value())
        return ApplicationState::Active;
    return ApplicationState::Inactive;
}

krel::handle2 Implementation::State::startDeathLoop(std::uint32_t seconds, krel::one_shot_callback<void()>&& onDeath) {
    const auto digger = SdkServiceHolder::get<Lifecycle::GraveDiggerService>(KREL_LOCATION).lock();
    if (!digger)
        return {};
    return digger->startDeathLoop(std::move(onDeath),
                                  krel::time::duration::from_milliseconds(static_cast<std::int64_t>(seconds) * 1000));
}

void Implementation::State::respawn() {
    _terminated = false;
    if (const auto lifecycle = SdkServiceHolder::get<Application::Lifecycle>(KREL_LOCATION).lock())
        lifecycle->respawn();
}

bool Implementation::State::isTerminating() {
    const std::int32_t state = lifecycleState();
    return state == Application::Lifecycle::State::Terminating().value();
}

bool Implementation::State::isTerminated() {
    if (_terminated)
        return true;
    const std::int32_t state = lifecycleState();
    return state == Application::Lifecycle::State::Terminated().value();
}

void Implementation::State::markTerminated() {
    _terminated = true;
}

} // namespace Rurezizer
