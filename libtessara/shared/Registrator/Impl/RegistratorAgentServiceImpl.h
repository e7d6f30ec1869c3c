// The registration agent service over the agents collection of the current SDK context.
//
// When the context is initialized the service takes the collection's six notice slots and hands
// every notice to its own registries (any number of subscribers each), and registers for the
// collection's account notices, which feed its account map (account id -> the agents' account,
// sorted byte-wise, the shorter id first on a common prefix). The states array follows the account
// service's list of enabled accounts; each entry's state is read from the account's agent.
//
// When the context is destroyed the states lose their values (one array with every state empty),
// the notice slots and the account notices are released and the account map is emptied: its
// references point into the agents of the collection that is going away.
//
// Registered (by the SDK module) under RegistratorAgentService in the ContextBound stage. It needs
// the context callbacks, the account service and the smart-link service.
//
// Thread: the main thread; no lock. The callbacks installed in the collection's slots call this
// service directly: they are cleared when the context is destroyed and when the service goes.
#pragma once

#include <cstdint>

#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/SmartLink/SmartLinkService.h"
#include "shared/WeakCallbackList.h"

namespace Registrator {

class AgentBase;
class Agents;

class RegistratorAgentServiceImpl final : public RegistratorAgentService,
                                          public krel::enable_handle2_disposer,
                                          public krel::enable_shared_from_this<RegistratorAgentServiceImpl> {
public:
    // Account id -> the agents' account.
    using AccountMap = krel::array_map<krel::stable_array<char>, AccountRef>;
    // The collection every operation works on (default: the current SDK context's, or null).
    using AgentsLookup = krel::callback<Agents*()>;
    // Asks the collection to refresh one account's balance (a balance-update smart link).
    using BalanceRequest = krel::callback<void(Agents&, krel::string_ref accountId)>;

    // The collection of the current SDK context; a balance request reaches the account's balance
    // feature through the collection.
    RegistratorAgentServiceImpl();
    // Tests give their own collection and balance request (an empty one keeps the default).
    RegistratorAgentServiceImpl(AgentsLookup agents, BalanceRequest balance);
    ~RegistratorAgentServiceImpl() override;

    // Under RegistratorAgentService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // RegistratorAgentService
    krel::optional<AccountRef> getRegistratorAccount(const AccountSelector& selector) override;
    krel::belts::belt<krel::optional<AccountRef>> getRegistratorAccountOnBelt(
        const AccountSelector& selector) const override;
    krel::array<AccountRef> getRegistratorAccounts(Rurezizer::Account::AccountFilter filter) override;
    krel::belts::belt<krel::array<AccountRef>> getRegistratorAccountsOnBelt(
        Rurezizer::Account::AccountFilter filter) const override;
    bool startExternalProvisioning(krel::string_ref accountId, ProvisioningCompletion completion) override;
    krel::handle2 addRegistrationStateCallback(RegistrationStateCallback callback) override;
    krel::belts::belt<krel::array<AccountRegistrationState>> getAccountRegistrationStatesOnBelt() override;
    krel::belts::belt<krel::optional<AccountRegistrationState>>
    getDefaultAccountRegistrationStateOnBelt() const override;
    krel::handle2 addVoicemailCallback(AccountCallback callback) override;
    krel::handle2 addBalanceChangedCallback(AccountCallback callback) override;
    krel::handle2 addPelsoMissedCallsCallback(AccountCallback callback) override;
    krel::handle2 addPelsoPendingMessagesCallback(AccountCallback callback) override;
    krel::handle2 addMissedCallsCallback(MissedCallsCallback callback) override;
    krel::handle2 addAgentCallEventCallback(CallEventCallback callback) override;
    Rurezizer::Messaging::OutgoingTransport::Base* getOutgoingMessagingTransport(
        const AccountSelector& selector) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    // The one seam through which tests reach the context moments, the account notices and the
    // smart-link handler without a whole SDK context.
    friend class RegistratorAgentServiceTestPeer;

    // ---- context moments
    void attachToAgents();
    void detachFromAgents();

    // ---- accounts and states
    AgentBase* agentFor(const AccountSelector& selector);
    void handleAccountIdsChanged(const krel::array<krel::stable_array<char>>& ids);
    void handleAccountUpdated(const Account& account);
    void handleAccountRemoved(const Account& account);
    void publishAccountMap();
    void publishStates(krel::array<AccountRegistrationState> states);
    krel::optional<State::Type> lookUpState(krel::array_const_ref<char> accountId);
    void updateAccountState(krel::array_const_ref<char> accountId);
    void refreshAllStates();

    // ---- notices
    void installNoticeSlots(Agents& agents);
    void clearNoticeSlots(Agents& agents);
    void handleRegistrationStateChange(const krel::array<char>& accountId);
    void handleVoicemailChange(const krel::array<char>& accountId);
    void handleBalanceChange(const krel::array<char>& accountId);
    void handlePelsoMissedCalls(const krel::array<char>& selector);
    void handlePelsoPendingMessages(const krel::array<char>& selector);
    void handleMissedCalls(const krel::array<char>& accountId, const krel::array<CallEventPointer>& calls);
    Rurezizer::SmartLink::DidHandleAction handleBalanceUpdateAction(
        const Rurezizer::SmartLink::BalanceUpdateAction& action);

    [[no_unique_address]] krel::sequence_checker _sequence;
    AgentsLookup _agentsLookup;
    BalanceRequest _balanceRequest;
    krel::weak_ptr<Rurezizer::ContextCallbacksService> _contextCallbacks;
    krel::weak_ptr<Rurezizer::Account::AccountService> _accountService;
    krel::weak_ptr<Rurezizer::SmartLink::SmartLinkService> _smartLinks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&, const State::Type&)> _registrationStateCallbacks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&)> _voicemailCallbacks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&)> _balanceChangedCallbacks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&)> _pelsoMissedCallsCallbacks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&)> _pelsoPendingMessagesCallbacks;
    Rurezizer::WeakCallbackList<void(const krel::array<char>&, const krel::array<CallEventPointer>&)>
        _missedCallsCallbacks;
    // Shared with the account belts' combining functions, so that a subscription that outlives the
    // service never reads a destroyed map.
    krel::shared_ptr<AccountMap> _accountMap;
    krel::belts::stateful_producer<std::reference_wrapper<const AccountMap>> _accountMapProducer;
    krel::belts::stateful_producer<krel::array<AccountRegistrationState>> _states;
    // The collection's account notices, held from the context's initialization to its destruction.
    krel::array<krel::handle2> _accountNotices;
};

} // namespace Registrator
