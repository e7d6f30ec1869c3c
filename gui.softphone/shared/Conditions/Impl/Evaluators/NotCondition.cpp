/*
 * Negates the single condition under "operand", which is evaluated through the context.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

namespace Rurezizer::Conditions::Evaluator {

bool NotCondition::evaluateCondition(const EvaluationContext& context) {
    return !context.evaluateOperand(readOperand(context.condition, "operand"));
}

krel::belts::belt<bool> NotCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    // Each value of the operand's belt is negated as it comes, so nothing is sent before the
    // operand's first value.
    return context.evaluateOperandOnBelt(readOperand(context.condition, "operand")).map([](bool value) {
        return !value;
    });
}

} // namespace Rurezizer::Conditions::Evaluator
