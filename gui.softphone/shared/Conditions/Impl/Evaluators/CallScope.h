// The calls of a call-screen scope, as the call conditions see them, over the call repository: the
// scope names one call when it carries a call id, else the call group of its group id.
#pragma once

#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_array.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/Account/AccountService.h"
#include "shared/EventHistory/ObjectId.h"

namespace Call {
class Repository;
}

namespace Rurezizer::Conditions::Evaluator {

// The call-screen scope, or krel::runtime_exception "CallScreen scope is required".
const Scopes::Types::CallScreenScope& requireCallScreen(const Scopes::ResolvedScope& scope);
// Null when the scope holds another kind.
const Scopes::Types::CallScreenScope* callScreenOf(const Scopes::ResolvedScope& scope) noexcept;

// The group's calls in joining order, or the one call when the repository knows it.
krel::array<EventHistory::CallObjectId> callsOfScope(::Call::Repository& repository,
                                                     const Scopes::Types::CallScreenScope& scope);

// The number of calls in the named group, or in the group of the scope's call (0 when it is in none);
// empty for a group the repository does not know.
krel::optional<std::int32_t> groupSizeOfScope(::Call::Repository& repository,
                                              const Scopes::Types::CallScreenScope& scope);
// The same as it changes; for a call in no group one empty value.
krel::belts::belt<krel::optional<std::int32_t>> groupSizeOfScopeOnBelt(
    const krel::shared_ptr<::Call::Repository>& repository, const Scopes::Types::CallScreenScope& scope);

// The account of the scope's first call when its history event names one, else the default account.
Account::AccountSelector accountOfScope(::Call::Repository* repository, const Scopes::ResolvedScope& scope);

} // namespace Rurezizer::Conditions::Evaluator
