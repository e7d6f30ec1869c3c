#include "shared/Interface/Implementation/Registration.h"

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_peer_address.h"

#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Events/GenericBus.h"
#include "shared/Interface/Observer.h"
#include "shared/NetworkStatusService.h"
#include "shared/OfficeHours/DndService.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Rate/RateChecker.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/RegistratorAgentService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/Subscription/SubscriptionManager.h"
#include "shared/Subscription/SubscriptionManagerService.h"

#include <algorithm>

namespace Rurezizer {

namespace {

// The object whose handlers fill the agents' single slots now: only it may clear them.
Implementation::Registration* slotInstaller = nullptr;

krel::string textOf(krel::array_const_ref<char> text) {
    return krel::string(text);
}

krel::string_ref attributeOf(const krel::xml::tree& node, krel::string_ref name) {
    return node.attributes.value_of(name).view();
}

Account::AccountSelector selectorOf(krel::string_ref accountId) {
    return Account::AccountSelector(std::in_place_type<krel::string>, accountId);
}

// Adds the context line to an exception the observer threw and lets it go on.
template <class F, class... Args> void reporting(F&& call, krel::string_ref format, const Args&... args) {
    try {
        call();
    } catch (krel::exception& e) {
        krel::string note;
        krel::format(note, format, args...);
        e.add_context(KREL_LOCATION, note);
        throw;
    }
}

// Whether a codec list ("a,b,c") names at least one codec.
bool namesACodec(krel::string_ref list) {
    std::string_view rest(list.data(), static_cast<std::size_t>(list.size()));
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        if (!item.empty() && item.front() != ' ')
            return true;
    }
    return false;
}

const krel::xml::tree* childOf(const krel::xml::tree& parent, krel::string_ref name) {
    const std::int32_t index = parent.find_node_index(name);
    return index >= 0 ? &parent.nodes[index] : nullptr;
}

// Removes the reference (type, id) from the "blf" entry of the URI; true when the tree changed.
bool dropReference(krel::xml::tree& blf, krel::string_ref uri, krel::string_ref sourceType, krel::string_ref sourceId) {
    bool changed = false;
    for (std::int32_t e = blf.nodes.size() - 1; e >= 0; --e) {
        krel::xml::tree& entry = blf.nodes[e];
        if (entry.name.view() != krel::string_ref("entry") || attributeOf(entry, "uri") != uri)
            continue;
        const std::int32_t sourcesAt = entry.find_node_index("sources");
        if (sourcesAt < 0)
            continue;
        krel::xml::tree& sources = entry.nodes[sourcesAt];
        bool removedHere = false;
        for (std::int32_t s = sources.nodes.size() - 1; s >= 0; --s) {
            const krel::xml::tree& source = sources.nodes[s];
            if (source.name.view() == krel::string_ref("source") && attributeOf(source, "type") == sourceType &&
                attributeOf(source, "id") == sourceId) {
                (void)sources.remove_node(s);
                removedHere = true;
            }
        }
        if (!removedHere)
            continue;
        changed = true;
        if (sources.find_node_index("source") < 0)
            (void)blf.remove_node(e);
    }
    return changed;
}

} // namespace

Instance::Registration::~Registration() = default;

Implementation::Registration::Registration(Implementation& facade)
    : _facade(facade), _settings(SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>(KREL_LOCATION)) {
    if (const auto service = SdkServiceHolder::get<Registrator::RegistratorAgentService>(KREL_LOCATION).lock()) {
        add(service->addRegistrationStateCallback(Registrator::RegistratorAgentService::RegistrationStateCallback(
            [this](const krel::array<char>& id, Registrator::State::Type state) { onRegistrationState(textOf(id), state); })));
        add(service->addBalanceChangedCallback(Registrator::RegistratorAgentService::AccountCallback(
            [this](const krel::array<char>& id) { onBalance(textOf(id)); })));
    }
    if (Registrator::Agents* current = agents()) {
        current->addCallThroughResultListener(
            this, Registrator::Agents::CallThroughListener(
                      [this](EventHistory::CallEvent::Pointer event, bool success, const krel::string& message) {
                          return onCallThroughResult(std::move(event), success, message);
                      }));
        current->setRegistrationErrorCallback(Registrator::Agents::ErrorCallback(
            [this](const krel::array<char>& id, const krel::error& error) {
                onRegistrationError(textOf(id), error.summary.empty() ? error.to_string() : error.summary);
            }));
        current->setDialogInfoCallback(
            Registrator::Agents::IdCallback([this](const krel::array<char>& id) { onDialogInfo(textOf(id)); }));
        _slotAgents = current;
        slotInstaller = this;
    }
    if (const auto service = SdkServiceHolder::get<Registrator::RegistratorAgentService>(KREL_LOCATION).lock())
        add(service->addVoicemailCallback(Registrator::RegistratorAgentService::AccountCallback(
            [this](const krel::array<char>& id) { onVoicemail(textOf(id)); })));
}

