#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

namespace Rurezizer::Conditions::Evaluator {

// Both members are read before either is evaluated, so a missing "then" fails the node even when
// "if" alone would decide.
bool ImplicationCondition::evaluateCondition(const EvaluationContext& context) {
    const Object& premise = readOperand(context.condition, "if");
    const Object& conclusion = readOperand(context.condition, "then");
    return !context.evaluateOperand(premise) || context.evaluateOperand(conclusion);
}

krel::belts::belt<bool> ImplicationCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const Object& premise = readOperand(context.condition, "if");
    const Object& conclusion = readOperand(context.condition, "then");
    krel::belts::belt<bool> then = context.evaluateOperandOnBelt(conclusion);
    krel::belts::belt<bool> when = context.evaluateOperandOnBelt(premise);
    return krel::belts::combine_latest(when, then, [](bool premiseHolds, bool conclusionHolds) {
        return !premiseHolds || conclusionHolds;
    });
}

} // namespace Rurezizer::Conditions::Evaluator
