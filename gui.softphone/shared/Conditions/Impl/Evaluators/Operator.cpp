/*
 * Applies the chosen operator with the group's size on the left: lessOrEqual with a group of 3 and
 * a size of 5 tests 3 <= 5, which is true.
 */
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Operator.h"

namespace Rurezizer::Conditions::Evaluator {

bool compare(Operator op, std::int32_t groupSize, std::int32_t size) noexcept {
    switch (op.get()) {
    case Operator::id::equal: return groupSize == size;
    case Operator::id::notEqual: return groupSize != size;
    case Operator::id::less: return groupSize < size;
    case Operator::id::greater: return groupSize > size;
    case Operator::id::lessOrEqual: return groupSize <= size;
    case Operator::id::greaterOrEqual: return groupSize >= size;
    }
    return false;
}

} // namespace Rurezizer::Conditions::Evaluator
