#include "gui.softphone/shared/Conditions/Impl/ConditionEngineImpl.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Conditions {

void ConditionEngineImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ConditionEngineImpl, ConditionEngine>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ConditionEngineImpl>()); }));
}

krel::belts::belt<bool> ConditionEngineImpl::evaluateConditionOnBelt(const Condition& condition,
                                                                     const Scopes::ResolvedScope& scope) {
    return ConditionsEvaluator::evaluateConditionOnBelt(condition.object(), scope, _services);
}

bool ConditionEngineImpl::evaluateCondition(const Condition& condition, const Scopes::ResolvedScope& scope) {
    return ConditionsEvaluator::evaluateCondition(condition.object(), scope, _services);
}

} // namespace Rurezizer::Conditions
