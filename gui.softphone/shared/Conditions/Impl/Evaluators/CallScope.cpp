/*
 * Turns a call-screen scope into what the call conditions ask about: call ids, a group size (once
 * or as a belt) and an account. A call id in the scope takes precedence over its group id
 * throughout. callScreenOf is the tolerant way into the scope and requireCallScreen the raising
 * one; accountOfScope builds on callsOfScope, so it sees the same calls in the same order.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"

#include "krel_exception.h"
#include "krel_location.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer::Conditions::Evaluator {

using Scopes::Types::CallScreenScope;

const CallScreenScope* callScreenOf(const Scopes::ResolvedScope& scope) noexcept {
    if (!scope.scope.data)
        return nullptr;
    // The result points into the scope passed in, so it must not outlive that scope.
    return std::get_if<CallScreenScope>(&*scope.scope.data);
}

const CallScreenScope& requireCallScreen(const Scopes::ResolvedScope& scope) {
    const CallScreenScope* callScreen = callScreenOf(scope);
    if (callScreen == nullptr)
        krel::raise(krel::runtime_exception("CallScreen scope is required"), KREL_LOCATION);
    return *callScreen;
}

krel::array<EventHistory::CallObjectId> callsOfScope(::Call::Repository& repository, const CallScreenScope& scope) {
    krel::array<EventHistory::CallObjectId> ids;
    // A call the repository does not know gives an empty list, not an error, and the scope's group
    // is not tried instead.
    if (scope.callId) {
        if (repository.getCall(*scope.callId) != nullptr)
            ids.push_back(*scope.callId);
        return ids;
    }
    // Calls without a history event are left out, so this list can be shorter than the group.
    for (const ::Call::Base* call : repository.getAllCallsInGroup(scope.groupId))
        if (call != nullptr && call->event())
            ids.push_back(EventHistory::objectIdOf(*call->event()));
    return ids;
}

krel::optional<std::int32_t> groupSizeOfScope(::Call::Repository& repository, const CallScreenScope& scope) {
    if (!scope.callId)
        return repository.getGroupCallCount(scope.groupId);
    const krel::optional<krel::string> group = repository.getGroupId(*scope.callId);
    // Zero is a size that can be compared, unlike the empty value: a wanted size of 0 with "=="
    // holds here.
    if (!group)
        return 0;
    return repository.getGroupCallCount(*group);
}

namespace {

krel::belts::belt<krel::optional<std::int32_t>> sizeOfGroupOnBelt(::Call::Repository& repository,
                                                                   const krel::string& groupId) {
    return repository.getAllCallsInGroupOnBelt(groupId).map(
        [](const ::Call::Repository::SharedCalls& calls) { return krel::optional<std::int32_t>(calls.size()); });
}

} // namespace

krel::belts::belt<krel::optional<std::int32_t>>
groupSizeOfScopeOnBelt(const krel::shared_ptr<::Call::Repository>& repository, const CallScreenScope& scope) {
    if (!scope.callId)
        return sizeOfGroupOnBelt(*repository, scope.groupId);
    // The call may change groups while the belt is held: the size follows the group it is in now.
    const krel::weak_ptr<::Call::Repository> held(repository);
    return krel::belts::switch_on_next(repository->getGroupWithCallOnBelt(*scope.callId).map(
        [held](const krel::optional<krel::string>& group) -> krel::belts::belt<krel::optional<std::int32_t>> {
            // The lambda holds the repository weakly, so the belt does not keep it alive. If it is
            // gone when a group value arrives, the size is empty.
            const krel::shared_ptr<::Call::Repository> live = held.lock();
            if (!group || !live)
                return krel::belts::just(krel::optional<std::int32_t>());
            return sizeOfGroupOnBelt(*live, *group);
        }));
}

Account::AccountSelector accountOfScope(::Call::Repository* repository, const Scopes::ResolvedScope& scope) {
    const CallScreenScope* callScreen = callScreenOf(scope);
    if (callScreen == nullptr || repository == nullptr)
        return Account::DefaultAccountMarker{};
    const krel::array<EventHistory::CallObjectId> calls = callsOfScope(*repository, *callScreen);
    if (calls.empty())
        return Account::DefaultAccountMarker{};
    // Only the first call is asked. When it has no event or no account id, the default account is
    // used even if a later call names one.
    const ::Call::Repository::EventPointer event = repository->getEvent(calls[0]);
    if (!event || event->accountId.empty())
        return Account::DefaultAccountMarker{};
    return krel::string(event->accountId);
}

} // namespace Rurezizer::Conditions::Evaluator
