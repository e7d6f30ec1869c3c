#include "Rurezizer/Utils/CallUtils/CallUtils.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallHelpers.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
#include <array>

namespace CallUtils {

namespace {

krel::shared_ptr<Call::Repository> repository() {
    return Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
}

Rurezizer::Instance::Calls* calls() {
    Rurezizer::Instance* instance = Rurezizer::instance();
    return instance != nullptr ? instance->calls.get() : nullptr;
}

Rurezizer::Instance::Calls::Conferences* conferences() {
    Rurezizer::Instance::Calls* sdk = calls();
    return sdk != nullptr ? sdk->conferences() : nullptr;
}

bool isLive(Rurezizer::Instance::Calls& sdk, const CallPointer& call) {
    return call && !Call::isTerminalState(sdk.getState(call));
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

krel::array<CallPointer> groupCalls(const krel::string& groupId, bool ended) {
    krel::array<CallPointer> out;
    const krel::shared_ptr<Call::Repository> store = repository();
    if (!store)
        return out;
    for (Call::Base* call : store->getAllCalls(ended)) {
        if (call == nullptr || !call->event() || (!ended && Call::isTerminalState(call->state())))
            continue;
        const krel::optional<krel::string> group = store->getGroupId(call->event());
        if (group && *group == groupId && std::find(out.begin(), out.end(), call->event()) == out.end())
            out.push_back(call->event());
    }
    std::sort(out.begin(), out.end(), Rurezizer::Instance::Calls::ByIdentity{});
    return out;
}

krel::string firstLiveGroup() {
    Rurezizer::Instance::Calls::Conferences* groups = conferences();
    if (groups == nullptr)
        return {};
    for (const krel::string& id : groups->getGroups())
        if (groupHasLiveCall(id))
            return id;
    return {};
}

bool groupHasLiveCall(const krel::string& groupId) {
    Rurezizer::Instance::Calls* sdk = calls();
    if (sdk == nullptr)
        return false;
    for (const CallPointer& call : sdk->conferences()->getGroupCalls(groupId))
        if (isLive(*sdk, call))
            return true;
    return false;
}

CallPointer mainCallOfGroup(const krel::string& groupId) {
    using State = Call::State::Type;
    const krel::array<CallPointer> candidates = groupCalls(groupId);
    const auto classOf = [](State state) {
        switch (state) {
        case Call::State::Established:
            return 0;
        case Call::State::Trying:
        case Call::State::Ringing:
            return 1;
        case Call::State::IncomingAnswered:
        case Call::State::IncomingTrying:
        case Call::State::IncomingRinging:
            return 2;
        case Call::State::IncomingIgnored:
            return 3;
        default:
            return 4;
        }
    };
    std::array<CallPointer, 4> firsts;
    for (const CallPointer& call : candidates) {
        const int kind = classOf(callState(call));
        if (kind < 4 && !firsts[static_cast<std::size_t>(kind)])
            firsts[static_cast<std::size_t>(kind)] = call;
    }
    for (const CallPointer& call : firsts)
        if (call)
            return call;
    return {};
}

CallPointer firstCallOfGroup(const krel::string& groupId) {
    Rurezizer::Instance::Calls::Conferences* groups = conferences();
    if (groups == nullptr)
        return {};
    const Rurezizer::Instance::Calls::CallEventSet listed = groups->getGroupCalls(groupId);
    return listed.empty() ? CallPointer() : *listed.begin();
}

Call::State::Type callState(const CallPointer& call) {
    Rurezizer::Instance::Calls* sdk = calls();
    return sdk != nullptr && call ? sdk->getState(call) : Call::State::Terminated;
}

} // namespace CallUtils