Implementation::Registration::~Registration() {
    // The agents may have been replaced since (a new context): only the collection filled here is
    // touched, and its single slots only while no later facade took them over.
    Registrator::Agents* current = agents();
    if (current != nullptr && current == _slotAgents) {
        current->removeCallThroughResultListener(this);
        if (slotInstaller == this) {
            current->setRegistrationErrorCallback({});
            current->setDialogInfoCallback({});
        }
    }
    if (slotInstaller == this)
        slotInstaller = nullptr;
    for (HeldSubscription& held : _subscriptions)
        held.shared->owner = nullptr;
    _subscriptions.clear();
    _settings.reset();
    // The base releases the registration agent service's handles.
}

// ---- services

::PreferenceKeys::Settings* Implementation::Registration::store() const {
    const auto service = _settings.lock();
    return service ? service->settings() : nullptr;
}

Registrator::Agents* Implementation::Registration::agents() noexcept {
    return Context::currentRegistratorAgents();
}

void Implementation::Registration::announceSettingsChanged() {
    if (const auto bus = SdkServiceHolder::get<::Events::SdkBus>(KREL_LOCATION).lock())
        bus->post(::Events::SdkEvent(::Events::Event::SettingsChanged{}));
}

// ---- stored accounts

krel::string Implementation::Registration::saveAccount(AccountTree& account) {
    return save(account, false);
}

krel::string Implementation::Registration::saveOnlyAccount(AccountTree& account) {
    return save(account, true);
}

krel::string Implementation::Registration::save(AccountTree& account, bool replacing) {
    Context* context = Context::currentOrNull();
    ::PreferenceKeys::Settings* settings = store();
    if (context == nullptr || settings == nullptr)
        return {};
    context->prepareAccount(account);
    const bool enabled = Account::isAccountEnabled(account);
    const AccountKind kind = Account::accountKind(account);
    const krel::string activeBefore(settings->activeAccountId().view());
    context->saveAccount(account);
    const krel::string id(Mergeable::nodeId(account.root()).view());

    if (replacing) {
        for (int i = 0; i < settings->accountCount();) {
            const auto other = settings->accountIdAt(i);
            if (other.view() != id.view() && settings->removeAccount(other.view(), false))
                continue;
            ++i;
        }
        announceSettingsChanged();
    }

    const krel::string active(settings->activeAccountId().view());
    if (enabled) {
        const bool activeUsable = !active.empty() && settings->isAccountEnabled(active.view());
        if (kind == AccountKind::Gsm && active.view() == id.view() && activeBefore.view() != id.view()) {
            // The store makes a new enabled account the default when there is none; a cellular
            // account never becomes the default, so what was there before is put back.
            if (activeBefore.empty() || settings->accountIndex(activeBefore.view()) < 0)
                settings->setActiveAccount(krel::string_ref());
            else
                settings->setActiveAccount(activeBefore.view());
        } else if (!activeUsable && kind != AccountKind::Gsm) {
            settings->setActiveAccount(id.view());
        }
    } else if (active.view() == id.view()) {
        (void)settings->ensureActiveAccount();
    }

    updateRegistrations();
    announceSettingsChanged();
    return id;
}

bool Implementation::Registration::validateAccount(const AccountTree& account, AccountValidationError* error) {
    Context* context = Context::currentOrNull();
    if (context == nullptr)
        return false;
    AccountValidationError scratch;
    return Account::validateAccount(context->accountFactory(), account, error ? *error : scratch);
}

void Implementation::Registration::refreshAccountValidators() {
    Context* context = Context::currentOrNull();
    ::PreferenceKeys::Settings* settings = store();
    if (context == nullptr || settings == nullptr)
        return;
    for (int i = 0; i < settings->accountCount(); ++i)
        context->accountFactory().buildValidators(Account::accountKind(settings->accountAt(i)));
}

