/*
 * Builds reject reasons: the first constructor leaves the type at its default, the second fixes
 * the disposition to reject.
 */
#include "shared/Call/RejectReason.h"

#include <utility>

namespace Call {

RejectReason::RejectReason(std::int32_t disposition, krel::string text)
    : disposition(disposition), text(std::move(text)) {}

RejectReason::RejectReason(krel::string text, Type type) : disposition(reject), text(std::move(text)), type(type) {}

} // namespace Call
