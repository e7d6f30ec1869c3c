/*
 * Compares the number of calls in the scope's group with a configured size. Both forms go through
 * the same steps: find the call screen, read the parameters, fetch the repository, obtain the size
 * and pass it to decide. A malformed parameter is therefore reported before an absent repository.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Operator.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "krel_exception.h"
#include "shared/Call/CallRepository.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

struct Parameters {
    std::int32_t size;
    Operator op;
};

Parameters read(const Object& condition) {
    const std::int32_t size = Json::required(condition, "size", Json::asInt32);
    // Without "op" the size is a minimum: with "size" 3, a group of 4 gives 4 >= 3, which holds.
    const Operator op = Json::optional(condition, "op", Json::asEnum<Operator>).value_or(Operator::greaterOrEqual());
    return {size, op};
}

// An absent repository raises here, whereas the direction, state and display name conditions
// answer false for it.
krel::shared_ptr<::Call::Repository> repositoryOf(const EvaluationContext& context) {
    krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        krel::raise(krel::runtime_exception("CallRepository not available"), KREL_LOCATION);
    return repository;
}

// An unknown group size is false for every operator, "!=" included, because the comparison is not
// reached.
bool decide(const Parameters& p, const krel::optional<std::int32_t>& groupSize) noexcept {
    return groupSize && compare(p.op, *groupSize, p.size);
}

} // namespace

// Outside a call screen the answer is false and the parameters are not read.
bool GroupSizeCondition::evaluateCondition(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope* scope = callScreenOf(context.scope);
    if (scope == nullptr)
        return false;
    const Parameters p = read(context.condition);
    return decide(p, groupSizeOfScope(*repositoryOf(context), *scope));
}

krel::belts::belt<bool> GroupSizeCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope* scope = callScreenOf(context.scope);
    if (scope == nullptr)
        return krel::belts::just_hanging(false);
    const Parameters p = read(context.condition);
    // The parameters are copied into the lambda, which runs after this function has returned.
    return groupSizeOfScopeOnBelt(repositoryOf(context), *scope).map(
        [p](const krel::optional<std::int32_t>& groupSize) { return decide(p, groupSize); });
}

} // namespace Rurezizer::Conditions::Evaluator
