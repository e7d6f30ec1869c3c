// Agent creation, update and removal: the collection keeps one agent per enabled account of the
// settings file, made from the account document's "type", updated in place while its relay identity
// stays, replaced when it changes, retired into the dying list when the account goes.
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/RegistratorAgentWithRegistration.h"
#include "shared/Registrator/RegistratorAgentWithBalance.h"

#include <algorithm>
#include <string_view>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Lifecycle/ApplicationLifecycle.h"
#include "shared/Logs/SdkLogScope.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Net/CertificateVerifierService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgentForGsm.h"
#include "shared/Registrator/RegistratorAgentWithDialogInfo.h"
#include "shared/Registrator/RegistratorAgentWithPresence.h"
#include "shared/SdkServiceHolder.h"

namespace Registrator {

namespace {

using SharedKeysService = Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

std::string_view attributeText(const krel::xml::tree& element, const char* name) {
    return std::string_view(element.attributes.value_of(krel::string_ref(name)).view());
}

krel::array_const_ref<char> ref(const krel::string& text) {
    return krel::array_const_ref<char>(text.data(), text.size());
}

// The registry may be absent (a test bench, shutdown): then there is nothing to look up.
template <class T> krel::shared_ptr<T> lookUp(const krel::weak_ptr<T>& given) {
    if (auto held = given.lock())
        return held;
    try {
        return Rurezizer::SdkServiceHolder::get<T>().lock();
    } catch (const krel::exception&) {
        return {};
    }
}

void logInfo(const char* text, const krel::string& id) {
    if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
        s.message(krel::string_ref(text), id);
        s.add_field("State", "none");
    }
}

// The relay identity of an account: an agent whose selector or relay server changes is a different
// registration at the relay, so it is replaced rather than updated.
bool sameTree(const krel::xml::tree& a, const krel::xml::tree& b) noexcept {
    if (a.name.view() != b.name.view() || a.data.view() != b.data.view() || !(a.attributes == b.attributes) ||
        a.nodes.size() != b.nodes.size())
        return false;
    for (std::int32_t i = 0; i < a.nodes.size(); ++i)
        if (!sameTree(a.nodes[i], b.nodes[i]))
            return false;
    return true;
}

// Whether Account(document, keys) would equal `held`: a record is made of its document, the shared
// keys' snapshot and its environment (the collection's records take the default one), nothing else.
bool recordWouldBeEqual(const Account& held, const krel::xml::tree& document,
                        const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys) {
    const AccountEnvironment& e = held.environment();
    const AccountEnvironment none;
    if (e.languageTag.view() != none.languageTag.view() || e.deviceIdentity.view() != none.deviceIdentity.view() ||
        e.userAgent.view() != none.userAgent.view() || e.utcDayOfMonth != none.utcDayOfMonth)
        return false;
    return sameTree(held.document(), document) && held.preferences == PreferenceSnapshot::take(keys);
}

bool sameRelayIdentity(const Account& a, const Account& b, const CurrentPreferences& preferences) {
    return AccountValues::keyText(a.document(), "selector") == AccountValues::keyText(b.document(), "selector") &&
           a.pelsoHostAddress(preferences) == b.pelsoHostAddress(preferences) &&
           a.pelsoTransport().view() == b.pelsoTransport().view();
}

} // namespace

void Agents::setSettingsServices(krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService> settings,
                                 krel::weak_ptr<SharedKeysService> sharedKeys) {
    _prefKeySettings = std::move(settings);
    _sharedKeys = std::move(sharedKeys);
}

::PreferenceKeys::Settings* Agents::accountStore() const {
    const auto service = lookUp(_prefKeySettings);
    return service ? service->settings() : nullptr;
}

const Rurezizer::PreferenceKeys::LibtessaraSharedKeys* Agents::sharedKeySet() const {
    const auto service = lookUp(_sharedKeys);
    return service ? service->keysPointer() : nullptr;
}

// Agents exist only once the user has agreed to the licence, when the build asks for an agreement.
bool Agents::eulaAllowsAgents() const {
    const auto* keys = sharedKeySet();
    if (!keys)
        return true;
    return keys->eulaUrl.getStringValue().empty() || keys->eulaAgreed.getCurrentValue();
}

