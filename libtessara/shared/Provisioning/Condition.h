// The condition language of provisioning rules, matched against one value: the rule language of
// Provisioning/Helpers.h (matchesRules), under the name the account filters use.
//
// Thread: the caller's; no state.
#pragma once

#include "krel_array.h"

namespace Rurezizer::Provisioning {

bool matchesCondition(krel::array_const_ref<char> condition, krel::array_const_ref<char> value);

} // namespace Rurezizer::Provisioning
