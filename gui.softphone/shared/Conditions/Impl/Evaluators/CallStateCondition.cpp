/*
 * Tells whether a call of the scope is in one of the states listed under "states". A scope with a
 * call id is decided by that call alone, and a group by any one of its calls. The belt form
 * follows both the group's membership and the states of its calls, using a belt per list of calls
 * that is replaced when the list changes. Scope and states are read before the repository is
 * fetched, so errors in them are raised even when there is no repository.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/CallState.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

using States = krel::array<::Call::State::Type>;

// Names without regard to case; a name of no state is Unknown.
States readStates(const Object& condition) {
    return Json::required(condition, "states", [](const krel::json2::object& value) {
        return Json::arrayOf(value, [](const krel::json2::object& element) {
            return ::Call::State::fromString(Json::asString(element).view());
        });
    });
}

// The order of the names has no effect, and an empty list matches no state.
bool listed(const States& states, ::Call::State::Type state) noexcept {
    for (std::int32_t i = states.size(); i-- > 0;)
        if (states[i] == state)
            return true;
    return false;
}

} // namespace

bool CallStateCondition::evaluateCondition(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope& scope = requireCallScreen(context.scope);
    const States states = readStates(context.condition);
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        return false;
    if (!scope.callId) {
        for (const ::Call::Base* call : repository->getAllCallsInGroup(scope.groupId))
            if (call != nullptr && listed(states, call->state()))
                return true;
        return false;
    }
    const ::Call::Base* call = repository->getCall(*scope.callId);
    return call != nullptr && listed(states, call->state());
}

krel::belts::belt<bool> CallStateCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope& scope = requireCallScreen(context.scope);
    const States states = readStates(context.condition);
    // Without a repository both forms answer false; nothing is raised.
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        return krel::belts::just(false);
    if (scope.callId) {
        // The call is looked up once, while the belt is built. An id unknown at that moment gives
        // a single false, and a call that appears under it later is not followed.
        const ::Call::Base* call = repository->getCall(*scope.callId);
        if (call == nullptr)
            return krel::belts::just(false);
        // The states are captured by value because the belt outlives this function's locals.
        return call->stateOnBelt().map([states](::Call::State::Type state) { return listed(states, state); });
    }
    // A new list of the group's calls replaces the belt made for the previous one; each list's belt
    // speaks once every call of it has reported a state.
    krel::belts::belt<krel::belts::belt<bool>> perList = repository->getAllCallsInGroupOnBelt(scope.groupId).map(
        [states](const ::Call::Repository::SharedCalls& calls) -> krel::belts::belt<bool> {
            krel::array<krel::belts::belt<::Call::State::Type>> stateBelts;
            for (const krel::shared_ptr<const ::Call::Base>& call : calls)
                if (call)
                    stateBelts.push_back(call->stateOnBelt());
            // A list without calls has no states to combine, so its inner belt completes without a
            // value.
            if (stateBelts.empty())
                return krel::belts::empty<bool>();
            // Each change of one call's state tests the latest states of all the calls again: with
            // two calls, one listed and one not, the value is true until the listed one leaves its
            // state.
            return krel::belts::combine_latest(stateBelts, [states](const krel::array<::Call::State::Type>& now) {
                for (const ::Call::State::Type state : now)
                    if (listed(states, state))
                        return true;
                return false;
            });
        });
    // The false is given only if the whole belt completes without a value; while it stays open and
    // silent, nothing is sent.
    return krel::belts::switch_on_next(perList).default_if_empty(false);
}

} // namespace Rurezizer::Conditions::Evaluator
