// When the computer goes to sleep and when it wakes up. Observers hear each change (repeats are
// dropped), not the state at subscription; the state is None until the first change.
//
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace OS {

KREL_STRING_ENUM(SystemStateType, (None, 0, "None"), (Sleep, 1, "Sleep"), (Awake, 2, "Awake"));

class SystemStateService : public virtual krel::service_base {
public:
    // Until the handle is released.
    [[nodiscard]] virtual krel::handle2 observeSystemState(krel::callback<void(const SystemStateType&)> observer) = 0;
    virtual SystemStateType getSystemState() = 0;
};

} // namespace OS