bool Implementation::Registration::applyAccountDefaults(AccountTree& account) {
    const AccountTree* defaults = defaultAccountTemplate(Account::accountKind(account));
    if (defaults == nullptr)
        return false;
    Mergeable::mergeChildren(account, defaults->root(), Mergeable::Filter::AllAllowed());
    return true;
}

void Implementation::Registration::prepareAccount(AccountTree& account) {
    if (Context* context = Context::currentOrNull())
        context->prepareAccount(account);
}

const AccountTree* Implementation::Registration::defaultAccountTemplate(AccountKind kind) {
    Context* context = Context::currentOrNull();
    return context ? &context->accountFactory().defaults(kind) : nullptr;
}

const Mergeable::Filter::Base* Implementation::Registration::accountFieldFilter(AccountKind kind) {
    Context* context = Context::currentOrNull();
    return context ? &context->accountFactory().filter(kind) : nullptr;
}

void Implementation::Registration::customizeAccountKind(AccountKind kind, const AccountTree& accountTemplate,
                                                        AccountValidatorList& validators,
                                                        const Mergeable::Filter::Base& filter) {
    if (Context* context = Context::currentOrNull())
        context->accountFactory().setTemplate(kind, accountTemplate, validators, filter);
}

void Implementation::Registration::updateRegistrations() {
    if (Registrator::Agents* current = agents())
        current->updateAllAccounts();
}

// ---- busy-lamp entries

void Implementation::Registration::addBlfEntry(krel::string_ref uri, krel::string_ref accountId,
                                               krel::string_ref sourceType, krel::string_ref sourceId) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr || uri.empty())
        return;
    AccountTree* target = settings->accountById(accountId);
    if (target == nullptr)
        return;
    for (int i = 0; i < settings->accountCount(); ++i)
        if (settings->accountIdAt(i).view() != accountId)
            removeBlfEntry(uri, settings->accountIdAt(i).view(), sourceType, sourceId);

    const krel::xml::tree* existing = childOf(target->root(), "blf");
    krel::xml::tree blf = existing ? *existing : krel::xml::tree(krel::stable_array<char>("blf"));
    krel::xml::tree* entry = nullptr;
    for (krel::xml::tree& candidate : blf.nodes)
        if (candidate.name.view() == krel::string_ref("entry") && attributeOf(candidate, "uri") == uri) {
            entry = &candidate;
            break;
        }
    if (entry == nullptr) {
        entry = &blf.add_node(krel::stable_array<char>("entry"));
        entry->attributes.set(krel::stable_array<char>("uri"), krel::stable_array<char>(uri));
    }
    std::int32_t sourcesAt = entry->find_node_index("sources");
    krel::xml::tree& sources = sourcesAt >= 0 ? entry->nodes[sourcesAt] : entry->add_node(krel::stable_array<char>("sources"));
    for (const krel::xml::tree& source : sources.nodes)
        if (attributeOf(source, "type") == sourceType && attributeOf(source, "id") == sourceId)
            return;
    krel::xml::tree& source = sources.add_node(krel::stable_array<char>("source"));
    source.attributes.set(krel::stable_array<char>("type"), krel::stable_array<char>(sourceType));
    source.attributes.set(krel::stable_array<char>("id"), krel::stable_array<char>(sourceId));
    Mergeable::replaceNode(*target, std::move(blf), Account::Sources::gui());
    (void)settings->save();
}

void Implementation::Registration::removeBlfEntry(krel::string_ref uri, krel::string_ref accountId,
                                                  krel::string_ref sourceType, krel::string_ref sourceId) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr || uri.empty())
        return;
    AccountTree* account = settings->accountById(accountId);
    const krel::xml::tree* existing = account ? childOf(account->root(), "blf") : nullptr;
    if (existing == nullptr || existing->nodes.empty())
        return;
    krel::xml::tree blf = *existing;
    if (!dropReference(blf, uri, sourceType, sourceId))
        return;
    Mergeable::replaceNode(*account, std::move(blf), Account::Sources::gui());
    (void)settings->save();
}

Instance::Registration::BlfStatus Implementation::Registration::getBlfState(krel::string_ref accountId,
                                                                           krel::string_ref entityUri) {
    if (Registrator::Agents* current = agents())
        return current->dialogInfoFor(accountId, entityUri);
    return BlfStatus{BusyLampField::State(), {}};
}

