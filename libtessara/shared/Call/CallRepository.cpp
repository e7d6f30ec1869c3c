#include "shared/Call/CallRepository.h"

namespace Call {

Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent> Repository::takeIncomingCall(krel::string_ref) {
    return {};
}

std::int32_t activeCallCount(Repository& repository) {
    std::int32_t active = 0;
    for (const Repository::Listed& call : repository.listCalls())
        if (!isTerminalState(call.state))
            ++active;
    return active;
}

} // namespace Call
