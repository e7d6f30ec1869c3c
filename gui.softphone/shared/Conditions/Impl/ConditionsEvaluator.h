// Rurezizer::Conditions::ConditionsEvaluator: the dispatcher behind the condition engine. It reads a
// node's "@", finds the node's type in the table of the eighteen types and hands the node to that
// type's class (Evaluators/Evaluators.h); composite types come back here for their operands, so every
// node of a tree passes through it.
//
// Error policy, per node (each logs one line and makes that node false, a `just` belt of false):
//  - "@" missing or not a string: Error "Error parsing condition type", field "error";
//  - "@" naming no type: Info "Unknown condition: %{}";
//  - anything the type raises: Error "Error evaluating condition" (or "Error evaluating condition on
//    belt"), fields "conditionType" and "error". This covers the JSON reading errors and also the
//    run-time ones (a scope of the wrong kind, a missing service, an unknown preference key), so that no
//    condition, whatever it says, ends its caller;
//  - a node nested deeper than the JSON reader would read (krel::json2::max_nesting_depth levels):
//    the same Error line with "Condition nested too deeply". Trees built in code are bounded as the
//    ones read from provisioning are, and the recursion with them.
// Belts pass through distinct_until_changed: a consumer never sees the same value twice in a row.
//
// Thread: the main thread; no lock. Services are looked up at each evaluation through Services.
#pragma once

#include <cstdint>

#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/StreamParty.h"

namespace Call {
class Repository;
}
namespace Rurezizer::Account {
class AccountService;
}
namespace PreferenceKeys {
class KeyRing;
}
namespace Rurezizer::RTC {
class ConferenceService;
}
namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::Conditions {

// How the condition types reach the rest of the program, asked anew at every evaluation (a null answer:
// the service cannot be reached now). fromRegistry() answers from the SDK's service registry; tests
// build their own.
struct Services {
    template <class T> using Lookup = krel::callback<krel::shared_ptr<T>()>;

    Lookup<::Call::Repository> callRepository;
    Lookup<Account::AccountService> accountService;
    // The ring of the settings' preference keys; null while the settings service cannot be reached.
    krel::callback<::PreferenceKeys::KeyRing*()> preferenceKeys;
    Lookup<RTC::ConferenceService> conferenceService;
    Lookup<Runtime::RuntimeInfoService> runtimeInfo;
    // The contact data of a caller for an account (its display name is what "callerDisplayName"
    // tests); empty where contacts cannot be reached.
    krel::callback<EventHistory::StreamParty(const EventHistory::StreamParty&, krel::string_ref accountId)>
        resolveStreamParty;

    static Services fromRegistry();
};

using Object = krel::json2::dictionary;

// The platform bits of the "platform" condition.
namespace Platform {
inline constexpr std::uint32_t android = 1, iOS = 2, windows = 4, mac = 8, gnuLinux = 16, bsd = 32;
// The platform this build runs on.
inline constexpr std::uint32_t running = gnuLinux;
} // namespace Platform

// What the dispatcher hands a condition type: the node, the scope, the services and the node's depth
// (the root is 1), and the node's "@" text, which the error lines name.
struct EvaluationContext {
    const Object& condition;
    const Scopes::ResolvedScope& scope;
    const Services& services;
    std::int32_t depth;
    krel::string_ref type;

    // The same scope and services for an operand one level down.
    bool evaluateOperand(const Object& operand) const;
    krel::belts::belt<bool> evaluateOperandOnBelt(const Object& operand) const;
};

class ConditionsEvaluator {
public:
    // The deepest node that is still evaluated.
    static constexpr std::int32_t maxDepth = krel::json2::max_nesting_depth;

    static bool evaluateCondition(const Object& condition, const Scopes::ResolvedScope& scope,
                                  const Services& services, std::int32_t depth = 1);
    static krel::belts::belt<bool> evaluateConditionOnBelt(const Object& condition,
                                                           const Scopes::ResolvedScope& scope,
                                                           const Services& services, std::int32_t depth = 1);

    // The type tag of a "@" text (the position in the table), or none: the name spelled exactly.
    static krel::optional<std::int32_t> typeOf(krel::string_ref name) noexcept;
    // The "@" text of each tag, in tag order ("and" first, "version" last).
    static krel::array_const_ref<krel::string_ref> typeNames() noexcept;
};

} // namespace Rurezizer::Conditions
