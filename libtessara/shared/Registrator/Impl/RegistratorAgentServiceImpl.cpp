#include "shared/Registrator/Impl/RegistratorAgentServiceImpl.h"

#include <utility>

#include "shared/Registrator/RegistratorAgentBase.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

namespace {

Agents* currentAgents() {
    return Rurezizer::Context::currentRegistratorAgents();
}

// The collection refreshes an account's balance through the balance feature of its agent, which is
// not built yet: with no agent carrying one there is nothing to refresh.
void requestBalanceThroughCollection(Agents&, krel::string_ref) {}

krel::stable_array<char> idOf(const Account& account) {
    return krel::stable_array<char>(account.id().view());
}

} // namespace

RegistratorAgentServiceImpl::RegistratorAgentServiceImpl()
    : RegistratorAgentServiceImpl(AgentsLookup(), BalanceRequest()) {}

RegistratorAgentServiceImpl::RegistratorAgentServiceImpl(AgentsLookup agents, BalanceRequest balance)
    : _agentsLookup(agents ? std::move(agents) : AgentsLookup(&currentAgents)),
      _balanceRequest(balance ? std::move(balance) : BalanceRequest(&requestBalanceThroughCollection)),
      _accountMap(krel::make_shared<AccountMap>()) {}

RegistratorAgentServiceImpl::~RegistratorAgentServiceImpl() {
    // The installed slots call this object directly: a collection that outlives the service must not
    // keep them.
    if (Agents* agents = _agentsLookup())
        clearNoticeSlots(*agents);
    // A belt subscription may outlive the service; it must not hand out accounts of agents that are
    // going away with the context.
    _accountMap->clear();
}

void RegistratorAgentServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RegistratorAgentServiceImpl, RegistratorAgentService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RegistratorAgentServiceImpl>()); }));
}

void RegistratorAgentServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _contextCallbacks = resolver->resolve<Rurezizer::ContextCallbacksService>();
    _accountService = resolver->resolve<Rurezizer::Account::AccountService>();
    _smartLinks = resolver->resolve<Rurezizer::SmartLink::SmartLinkService>();
}

void RegistratorAgentServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto accounts = _accountService.lock())
        add(accounts->getAccountIdsOnBelt(Rurezizer::Account::enabledAccounts)
                .subscribe([this](const krel::array<krel::stable_array<char>>& ids) { handleAccountIdsChanged(ids); }));
    if (auto callbacks = _contextCallbacks.lock()) {
        add(krel::handle2(callbacks->addSoftphoneContextInitializedCallback(
            Rurezizer::ContextCallbacksService::Callback([this] { attachToAgents(); }))));
        add(krel::handle2(callbacks->addSoftphoneContextDestroyedCallback(
            Rurezizer::ContextCallbacksService::Callback([this] { detachFromAgents(); }))));
    }
    if (auto smartLinks = _smartLinks.lock())
        add(smartLinks->addBalanceUpdateActionHandler(Rurezizer::SmartLink::SmartLinkService::BalanceUpdateActionHandler(
            [this](const Rurezizer::SmartLink::BalanceUpdateAction& action) { return handleBalanceUpdateAction(action); })));
}

void RegistratorAgentServiceImpl::attachToAgents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    Agents* agents = _agentsLookup();
    if (agents == nullptr)
        return;
    installNoticeSlots(*agents);
    _accountNotices.push_back(agents->addAccountAddedListener(
        Agents::AccountCallback([this](const Account& account) { handleAccountUpdated(account); })));
    _accountNotices.push_back(agents->addAccountRemovedListener(
        Agents::AccountCallback([this](const Account& account) { handleAccountRemoved(account); })));
    refreshAllStates();
}

void RegistratorAgentServiceImpl::detachFromAgents() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (const auto& last = _states.last()) {
        krel::array<AccountRegistrationState> cleared = *last;
        for (AccountRegistrationState& entry : cleared)
            entry.state.reset();
        publishStates(std::move(cleared));
    }
    if (Agents* agents = _agentsLookup())
        clearNoticeSlots(*agents);
    // A collection on its way out must not put its accounts back into the map; a later initialization
    // registers again (with the same collection too, without doubling the registrations).
    _accountNotices.clear();
    // The map refers to accounts owned by the agents of the collection that goes with the context;
    // kept, the account belts would hand them out after they are destroyed.
    if (!_accountMap->empty()) {
        _accountMap->clear();
        publishAccountMap();
    }
}

AgentBase* RegistratorAgentServiceImpl::agentFor(const AccountSelector& selector) {
    auto accounts = _accountService.lock();
    if (!accounts)
        return nullptr;
    const krel::optional<krel::stable_array<char>> id = accounts->getAccountId(selector);
    if (!id)
        return nullptr;
    Agents* agents = _agentsLookup();
    return agents == nullptr ? nullptr : agents->agentById(id->view());
}

krel::optional<AccountRef> RegistratorAgentServiceImpl::getRegistratorAccount(const AccountSelector& selector) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (AgentBase* agent = agentFor(selector))
        return AccountRef(agent->getAccount());
    return {};
}

krel::array<AccountRef> RegistratorAgentServiceImpl::getRegistratorAccounts(Rurezizer::Account::AccountFilter filter) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::array<AccountRef> found;
    auto accounts = _accountService.lock();
    if (!accounts)
        return found;
    for (const krel::stable_array<char>& id : accounts->getAccountIds(filter))
        if (krel::optional<AccountRef> account = getRegistratorAccount(AccountSelector(id)))
            found.push_back(*account);
    return found;
}