krel::array<std::pair<krel::string, krel::string>> Implementation::Registration::getAllBlfEntries() {
    krel::array<std::pair<krel::string, krel::string>> result;
    if (Registrator::Agents* current = agents()) {
        std::vector<std::pair<krel::string, krel::string>> pairs;
        current->collectBlfEntries(pairs);
        for (auto& pair : pairs)
            result.push_back(std::move(pair));
    }
    return result;
}

krel::array<krel::string> Implementation::Registration::getBlfEntries(krel::string_ref accountId) {
    krel::array<krel::string> uris;
    Registrator::Agents* current = agents();
    ::PreferenceKeys::Settings* settings = store();
    if (current == nullptr || settings == nullptr || current->agentById(accountId) == nullptr)
        return uris;
    const AccountTree* account = settings->accountById(accountId);
    const krel::xml::tree* blf = account ? childOf(account->root(), "blf") : nullptr;
    if (blf != nullptr)
        for (const krel::xml::tree& entry : blf->nodes)
            if (entry.name.view() == krel::string_ref("entry") && !attributeOf(entry, "uri").empty())
                uris.push_back(krel::string(attributeOf(entry, "uri")));
    return uris;
}

// ---- subscriptions

krel::optional<krel::string> Implementation::Registration::addSubscription(const Subscription::Request& request) {
    const auto manager = SdkServiceHolder::get<Subscription::SubscriptionManagerService>(KREL_LOCATION).lock();
    if (!manager)
        return {};
    auto shared = krel::make_shared<SubscriptionShared>();
    shared->accountId = request.accountId;
    shared->owner = this;
    auto record = manager->addSubscription(
        request,
        Subscription::NotifyCallback([shared](krel::auto_ptr<krel::xml::tree> content, krel::string body) {
            if (content)
                onSubscriptionNotify(*shared, *content, body);
            else
                onSubscriptionNotify(*shared, krel::xml::tree(), body);
        }),
        Subscription::StateCallback([shared](Subscription::State state) { onSubscriptionState(*shared, state); }));
    if (!record)
        return {};
    krel::format(shared->subscriptionId, "%{}", _nextSubscription++);
    _subscriptions.push_back(HeldSubscription{
        shared, std::make_shared<krel::shared_ptr<Subscription::Manager::SubscriptionInfo>>(std::move(record))});
    return shared->subscriptionId;
}

void Implementation::Registration::removeSubscription(krel::string_ref subscriptionId) {
    const auto at = std::find_if(_subscriptions.begin(), _subscriptions.end(), [&](const HeldSubscription& held) {
        return held.shared->subscriptionId.view() == subscriptionId;
    });
    if (at == _subscriptions.end())
        return;
    at->shared->owner = nullptr;
    _subscriptions.erase(at);
}

krel::array<krel::string> Implementation::Registration::getSubscriptionIds(krel::string_ref accountId) {
    krel::array<krel::string> ids;
    for (const HeldSubscription& held : _subscriptions)
        if (held.shared->accountId.view() == accountId)
            ids.push_back(held.shared->subscriptionId);
    return ids;
}

// The relay client that would name these is not part of this build.
krel::array<krel::string> Implementation::Registration::getRelayRegistrationPayloads() {
    return {};
}

krel::array<krel::string> Implementation::Registration::getRelayAccountHashes() {
    return {};
}

// ---- reading the stored accounts

std::int32_t Implementation::Registration::getAccountIndex(krel::string_ref accountId) {
    ::PreferenceKeys::Settings* settings = store();
    return settings ? settings->accountIndex(accountId) : -1;
}

std::int32_t Implementation::Registration::getAccountCount() {
    ::PreferenceKeys::Settings* settings = store();
    return settings ? settings->accountCount() : 0;
}

krel::string Implementation::Registration::getAccountId(std::int32_t index) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr || index < 0 || index >= settings->accountCount())
        return {};
    return krel::string(settings->accountIdAt(index).view());
}

krel::array<std::int32_t> Implementation::Registration::getEnabledAccountIndexes() {
    ::PreferenceKeys::Settings* settings = store();
    krel::array<std::int32_t> indexes;
    if (settings != nullptr)
        for (int index : settings->enabledAccountIndexes())
            indexes.push_back(index);
    return indexes;
}