void Agents::raiseAccountListeners(std::vector<krel::weak_ptr<AccountCallback>>& listeners, const Account& account) {
    // A listener may add or drop listeners while it runs: the walk is over a locked snapshot.
    std::vector<krel::shared_ptr<AccountCallback>> live;
    for (const auto& weak : listeners)
        if (auto strong = weak.lock())
            live.push_back(std::move(strong));
    listeners.erase(std::remove_if(listeners.begin(), listeners.end(), [](const auto& w) { return w.expired(); }),
                    listeners.end());
    for (const auto& listener : live)
        if (*listener)
            (*listener)(account);
}

krel::handle2 Agents::addAccountAddedListener(AccountCallback listener) {
    auto held = krel::make_shared<AccountCallback>(std::move(listener));
    _accountAddedListeners.push_back(krel::weak_ptr<AccountCallback>(held));
    return krel::handle2(held);
}

krel::handle2 Agents::addAccountRemovedListener(AccountCallback listener) {
    auto held = krel::make_shared<AccountCallback>(std::move(listener));
    _accountRemovedListeners.push_back(krel::weak_ptr<AccountCallback>(held));
    return krel::handle2(held);
}

std::unique_ptr<AgentBase> Agents::newAgentForXml(const krel::xml::tree& document) {
    const auto* keys = sharedKeySet();
    if (!keys) {
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) s.message("Agents::newAgentForXml: no shared keys, no agent\n");
        return nullptr;
    }
    const Account account(document, *keys);
    std::unique_ptr<AgentBase> agent;
    bool valid = false;
    switch (account.kind) {
    case AccountKind::Gsm:
        valid = true;
        agent = std::make_unique<AgentForGsm>(_context, account.id().view(), this, account);
        break;
    case AccountKind::Xmpp:
    case AccountKind::Sip: {
        valid = Agent::isAccountUsable(account);
        const AgentMaker& maker = account.kind == AccountKind::Sip ? _sipAgentMaker : _xmppAgentMaker;
        if (valid && maker)
            agent = maker(*this, account);
        if (agent) {
            connectNotifications(*agent);
            agent->registerForPushTokenServiceUpdate();
            if (account.kind == AccountKind::Sip)
                connectSipAgentNotices(*agent);
        } else if (valid) {
            logInfo("Agents::newAgentForXml: no agent can be made for %{} in this build\n", account.id());
        }
        break;
    }
    case AccountKind::Unknown:
        break;
    }
    if (!valid) {
        if (auto s = Rurezizer::sdkLogScope.log_info(KREL_LOCATION)) {
            s.message("the following account is not valid and agent has not been created");
            s.add_field("State", "none");
        }
        account.dump();
        return nullptr;
    }
    if (agent) {
        // Nothing listens to the presence feature's notice yet; the slot is filled all the same so that
        // the feature always has an owner to tell.
        if (AgentWithPresence* presence = agent->presenceFeature())
            presence->setNotification(krel::callback<void()>([] {}));
        agent->refresh();
    }
    return agent;
}

void Agents::fileNewAgent(std::unique_ptr<AgentBase> agent) {
    AgentBase& filed = *agent;
    fileAgent(std::move(agent));
    raiseAccountListeners(_accountAddedListeners, filed.getAccount());
}

