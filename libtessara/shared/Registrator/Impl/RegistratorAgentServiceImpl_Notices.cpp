// The registration agent service's callback registries, the notice slots it fills on the agents
// collection, the balance-update smart link and the start of an account's external provisioning.
#include "shared/Registrator/Impl/RegistratorAgentServiceImpl.h"

#include <utility>

#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"

namespace Registrator {

namespace {

template <class List, class Callback> krel::handle2 registerIn(List& list, Callback&& callback) {
    return krel::handle2(list.add(std::forward<Callback>(callback)));
}

} // namespace

krel::handle2 RegistratorAgentServiceImpl::addRegistrationStateCallback(RegistrationStateCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!callback)
        return {};
    return registerIn(_registrationStateCallbacks,
                      krel::callback<void(const krel::array<char>&, const State::Type&)>(
                          [held = std::move(callback)](const krel::array<char>& id, const State::Type& state) {
                              held(id, state);
                          }));
}

krel::handle2 RegistratorAgentServiceImpl::addVoicemailCallback(AccountCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return registerIn(_voicemailCallbacks, std::move(callback));
}

krel::handle2 RegistratorAgentServiceImpl::addBalanceChangedCallback(AccountCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return registerIn(_balanceChangedCallbacks, std::move(callback));
}

krel::handle2 RegistratorAgentServiceImpl::addPelsoMissedCallsCallback(AccountCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return registerIn(_pelsoMissedCallsCallbacks, std::move(callback));
}

krel::handle2 RegistratorAgentServiceImpl::addPelsoPendingMessagesCallback(AccountCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return registerIn(_pelsoPendingMessagesCallbacks, std::move(callback));
}

krel::handle2 RegistratorAgentServiceImpl::addMissedCallsCallback(MissedCallsCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return registerIn(_missedCallsCallbacks, std::move(callback));
}

krel::handle2 RegistratorAgentServiceImpl::addAgentCallEventCallback(CallEventCallback callback) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Agents* agents = _agentsLookup();
    return agents == nullptr ? krel::handle2() : agents->addAgentCallEventCallback(std::move(callback));
}

void RegistratorAgentServiceImpl::installNoticeSlots(Agents& agents) {
    agents.setRegistrationStateCallback(
        Agents::IdCallback([this](const krel::array<char>& id) { handleRegistrationStateChange(id); }));
    agents.setVoicemailCallback(Agents::IdCallback([this](const krel::array<char>& id) { handleVoicemailChange(id); }));
    agents.setPelsoMissedCallsCallback(
        Agents::IdCallback([this](const krel::array<char>& selector) { handlePelsoMissedCalls(selector); }));
    agents.setPelsoPendingMessagesCallback(
        Agents::IdCallback([this](const krel::array<char>& selector) { handlePelsoPendingMessages(selector); }));
    agents.setMissedCallsCallback(Agents::MissedCallsCallback(
        [this](const krel::array<char>& id, const krel::array<CallEventPointer>& calls) { handleMissedCalls(id, calls); }));
    agents.setBalanceChangedCallback(Agents::IdCallback([this](const krel::array<char>& id) { handleBalanceChange(id); }));
}

// All six go, the balance slot included: left behind it would call a service that may be gone, and a
// later attachment to the same collection would be refused at that slot.
void RegistratorAgentServiceImpl::clearNoticeSlots(Agents& agents) {
    agents.setRegistrationStateCallback({});
    agents.setVoicemailCallback({});
    agents.setPelsoMissedCallsCallback({});
    agents.setPelsoPendingMessagesCallback({});
    agents.setMissedCallsCallback({});
    agents.setBalanceChangedCallback({});
}

void RegistratorAgentServiceImpl::handleRegistrationStateChange(const krel::array<char>& accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Agents* agents = _agentsLookup();
    if (agents == nullptr || agents->agentById(accountId) == nullptr)
        return;
    // The belt first, so that a callback that reads it sees the new state.
    updateAccountState(accountId);
    // Read again: a belt subscriber may have changed the collection meanwhile.
    AgentBase* agent = agents->agentById(accountId);
    if (agent == nullptr)
        return;
    const State::Type state = agent->getCurrentState();
    _registrationStateCallbacks.invokeAll(accountId, state);
}

void RegistratorAgentServiceImpl::handleVoicemailChange(const krel::array<char>& accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _voicemailCallbacks.invokeAll(accountId);
}

void RegistratorAgentServiceImpl::handleBalanceChange(const krel::array<char>& accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _balanceChangedCallbacks.invokeAll(accountId);
}

void RegistratorAgentServiceImpl::handlePelsoMissedCalls(const krel::array<char>& selector) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pelsoMissedCallsCallbacks.invokeAll(selector);
}

void RegistratorAgentServiceImpl::handlePelsoPendingMessages(const krel::array<char>& selector) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _pelsoPendingMessagesCallbacks.invokeAll(selector);
}

void RegistratorAgentServiceImpl::handleMissedCalls(const krel::array<char>& accountId,
                                                    const krel::array<CallEventPointer>& calls) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _missedCallsCallbacks.invokeAll(accountId, calls);
}

Rurezizer::SmartLink::DidHandleAction
RegistratorAgentServiceImpl::handleBalanceUpdateAction(const Rurezizer::SmartLink::BalanceUpdateAction& action) {
    KREL_ASSERT_SEQUENCE(_sequence);
    using Rurezizer::SmartLink::DidHandleAction;
    Agents* agents = _agentsLookup();
    if (agents == nullptr)
        return DidHandleAction::NotHandled;
    krel::array<krel::stable_array<char>> ids;
    if (action.accounts) {
        ids = *action.accounts;
    } else if (auto accounts = _accountService.lock()) {
        ids = accounts->getAccountIds(Rurezizer::Account::enabledAccounts);
    }
    for (const krel::stable_array<char>& id : ids) {
        // A request may retire agents or replace the collection: look it up again for every id.
        Agents* current = _agentsLookup();
        if (current == nullptr)
            break;
        _balanceRequest(*current, id.view());
    }
    return ids.empty() ? DidHandleAction::NotHandled : DidHandleAction::Handled;
}

bool RegistratorAgentServiceImpl::startExternalProvisioning(krel::string_ref accountId,
                                                            [[maybe_unused]] ProvisioningCompletion completion) {
    KREL_ASSERT_SEQUENCE(_sequence);
    Agents* agents = _agentsLookup();
    AgentBase* agent = agents == nullptr ? nullptr : agents->agentById(accountId);
    // A completion that is not handed on is dropped uncalled with the parameter.
    if (agent == nullptr || !agent->getAccount().extProv.active() || agent->externalProvisioningFeature() == nullptr)
        return false;
    // No agent carries the external-provisioning feature yet, whose request operation this would call.
    // When one does, the request handle it returns must stay here until the completion has run:
    // releasing it at once would discard the completion, and the caller would wait for ever.
    return false;
}

} // namespace Registrator
