// Rurezizer::Conditions::Evaluator::Operator: the comparison of a "groupSize" condition, the group's
// size G on the left and the configured size S on the right. Names match exactly.
#pragma once

#include <cstdint>

#include "krel_string_enum.h"

namespace Rurezizer::Conditions::Evaluator {

KREL_STRING_ENUM(Operator, (equal, 0, "=="), (notEqual, 1, "!="), (less, 2, "<"), (greater, 3, ">"),
                 (lessOrEqual, 4, "<="), (greaterOrEqual, 5, ">="));

bool compare(Operator op, std::int32_t groupSize, std::int32_t size) noexcept;

} // namespace Rurezizer::Conditions::Evaluator
