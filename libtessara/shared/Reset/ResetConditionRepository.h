// What may hold an application reset or logout back: parts of the SDK register a condition, and the
// reset service asks every condition before it resets; while one fails, an unattended reset waits.
//
// Registration: the SDK module's ContextFree stage, under ResetConditionRepository.
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_result.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Reset/ResetMode.h"

namespace Rurezizer::Reset {

class ResetConditionRepository : public virtual krel::service_base {
public:
    // Success, or the reason the reset has to wait.
    using Outcome = krel::result<void, krel::string>;
    using Condition = krel::callback<Outcome(const ResetMode&)>;

    // The handle keeps the condition registered; releasing it removes the condition. An empty
    // condition raises krel::general_exception.
    [[nodiscard]] virtual krel::handle2 addCondition(Condition condition) = 0;
    // Asks the conditions in registration order; the first failure, or success when none fails.
    virtual Outcome check(const ResetMode& mode) = 0;
};

} // namespace Rurezizer::Reset
