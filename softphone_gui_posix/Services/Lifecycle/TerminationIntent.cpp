/*
 * Maps an intent to its fixed name by variant index, so the case numbers depend on the order of
 * Intent's alternatives.
 */
#include "Services/Lifecycle/TerminationIntent.h"

namespace Rurezizer::Termination {

const char* intentName(const Intent& intent) noexcept {
    switch (intent.index()) {
    case 1:
        return "restarting";
    case 2:
        return "logging_out";
    case 3:
    case 4:
        return "resetting";
    default:
        return "quitting";
    }
}

} // namespace Rurezizer::Termination