void Agents::updateAccount(const krel::string& accountId) {
    try {
        ::PreferenceKeys::Settings* store = accountStore();
        // Without the settings store there is nothing to reconcile against: the agents stay as they
        // are rather than being retired as if their accounts had been deleted.
        if (!store)
            return;
        const auto* keys = sharedKeySet();
        // A copy: listeners that run below may change the store under a held pointer.
        const auto* stored = store->accountById(ref(accountId));
        if (stored && attributeText(stored->root(), "import") == "1")
            return;
        AgentBase* agent = agentById(accountId.view());
        const bool wanted = stored && store->isAccountEnabled(ref(accountId)) && eulaAllowsAgents();
        if (agent && !wanted) {
            removeAccount(accountId);
            return;
        }
        if (!wanted || !keys)
            return;
        // The stored account is the record the agent holds (the end of every call asks): the record
        // built from it would equal the agent's, so the agent hears it again as unchanged without a
        // record built, copied and compared.
        if (agent && recordWouldBeEqual(agent->getAccount(), stored->root(), *keys)) {
            agent->reapplyAccount();
            _sweep.armSweepTimer();
            return;
        }
        // A copy: listeners that run below may change the store under a held pointer.
        krel::optional<krel::xml::tree> document(stored->root());
        if (agent) {
            const Account next(*document, *keys);
            if (sameRelayIdentity(agent->getAccount(), next, CurrentPreferences::take(*keys))) {
                agent->updateAccount(next);
                // The account may have gained (or lost) what the agent's tick looks after.
                _sweep.armSweepTimer();
                return;
            }
            // The external-provisioning download count would carry over here; that feature is not
            // part of this build.
            removeAccount(accountId);
        }
        if (auto fresh = newAgentForXml(*document))
            fileNewAgent(std::move(fresh));
    } catch (krel::exception& e) {
        krel::string note;
        krel::format(note, "updating account %{}", accountId);
        e.add_context(KREL_LOCATION, note);
        throw;
    }
}

void Agents::updateAllAccounts() {
    if (!accountStore())
        return;
    std::vector<krel::string> leftOver;
    for (const auto& [id, agent] : _agents)
        if (agent->getKind() != AgentKind::forPush)
            leftOver.push_back(id);
    if (::PreferenceKeys::Settings* store = accountStore()) {
        for (int i = 0; i < store->accountCount(); ++i) {
            const auto stored = store->accountIdAt(i);
            const krel::string id(std::string_view(stored.view()));
            leftOver.erase(std::remove(leftOver.begin(), leftOver.end(), id), leftOver.end());
            updateAccount(id);
        }
    }
    for (const auto& id : leftOver)
        updateAccount(id);
}

void Agents::activate() {
    updateAllAccounts();
    for (const auto& [id, agent] : _agents) {
        krel::handle2 released = agent->fetchNewMessages({});
    }
    // A check now, without re-arming: each feature keeps its own period.
    for (const auto& [id, agent] : _agents)
        if (AgentWithBalance* balance = agent->balanceFeature())
            balance->refresh(false);
}

void Agents::removeAccount(const krel::string& accountId) {
    logInfo("Agents::removeAccount: %{}\n", accountId);
    auto at = _agents.find(std::string_view(accountId.view()));
    if (at == _agents.end())
        return;
    std::unique_ptr<AgentBase> agent = std::move(at->second);
    _agents.erase(at);
    raiseAccountListeners(_accountRemovedListeners, agent->getAccount());
    agent->setIncomingMessageNotification({});
    agent->setRegistrationStateNotification(
        [this](const AgentId& id) { _sweep.deadAgentRegStateChanged(id); });
    agent->setIncomingCallNotification({});
    agent->setVoicemailNotification({});
    if (AgentWithBalance* balance = agent->balanceFeature())
        balance->setBalanceCallback({});
    if (AgentWithPresence* presence = agent->presenceFeature())
        presence->setNotification({});
    // A retired agent's lamps are not the account's any more: the account's next agent answers for it.
    if (AgentWithDialogInfo* lamps = agent->dialogInfoFeature())
        lamps->changeNotifier().set({});
    if (auto* sip = dynamic_cast<Agent*>(agent.get()))
        sip->setAccountNotice({});
    agent->retire();
    _sweep.retire(std::move(agent));
    _agentsBelt->next(std::cref(_agents));
    _sweep.armSweepTimer();
    logInfo("Agents::removeAgent: %{} removed!\n", accountId);
}

void Agents::killPushAgents() {
    std::vector<AgentId> ready;
    for (const auto& [id, agent] : _agents) {
        if (agent->getKind() != AgentKind::forPush)
            continue;
        if (auto s = Rurezizer::sdkLogScope.log_debug(KREL_LOCATION)) s.message("Trying to kill push agent\n");
        if (_pushAgentReadyToDie && _pushAgentReadyToDie(*agent)) {
            logInfo("Killed push agent %{}\n", id);
            ready.push_back(id);
        }
    }
    for (const auto& id : ready)
        removeAccount(id);
}

