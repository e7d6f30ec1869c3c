// The SDK's state area behind the facade: reads the application lifecycle and the grave digger at
// every call, and keeps one flag of its own, set when the lifecycle reports that the application
// did terminate (its subscription ends with this object).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/State.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "krel_handle.h"

namespace Rurezizer {

class Implementation::State final : public Instance::State, public krel::enable_handle2_disposer {
public:
    State();
    ~State() override;

    ApplicationState getApplicationState() override;
    krel::handle2 startDeathLoop(std::uint32_t seconds, krel::one_shot_callback<void()>&& onDeath) override;
    void respawn() override;
    bool isTerminating() override;
    bool isTerminated() override;
    void markTerminated() override;

private:
    bool _terminated = false;
};

} // namespace Rurezizer