krel::array<std::int32_t> Implementation::Registration::getDisabledAccountIndexes() {
    ::PreferenceKeys::Settings* settings = store();
    krel::array<std::int32_t> indexes;
    if (settings != nullptr)
        for (int index : settings->disabledAccountIndexes())
            indexes.push_back(index);
    return indexes;
}

bool Implementation::Registration::isAccountEnabled(std::int32_t index) {
    ::PreferenceKeys::Settings* settings = store();
    return settings != nullptr && index >= 0 && index < settings->accountCount() && settings->isAccountEnabledAt(index);
}

const AccountTree* Implementation::Registration::getAccount(std::int32_t index) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr || index < 0 || index >= settings->accountCount())
        return nullptr;
    return &static_cast<const ::PreferenceKeys::Settings*>(settings)->accountAt(index);
}

void Implementation::Registration::deleteAccount(krel::string_ref accountId) {
    Context* context = Context::currentOrNull();
    if (context == nullptr)
        return;
    context->deleteAccount(accountId, false);
    announceSettingsChanged();
}

// ---- extra headers

void Implementation::Registration::addCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                                   krel::string_ref responseClass, krel::string_ref name,
                                                   krel::string_ref value) {
    if (Registrator::Agents* current = agents())
        current->addCustomHeader(accountId, method, responseClass, name, value);
}

void Implementation::Registration::removeCustomHeader(krel::string_ref accountId, krel::string_ref method,
                                                      krel::string_ref responseClass, krel::string_ref name) {
    if (Registrator::Agents* current = agents())
        current->removeCustomHeader(accountId, method, responseClass, name);
}

// ---- live state

Registrator::State::Type Implementation::Registration::getRegistrationState(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    return current ? current->registrationStateFor(accountId) : Registrator::State::Type::None;
}

Balance::Record Implementation::Registration::getBalance(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    return current ? current->currentBalance(accountId) : Balance::Record();
}

void Implementation::Registration::refreshBalance(krel::string_ref accountId) {
    if (Registrator::Agents* current = agents())
        current->refreshBalance(accountId);
}

krel::handle2 Implementation::Registration::checkCallRate(krel::string_ref accountId, krel::string_ref number,
                                                          RateCallback callback) {
    Context* context = Context::currentOrNull();
    if (context == nullptr)
        return {};
    std::shared_ptr<Rate::Checker> checker = context->checkCallRate(accountId, number, std::move(callback));
    if (!checker)
        return {};
    // Releasing the handle drops the checker, which ends its lookup.
    return krel::make_handle2([checker]() mutable { checker.reset(); });
}

bool Implementation::Registration::isDndActive(krel::string_ref accountId) {
    const auto service = SdkServiceHolder::get<Dnd::Service>(KREL_LOCATION).lock();
    return service && service->isDndActive(selectorOf(accountId), Dnd::Filter::Either());
}

void Implementation::Registration::setDndActive(krel::string_ref accountId, bool active) {
    if (const auto service = SdkServiceHolder::get<Dnd::Service>(KREL_LOCATION).lock())
        service->setImmediateDnd(selectorOf(accountId), active);
}

// ---- the default account

krel::optional<krel::string> Implementation::Registration::getDefaultAccountId() {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr || !settings->hasActiveAccount())
        return {};
    return krel::string(settings->activeAccountId().view());
}

void Implementation::Registration::setDefaultAccountId(const krel::optional<krel::string>& accountId) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr)
        return;
    (void)settings->setActiveAccount(accountId ? accountId->view() : krel::string_ref());
    announceSettingsChanged();
}

void Implementation::Registration::moveAccount(std::int32_t from, std::int32_t to) {
    ::PreferenceKeys::Settings* settings = store();
    if (settings == nullptr)
        return;
    const std::int32_t count = settings->accountCount();
    // The store trusts its indexes; one outside the list would move past its end.
    if (from < 0 || from >= count || to < 0 || to >= count)
        return;
    settings->moveAccount(from, to);
    announceSettingsChanged();
}

// ---- services of one account

Registrator::MessageSummary Implementation::Registration::getVoicemail(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    return current ? current->voicemailStatusFor(accountId) : Registrator::MessageSummary();
}

// No messaging-capabilities service is part of this build.
bool Implementation::Registration::isMessagingAvailable(krel::string_ref) {
    return false;
}

