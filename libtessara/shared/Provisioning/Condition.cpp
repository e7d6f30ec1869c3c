#include "shared/Provisioning/Condition.h"

#include "shared/Provisioning/Helpers.h"

namespace Rurezizer::Provisioning {

// The account filters speak the provisioning rule language; one reading of it serves both.
bool matchesCondition(krel::array_const_ref<char> condition, krel::array_const_ref<char> value) {
    return matchesRules(condition, value);
}

} // namespace Rurezizer::Provisioning