Rurezizer::Messaging::OutgoingTransport::Base*
RegistratorAgentServiceImpl::getOutgoingMessagingTransport(const AccountSelector& selector) {
    KREL_ASSERT_SEQUENCE(_sequence);
    AgentBase* agent = agentFor(selector);
    return agent == nullptr ? nullptr : agent->getOutgoingMessagingTransport();
}

krel::belts::belt<krel::optional<AccountRef>>
RegistratorAgentServiceImpl::getRegistratorAccountOnBelt(const AccountSelector& selector) const {
    auto accounts = _accountService.lock();
    if (!accounts)
        return krel::belts::empty<krel::optional<AccountRef>>();
    krel::shared_ptr<AccountMap> keep = _accountMap;
    return krel::belts::combine_latest(
        accounts->getAccountIdOnBelt(selector), _accountMapProducer.as_belt(),
        [keep](const krel::optional<krel::stable_array<char>>& id,
               const std::reference_wrapper<const AccountMap>& map) -> krel::optional<AccountRef> {
            if (!id)
                return {};
            const AccountRef* account = map.get().find(id->view());
            return account == nullptr ? krel::optional<AccountRef>() : krel::optional<AccountRef>(*account);
        });
}

krel::belts::belt<krel::array<AccountRef>>
RegistratorAgentServiceImpl::getRegistratorAccountsOnBelt(Rurezizer::Account::AccountFilter filter) const {
    auto accounts = _accountService.lock();
    if (!accounts)
        return krel::belts::empty<krel::array<AccountRef>>();
    krel::shared_ptr<AccountMap> keep = _accountMap;
    return krel::belts::combine_latest(
        accounts->getAccountIdsOnBelt(filter), _accountMapProducer.as_belt(),
        [keep](const krel::array<krel::stable_array<char>>& ids, const std::reference_wrapper<const AccountMap>& map) {
            krel::array<AccountRef> found;
            for (const krel::stable_array<char>& id : ids)
                if (const AccountRef* account = map.get().find(id.view()))
                    found.push_back(*account);
            return found;
        });
}

void RegistratorAgentServiceImpl::handleAccountUpdated(const Account& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _accountMap->set(idOf(account), AccountRef(account));
    publishAccountMap();
    updateAccountState(account.id().view());
}

void RegistratorAgentServiceImpl::handleAccountRemoved(const Account& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Copied first: the account may be the very object whose entry goes.
    const krel::stable_array<char> id = idOf(account);
    _accountMap->erase(id.view());
    publishAccountMap();
    updateAccountState(id.view());
}

void RegistratorAgentServiceImpl::publishAccountMap() {
    _accountMapProducer.next(std::cref(*_accountMap));
}

void RegistratorAgentServiceImpl::handleAccountIdsChanged(const krel::array<krel::stable_array<char>>& ids) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto& last = _states.last();
    krel::array<AccountRegistrationState> next;
    next.reserve(ids.size());
    for (const krel::stable_array<char>& id : ids) {
        const AccountRegistrationState* known = nullptr;
        if (last)
            for (const AccountRegistrationState& entry : *last)
                if (entry.accountId.view() == id.view()) {
                    known = &entry;
                    break;
                }
        next.push_back(known != nullptr ? *known : AccountRegistrationState{id, lookUpState(id.view())});
    }
    publishStates(std::move(next));
}

krel::optional<State::Type> RegistratorAgentServiceImpl::lookUpState(krel::array_const_ref<char> accountId) {
    Agents* agents = _agentsLookup();
    if (agents == nullptr)
        return {};
    AgentBase* agent = agents->agentById(accountId);
    if (agent == nullptr)
        return {};
    return agent->getCurrentState();
}

void RegistratorAgentServiceImpl::updateAccountState(krel::array_const_ref<char> accountId) {
    const auto& last = _states.last();
    if (!last)
        return;
    krel::array<AccountRegistrationState> next = *last;
    for (AccountRegistrationState& entry : next)
        if (entry.accountId.view() == accountId)
            entry.state = lookUpState(accountId);
    publishStates(std::move(next));
}

void RegistratorAgentServiceImpl::refreshAllStates() {
    const auto& last = _states.last();
    if (!last)
        return;
    krel::array<AccountRegistrationState> next = *last;
    for (AccountRegistrationState& entry : next)
        entry.state = lookUpState(entry.accountId.view());
    publishStates(std::move(next));
}

void RegistratorAgentServiceImpl::publishStates(krel::array<AccountRegistrationState> states) {
    if (const auto& last = _states.last()) {
        bool same = last->size() == states.size();
        for (std::int32_t i = 0; same && i < states.size(); ++i)
            same = (*last)[i] == states[i];
        if (same)
            return;
    }
    _states.next(states);
}

krel::belts::belt<krel::array<AccountRegistrationState>> RegistratorAgentServiceImpl::getAccountRegistrationStatesOnBelt() {
    return _states.as_belt();
}

krel::belts::belt<krel::optional<AccountRegistrationState>>
RegistratorAgentServiceImpl::getDefaultAccountRegistrationStateOnBelt() const {
    using Entry = krel::optional<AccountRegistrationState>;
    auto accounts = _accountService.lock();
    if (!accounts)
        return krel::belts::empty<Entry>();
    return krel::belts::combine_latest(
               accounts->getAccountIdOnBelt(AccountSelector(Rurezizer::Account::DefaultAccountMarker{})),
               _states.as_belt(),
               [](const krel::optional<krel::stable_array<char>>& id,
                  const krel::array<AccountRegistrationState>& states) -> Entry {
                   if (!id)
                       return {};
                   for (const AccountRegistrationState& entry : states)
                       if (entry.accountId.view() == id->view())
                           return entry;
                   return {};
               })
        .distinct_until_changed();
}

} // namespace Registrator
