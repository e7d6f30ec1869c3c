// Call-through and web callback: the agents route the requests to the cellular-functions facet of
// the account's agent and fan the outcomes out to the handler side.

#include "shared/Registrator/RegistratorAgents.h"

#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/Registrator/RegistratorAgentWithGsmFunctions.h"

#include <utility>
#include <vector>

namespace Registrator {

namespace {

AgentWithGsmFunctions* gsmFunctionsOf(AgentBase* agent) { return agent ? agent->gsmFunctionsFeature() : nullptr; }

} // namespace

bool Agents::CellularFunctions::requestCallThrough(krel::string_ref accountId, CallEventPointer event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    AgentWithGsmFunctions* gsm = gsmFunctionsOf(_owner.agentById(accountId));
    if (!gsm)
        return false;
    const NumberRewriting::Context rewriting = NumberRewriting::ContextFactoryService::contextFor(accountId);
    if (!gsm->startCallThrough(std::move(event), rewriting,
                               AgentWithGsmFunctions::CallThroughCompletion(
                                   [this](CallEventPointer done, bool success, const krel::string& message) {
                                       return onCallThroughFinished(std::move(done), success, message);
                                   })))
        return false;
    _lastCallThroughAccount = krel::string(accountId);
    return true;
}

bool Agents::CellularFunctions::requestWebCallback(krel::string_ref accountId, CallEventPointer event) {
    KREL_ASSERT_SEQUENCE(_sequence);
    AgentWithGsmFunctions* gsm = gsmFunctionsOf(_owner.agentById(accountId));
    if (!gsm)
        return false;
    if (!gsm->startWebCallback(std::move(event), AgentWithGsmFunctions::WebCallbackCompletion(
                                                     [this, id = krel::string(accountId)](
                                                         bool success, const krel::string& message) {
                                                         onWebCallbackFinished(id, success, message);
                                                     })))
        return false;
    _lastWebCallbackAccount = krel::string(accountId);
    return true;
}

// The remembered account stays: a second cancel finds the same, already stopped facet.
void Agents::CellularFunctions::cancelCallThrough() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_lastCallThroughAccount.empty())
        return;
    if (AgentWithGsmFunctions* gsm = gsmFunctionsOf(_owner.agentById(_lastCallThroughAccount.view())))
        gsm->stopCallThrough();
}

void Agents::CellularFunctions::cancelWebCallback() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_lastWebCallbackAccount.empty())
        return;
    if (AgentWithGsmFunctions* gsm = gsmFunctionsOf(_owner.agentById(_lastWebCallbackAccount.view())))
        gsm->stopWebCallback();
}

bool Agents::CellularFunctions::isCallThroughAvailable(krel::string_ref accountId,
                                                       bool networkPresent) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const AgentBase* agent = _owner.agentById(accountId);
    const AgentWithGsmFunctions* gsm = agent ? agent->gsmFunctionsFeature() : nullptr;
    return gsm && gsm->isCallThroughAvailable(networkPresent);
}

bool Agents::CellularFunctions::isWebCallbackAvailable(krel::string_ref accountId) const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const AgentBase* agent = _owner.agentById(accountId);
    const AgentWithGsmFunctions* gsm = agent ? agent->gsmFunctionsFeature() : nullptr;
    return gsm && gsm->isWebCallbackAvailable();
}

void Agents::CellularFunctions::addCallThroughResultListener(const void* owner,
                                                             CallThroughListener listener) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _callThroughListeners.set(owner, std::move(listener));
}

void Agents::CellularFunctions::removeCallThroughResultListener(const void* owner) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _callThroughListeners.erase(owner);
}

bool Agents::CellularFunctions::onCallThroughFinished(CallEventPointer event, bool success,
                                                      const krel::string& message) {
    // Forgotten first, so that a listener which starts or cancels a request sees nothing pending.
    _lastCallThroughAccount = krel::string();
    if (!event || !_owner.agentById(event->accountId.view()))
        return false;
    // A listener may register or remove listeners while it runs: the walk is over a copy.
    std::vector<CallThroughListener> listeners;
    for (const auto& entry : _callThroughListeners)
        listeners.push_back(entry.second);
    if (listeners.empty())
        return false;
    bool taken = true;
    for (CallThroughListener& listener : listeners)
        if (listener)
            taken = listener(event, success, message) && taken;
    return taken;
}

void Agents::CellularFunctions::onWebCallbackFinished(const krel::string& accountId, bool success,
                                                      const krel::string& message) {
    _lastWebCallbackAccount = krel::string();
    if (_owner._notices.webCallbackResult)
        _owner._notices.webCallbackResult(accountId, success, message);
}

} // namespace Registrator