bool Implementation::Registration::hasUsableVideoCodec(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    ::PreferenceKeys::Settings* settings = store();
    if (current == nullptr || settings == nullptr || current->agentById(accountId) == nullptr)
        return false;
    const AccountTree* account = settings->accountById(accountId);
    if (account == nullptr)
        return false;
    const auto network = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock();
    const bool wifi = network && network->getNetworkType() == ::Rurezizer::Network::Type::Wifi;
    const krel::xml::tree* list = childOf(account->root(), wifi ? "vCodecOrderWiFi" : "vCodecOrder3G");
    return list != nullptr && namesACodec(list->data.view());
}

bool Implementation::Registration::isCallThroughUsable(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    if (current == nullptr)
        return false;
    const auto network = SdkServiceHolder::get<NetworkStatusService>(KREL_LOCATION).lock();
    const bool connected = network && network->getNetworkType() != ::Rurezizer::Network::Type::None;
    return current->isCallThroughAvailable(accountId, connected);
}

// No call-through provider is registered in this build: no account is accepted.
bool Implementation::Registration::supportsCallThrough(const AccountTree&) {
    return false;
}

bool Implementation::Registration::hasCallThrough(krel::string_ref accountId) {
    Registrator::Agents* current = agents();
    Registrator::AgentBase* agent = current ? current->agentById(accountId) : nullptr;
    return agent != nullptr && agent->gsmFunctionsFeature() != nullptr;
}

// ---- news for the observer

void Implementation::Registration::onRegistrationState(const krel::string& accountId, Registrator::State::Type state) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return;
    reporting([&] { observer->onRegistrationStateChanged(accountId, state); },
              "handling registration state change of account %{}", accountId);
}

void Implementation::Registration::onBalance(const krel::string& accountId) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return;
    const Balance::Record balance = getBalance(accountId);
    reporting([&] { observer->onBalance(accountId, balance); }, "handling balance change of account %{}", accountId);
}

void Implementation::Registration::onVoicemail(const krel::string& accountId) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return;
    const Registrator::MessageSummary summary = getVoicemail(accountId);
    if (!summary.known)
        return;
    reporting([&] { observer->onVoicemail(accountId, summary); }, "handling incoming voicemail of account %{}",
              accountId);
}

void Implementation::Registration::onRegistrationError(const krel::string& accountId, const krel::string& message) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return;
    reporting([&] { observer->onRegistrationErrorMessage(accountId, message); },
              "handling registration error on account %{}", accountId);
}

void Implementation::Registration::onDialogInfo(const krel::string& accountId) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return;
    reporting([&] { observer->onDialogEvent(accountId); }, "handling dialogInfo on account %{}", accountId);
}

bool Implementation::Registration::onCallThroughResult(EventHistory::CallEvent::Pointer event, bool success,
                                                       const krel::string& message) {
    Observer* observer = _facade.observer();
    if (observer == nullptr)
        return false;
    krel::optional<krel::generic_peer_address> peer;
    if (success)
        peer = krel::generic_peer_address::parse(message);
    const krel::string accountId = event ? event->accountId : krel::string();
    bool answer = false;
    reporting([&] { answer = observer->onCallThroughResult(std::move(event), peer); },
              "handling call-through result on account %{}", accountId);
    return answer;
}

void Implementation::Registration::onSubscriptionNotify(const SubscriptionShared& shared,
                                                        const krel::xml::tree& content, const krel::string& body) {
    if (shared.owner == nullptr)
        return;
    Observer* observer = shared.owner->_facade.observer();
    if (observer == nullptr)
        return;
    SubscriptionNotifyContent notification;
    notification.type = krel::string(attributeOf(content, "type"));
    if (const krel::xml::tree* params = childOf(content, "Params"))
        for (const krel::xml::attribute& parameter : params->attributes)
            notification.params[krel::string(parameter.name.view())].push_back(krel::string(parameter.value.view()));
    reporting([&] { observer->onSubscriptionNotify(shared.accountId, shared.subscriptionId, notification, body); },
              "handling notify for subscription %{} of account %{}", shared.subscriptionId, shared.accountId);
}

void Implementation::Registration::onSubscriptionState(const SubscriptionShared& shared,
                                                       const Subscription::State& state) {
    if (shared.owner == nullptr)
        return;
    Observer* observer = shared.owner->_facade.observer();
    if (observer == nullptr)
        return;
    reporting([&] { observer->onSubscriptionStateChanged(shared.accountId, shared.subscriptionId, state); },
              "handling state change for subscription %{} of account %{}", shared.subscriptionId, shared.accountId);
}

} // namespace Rurezizer
