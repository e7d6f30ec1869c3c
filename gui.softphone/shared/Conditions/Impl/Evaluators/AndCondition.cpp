#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

namespace Rurezizer::Conditions::Evaluator {

bool AndCondition::evaluateCondition(const EvaluationContext& context) {
    for (const Object* operand : readOperands(context.condition, "operands"))
        if (!context.evaluateOperand(*operand))
            return false;
    return true;
}

// Every operand is built and subscribed, also when one already decides: each follows its own state.
krel::belts::belt<bool> AndCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const krel::array<const Object*> operands = readOperands(context.condition, "operands");
    if (operands.empty())
        return krel::belts::empty<bool>();
    krel::array<krel::belts::belt<bool>> belts;
    belts.reserve(operands.size());
    for (const Object* operand : operands)
        belts.push_back(context.evaluateOperandOnBelt(*operand));
    return krel::belts::combine_latest(belts, [](const krel::array<bool>& values) {
        for (const bool value : values)
            if (!value)
                return false;
        return true;
    });
}

} // namespace Rurezizer::Conditions::Evaluator
