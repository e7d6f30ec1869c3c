#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

#include "krel_peer_address.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::Conditions::Evaluator {

// The user part of the caller's address: a dialable number whole (normalised), else the text after a
// scheme up to the first "@", so that the scheme and the host are never tested.
bool CallerTransportUriCondition::evaluateCondition(const EvaluationContext& context) {
    const Scopes::Types::CallScreenScope& scope = requireCallScreen(context.scope);
    const StringPatternMatcher matcher(context.condition);
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    if (!repository)
        return false;
    for (const EventHistory::CallObjectId& id : callsOfScope(*repository, scope)) {
        krel::string transportUri;
        {
            const ::Call::Repository::EventPointer event = repository->getEvent(id);
            if (!event)
                continue;
            transportUri = (event->remoteUsers.empty() ? EventHistory::dummyRemoteUser() : event->remoteUsers[0])
                               .transportUri;
        }
        const krel::generic_peer_address address = krel::generic_peer_address::parse(std::move(transportUri));
        if (matcher.matches(address.user_part()))
            return true;
    }
    return false;
}

krel::belts::belt<bool> CallerTransportUriCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    return fixed(evaluateCondition(context));
}

} // namespace Rurezizer::Conditions::Evaluator