AgentBase* Agents::pushAgentFor(krel::string_ref selector, const Account& account, const AgentId& pushAgentId,
                                AgentWithPush* pushFeature) {
    if (AgentBase* existing = agentById(pushAgentId.view()))
        return existing;
    if (!_pushAgentMaker)
        return nullptr;
    auto agent = _pushAgentMaker(*this, selector, account, pushAgentId, pushFeature, agentById(account.id().view()));
    if (!agent)
        return nullptr;
    // A push-only agent reports only its incoming calls and messages, through the same handlers as
    // every agent; its registration state, relay and transfer notices are not the account's.
    connectNotifications(*agent);
    agent->setRegistrationStateNotification({});
    agent->setIncomingMsrpSessionNotification({});
    agent->setVoicemailNotification({});
    agent->setRegistrationErrorNotification({});
    agent->setUploadProgressNotification({});
    agent->setDownloadProgressNotification({});
    agent->setMissedCallsNotification({});
    agent->setDownloadFinishedNotification({});
    agent->setComposingNotification({});
    AgentBase* made = agent.get();
    fileNewAgent(std::move(agent));
    return made;
}

void Agents::contextInitialized() {
    const auto lifecycle = lookUp(krel::weak_ptr<Application::Lifecycle>());
    if (lifecycle && lifecycle->state() == Application::Lifecycle::State::Active())
        activate();
    else
        updateAllAccounts();
    if (const auto callbacks = lookUp(krel::weak_ptr<Rurezizer::ContextCallbacksService>())) {
        using AccountCallback = Rurezizer::ContextCallbacksService::AccountCallback;
        _contextSubscriptions.emplace_back(
            callbacks->addSettingsChangedCallback(Rurezizer::ContextCallbacksService::Callback([this] { settingsChanged(); })));
        // The id they carry is not needed: a full pass also catches accounts renamed or reordered.
        _contextSubscriptions.emplace_back(
            callbacks->addAccountSettingsChangedCallback(AccountCallback([this](const krel::string&) { updateAllAccounts(); })));
        _contextSubscriptions.emplace_back(
            callbacks->addAccountCreatedCallback(AccountCallback([this](const krel::string&) { updateAllAccounts(); })));
        _contextSubscriptions.emplace_back(
            callbacks->addAccountDeletedCallback(AccountCallback([this](const krel::string&) { updateAllAccounts(); })));
    }
    if (const auto verifier = lookUp(krel::weak_ptr<Rurezizer::Net::CertificateVerifierService>()))
        _contextSubscriptions.push_back(verifier->subscribeToExceptionChanges([this] { updateAllAccounts(); }));
}

void Agents::settingsChanged() {
    // With the relay switched off the relay clients forget the push tokens; the token reporter and
    // the smart contacts, which hear of it too, are not part of this build.
    if (const auto* keys = sharedKeySet()) {
        if (keys->pelsoDisabled.changed() && keys->pelsoDisabled.getCurrentValue())
            for (const auto& [id, agent] : _agents)
                if (AgentWithPelso* relay = agent->pelsoFeature())
                    relay->onPushTokensChanged(Rurezizer::PushToken::DataSet());
        if (keys->eulaAgreed.changed()) {
            updateAllAccounts();
            for (const auto& [id, agent] : _agents) {
                krel::handle2 released = agent->fetchNewMessages({});
            }
        }
        if (keys->icm.changed() || keys->regLocationPolicy.changed())
            updateAllAccounts();
    }
    // A snapshot of the ids: an agent's preference hook may end up reconciling the map.
    std::vector<AgentId> ids;
    for (const auto& [id, agent] : _agents)
        ids.push_back(id);
    for (const auto& id : ids)
        if (AgentBase* agent = agentById(id.view()))
            agent->preferencesChanged();
}

} // namespace Registrator
