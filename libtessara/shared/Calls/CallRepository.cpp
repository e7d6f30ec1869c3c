/*
 * Counts the repository's listed calls whose state is not terminal; an empty list gives 0.
 */
#include "shared/Calls/CallRepository.h"

namespace Call {

std::int32_t activeCallCount(Repository& repository) {
    std::int32_t active = 0;
    for (const Repository::Listed& call : repository.listCalls())
        if (!isTerminalState(call.state))
            ++active;
    return active;
}

} // namespace Call
