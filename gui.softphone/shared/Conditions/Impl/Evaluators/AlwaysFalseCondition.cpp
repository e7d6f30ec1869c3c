#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

namespace Rurezizer::Conditions::Evaluator {

bool AlwaysFalseCondition::evaluateCondition(const EvaluationContext&) {
    return false;
}

krel::belts::belt<bool> AlwaysFalseCondition::evaluateConditionOnBelt(const EvaluationContext&) {
    return fixed(false);
}

} // namespace Rurezizer::Conditions::Evaluator
