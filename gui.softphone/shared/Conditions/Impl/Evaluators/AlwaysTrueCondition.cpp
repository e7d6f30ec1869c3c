#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

namespace Rurezizer::Conditions::Evaluator {

bool AlwaysTrueCondition::evaluateCondition(const EvaluationContext&) {
    return true;
}

krel::belts::belt<bool> AlwaysTrueCondition::evaluateConditionOnBelt(const EvaluationContext&) {
    return fixed(true);
}

} // namespace Rurezizer::Conditions::Evaluator
