/*
 * Tells whether a call of the call-screen scope has the direction the condition asks for. The
 * scope is checked first, then "direction" is read, then the repository is fetched: the first two
 * raise on failure, while an absent repository just gives false. callsOfScope supplies the call
 * ids, and the history event of each id supplies the direction to compare.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"

#include "krel_string_enum.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::Conditions::Evaluator {

namespace CallDirectionConditionData {
KREL_STRING_ENUM(Direction, (incoming, 0, "incoming"), (outgoing, 1, "outgoing"));
}

bool CallDirectionCondition::evaluateCondition(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope& scope = requireCallScreen(context.scope);
    const CallDirectionConditionData::Direction direction =
        Json::required(context.condition, "direction", Json::asEnum<CallDirectionConditionData::Direction>);
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        return false;
    const std::uint32_t wanted = direction == CallDirectionConditionData::Direction::incoming()
                                     ? EventHistory::DirectionIncoming
                                     : EventHistory::DirectionOutgoing;
    for (const EventHistory::CallObjectId& id : callsOfScope(*repository, scope)) {
        const ::Call::Repository::EventPointer event = repository->getEvent(id);
        // One match is enough, so a group with one incoming and one outgoing call satisfies both
        // directions. An id without an event is passed over.
        if (event && event->direction == wanted)
            return true;
    }
    return false;
}

// A snapshot: calls that join, leave or change later are not seen.
krel::belts::belt<bool> CallDirectionCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    return fixed(evaluateCondition(context));
}

} // namespace Rurezizer::Conditions::Evaluator
