// The facade's state area: the application's lifecycle as the SDK sees it, and the orderly end of
// the process (the death loop, which lets the registration agents finish first).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_callback.h"
#include "krel_handle.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::State {
public:
    enum class ApplicationState : std::int32_t { Background = 1, Inactive = 2, Active = 3 };

    virtual ~State();

    // Every state but Background and Active reads Inactive.
    virtual ApplicationState getApplicationState() = 0;
    // `onDeath` runs once every registration agent reached its terminal state; releasing the handle
    // interrupts the loop. Empty handle (and `onDeath` dropped) without the SDK's services.
    [[nodiscard]] virtual krel::handle2 startDeathLoop(std::uint32_t seconds,
                                                       krel::one_shot_callback<void()>&& onDeath) = 0;
    virtual void respawn() = 0;
    virtual bool isTerminating() = 0;
    // Stays true once the application did terminate, whatever the lifecycle does, until respawn.
    virtual bool isTerminated() = 0;
    virtual void markTerminated() = 0;
};

} // namespace Rurezizer
