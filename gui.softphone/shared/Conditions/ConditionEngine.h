// Rurezizer::Conditions::ConditionEngine: a condition's truth over a resolved scope, now or as it
// changes. A malformed or unknown condition is false (logged under "Conditions"), never an error
// for the caller; the belt form never repeats a value.
//
// Thread: the main thread; belts deliver there.
#pragma once

#include "gui.softphone/shared/Conditions/Condition.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_belts.h"
#include "krel_service_locator.h"

namespace Rurezizer::Conditions {

class ConditionEngine : public virtual krel::service_base {
public:
    virtual krel::belts::belt<bool> evaluateConditionOnBelt(const Condition& condition,
                                                            const Scopes::ResolvedScope& scope) = 0;
    virtual bool evaluateCondition(const Condition& condition, const Scopes::ResolvedScope& scope) = 0;
};

} // namespace Rurezizer::Conditions
