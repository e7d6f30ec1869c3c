/*
 * Passes on the conference service's answer to whether conferencing is enabled, either once or as
 * the service's own belt. No parameter and no scope is read, so the condition works outside a call
 * screen too.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "krel_exception.h"
#include "shared/RTC/ConferenceService.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

krel::shared_ptr<RTC::ConferenceService> conferenceOf(const EvaluationContext& context) {
    krel::shared_ptr<RTC::ConferenceService> service = context.services.conferenceService();
    // Callers can use the result without a null test, since an absent service raises.
    if (!service)
        krel::raise(krel::runtime_exception("ConferenceService not available"), KREL_LOCATION);
    return service;
}

} // namespace

bool IsConferencingEnabledCondition::evaluateCondition(const EvaluationContext& context) {
    return conferenceOf(context)->isConferencingEnabled();
}

krel::belts::belt<bool> IsConferencingEnabledCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    return conferenceOf(context)->isConferencingEnabledOnBelt();
}

} // namespace Rurezizer::Conditions::Evaluator
