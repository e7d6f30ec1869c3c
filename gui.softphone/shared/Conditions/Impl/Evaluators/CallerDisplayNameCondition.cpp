/*
 * Matches the caller's display name against the condition's pattern for the calls of the scope,
 * stopping at the first match. Each history event yields a remote party and an account id, and the
 * resolver service turns these into the party whose name is tested. The belt form evaluates once
 * when it is built, so later changes of name or calls are not seen.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"
#include "shared/EventHistory/StreamParty.h"

namespace Rurezizer::Conditions::Evaluator {

bool CallerDisplayNameCondition::evaluateCondition(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope& scope = requireCallScreen(context.scope);
    const StringPatternMatcher matcher(context.condition);
    // The resolver may be unset, which gives false. The pattern is read before this test, so a
    // malformed one raises either way.
    if (!context.services.resolveStreamParty)
        return false;
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        return false;
    for (const EventHistory::CallObjectId& id : callsOfScope(*repository, scope)) {
        // These two carry what the resolver needs out of the inner block, past the end of the
        // event.
        EventHistory::StreamParty party;
        krel::string accountId;
        {
            // The event is let go of before the contacts are asked and before the next one is fetched.
            const ::Call::Repository::EventPointer event = repository->getEvent(id);
            if (!event)
                continue;
            // An event without remote users is tested as the placeholder caller.
            party = EventHistory::StreamParty::fromRemoteUser(event->remoteUsers.empty() ? EventHistory::dummyRemoteUser()
                                                                                         : event->remoteUsers[0]);
            accountId = event->accountId;
        }
        // The pattern sees the name the resolver returns, not the one taken from the event.
        const EventHistory::StreamParty resolved = context.services.resolveStreamParty(party, accountId.view());
        if (matcher.matches(resolved.displayName.view()))
            return true;
    }
    return false;
}

krel::belts::belt<bool> CallerDisplayNameCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    return fixed(evaluateCondition(context));
}

} // namespace Rurezizer::Conditions::Evaluator
