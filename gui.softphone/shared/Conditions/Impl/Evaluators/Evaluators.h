// The eighteen condition types, one class each in Rurezizer::Conditions::Evaluator, each with its
// source file beside this header. Every class has the same two static operations: evaluateCondition
// answers for the present moment, evaluateConditionOnBelt builds (eagerly, within the call) a belt of
// the condition's truth; both read the type's parameters from the node at each call and raise what
// reading them raises. The dispatcher (ConditionsEvaluator.h) turns whatever they raise into false and
// removes repeated values from their belts.
//
// A value that cannot change is a `never` belt started with it: one value at subscription, no
// completion.
#pragma once

#include "gui.softphone/shared/Conditions/Impl/ConditionsEvaluator.h"
#include "krel_belts.h"

namespace Rurezizer::Conditions::Evaluator {

#define RUREZIZER_CONDITION_TYPE(Name)                                                     \
    class Name {                                                                           \
    public:                                                                                \
        static bool evaluateCondition(const EvaluationContext& context);                   \
        static krel::belts::belt<bool> evaluateConditionOnBelt(const EvaluationContext& context); \
    }

// "and" / "or": "operands", an array of condition objects, converted whole before any is evaluated.
// Once: in order, stopping at the first operand that decides (empty: "and" true, "or" false). As a
// belt: every operand's belt, combine_latest over them (empty array: completes without a value).
RUREZIZER_CONDITION_TYPE(AndCondition);
RUREZIZER_CONDITION_TYPE(OrCondition);
// "not": "operand", one condition object, negated.
RUREZIZER_CONDITION_TYPE(NotCondition);
// "implication": "if" and "then" (both read first); (not if) or then.
RUREZIZER_CONDITION_TYPE(ImplicationCondition);
// "prefKey": "key" and a pattern; the preference key's text.
RUREZIZER_CONDITION_TYPE(PrefKeyEqualsCondition);
// "accountKey": "key" and a pattern; the property of the scope's account.
RUREZIZER_CONDITION_TYPE(AccountKeyEqualsCondition);
RUREZIZER_CONDITION_TYPE(AlwaysTrueCondition);
RUREZIZER_CONDITION_TYPE(AlwaysFalseCondition);
// "random": a draw of 0 or 1 from the process-wide uniform generator, under its lock. As a belt with a
// positive "intervalMilliseconds" (default 1000): a draw at subscription and one every period on the
// main message loop; 0 or less: one draw, then completion.
RUREZIZER_CONDITION_TYPE(RandomCondition);
// The call conditions need a call-screen scope (else krel::runtime_exception "CallScreen scope is
// required", before any key is read). "callState" follows the calls' states; the other three are
// snapshots of the calls' history events.
RUREZIZER_CONDITION_TYPE(CallStateCondition);
RUREZIZER_CONDITION_TYPE(CallerDisplayNameCondition);
RUREZIZER_CONDITION_TYPE(CallerTransportUriCondition);
RUREZIZER_CONDITION_TYPE(CallDirectionCondition);
// "groupSize": "size" and "op" (">=" by default) against the size of the scope's call group; false
// outside a call screen (parameters unread).
RUREZIZER_CONDITION_TYPE(GroupSizeCondition);
RUREZIZER_CONDITION_TYPE(IsConferencingEnabledCondition);
// "platform": a comma-separated list of platform names holding the running platform's bit.
RUREZIZER_CONDITION_TYPE(PlatformCondition);
// "variable": "name" (plain or bank[name]) and a pattern; an unset variable is false.
RUREZIZER_CONDITION_TYPE(VariableCondition);
// "version": optional inclusive "minimum" and "maximum" around the application's library version.
RUREZIZER_CONDITION_TYPE(VersionCondition);

#undef RUREZIZER_CONDITION_TYPE

} // namespace Rurezizer::Conditions::Evaluator
