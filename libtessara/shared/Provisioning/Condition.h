// The condition language of provisioning rules, matched against one value.
//
// A condition is a list of alternatives separated by "|" (true when any holds); an alternative is a
// list of terms separated by "&" (all must hold). A term is a text that must equal the value,
// "empty:" (the value is empty), or an operator, ":" and an argument, the operator optionally
// prefixed by "!" to negate it: "starts", "ends", "contains", "has" (the value split at "," holds
// the argument), "hash" (the lower-case hexadecimal SHA-1 of the value equals the argument, letter
// case ignored) and "hostEndsWith" (the host part of the value ends with the argument, case
// ignored). A term with an unknown operator holds; "!" negates only an operator.
//
// Linear in the lengths of the condition and the value; any thread.
#pragma once

#include "krel_array.h"

namespace Rurezizer::Provisioning {

bool matchesCondition(krel::array_const_ref<char> condition, krel::array_const_ref<char> value);

} // namespace Rurezizer::Provisioning
