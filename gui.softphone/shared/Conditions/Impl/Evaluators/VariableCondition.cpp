/*
 * Tests the scope variable named by a condition node against the node's string pattern, either
 * once or on a belt. Both paths read the name and the matcher in the same order and share decide,
 * so they agree on unset and empty values.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

// An unset variable is false; a variable set to the empty text is a value like any other.
bool decide(const StringPatternMatcher& matcher, const krel::optional<Scopes::Text>& value) noexcept {
    return value && matcher.matches(krel::string_ref(value->data(), value->size()));
}

} // namespace

bool VariableCondition::evaluateCondition(const EvaluationContext& context) {
    const krel::string name = Json::required(context.condition, "name", Json::asString);
    const StringPatternMatcher matcher(context.condition);
    return decide(matcher, context.scope.get(name.view()));
}

krel::belts::belt<bool> VariableCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const krel::string name = Json::required(context.condition, "name", Json::asString);
    const StringPatternMatcher matcher(context.condition);
    // The matcher is captured by copy because the belt can outlive this call. The node is read
    // before the belt is built, so a malformed one raises here.
    return context.scope.getOnBelt(name.view()).map(
        [matcher](const krel::optional<Scopes::Text>& value) { return decide(matcher, value); });
}

} // namespace Rurezizer::Conditions::Evaluator
