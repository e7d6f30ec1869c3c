#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"
#include "krel_incident.h"

#include <utility>
#include <vector>

namespace CallUtils {

namespace {

krel::shared_ptr<Call::Repository> repository() {
    return Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
}

} // namespace

bool hasIncomingCall() {
    const krel::shared_ptr<Call::Repository> calls = repository();
    return calls && Call::hasCallInStates(*calls, Call::StateSet{Call::State::IncomingTrying, Call::State::IncomingRinging});
}

bool hasEstablishedCall() {
    const krel::shared_ptr<Call::Repository> calls = repository();
    return calls && Call::countEstablishedCalls(*calls) > 0;
}

void closeAllTerminalCalls(krel::string_ref reason) {
    const krel::shared_ptr<Call::Repository> calls = repository();
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    if (!calls || sdk == nullptr || !sdk->calls)
        return;
    // Gathered first: closing a call may change the groups and free the call.
    std::vector<std::pair<krel::string, Call::Base::EventPointer>> ended;
    for (const krel::string& groupId : calls->getAllGroupIds(false))
        for (Call::Base* call : calls->getAllCallsInGroup(groupId))
            if (call != nullptr && Call::isTerminalState(call->state()))
                ended.emplace_back(groupId, call->event());
    std::int32_t closed = 0;
    for (const auto& [groupId, event] : ended) {
        if (auto s = krel::incident::log_info(KREL_LOCATION))
            s.message("%{} Closing all calls for group %{} for a reason %{}", krel::string_ref("CallUtils::closeAllTerminalCalls"),
                      groupId, reason);
        sdk->calls->close(event);
        ++closed;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("%{} closed %{} calls, in repository remains %{} calls", krel::string_ref("CallUtils::closeAllTerminalCalls"),
                  closed, calls->getCallCount(false));
}

} // namespace CallUtils
