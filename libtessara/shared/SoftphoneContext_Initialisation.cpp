#include "shared/SoftphoneContext.h"

#include "Diriziv_Call.h"
#include "Sip_Shared_Uri.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Call/CallRepository.h"
#include "shared/Call/DirizivCall.h"
#include "shared/Context/Migrations.h"
#include "shared/Contacts/QuickDialStorage.h"
#include "shared/EventHistory/CallFunctions.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Net/NetworkService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/RTP/BridgeController.h"
#include "shared/SdkServiceHolder.h"

#include <algorithm>
#include <optional>

namespace Rurezizer {

namespace {

template <class T> krel::shared_ptr<T> service() {
    return SdkServiceHolder::get<T>().lock();
}

::PreferenceKeys::Settings* loadedSettings() {
    const auto settingsService = service<PreferenceKeys::PrefKeySettingsService>();
    return settingsService ? settingsService->settings() : nullptr;
}

const krel::xml::tree& childOf(const krel::xml::tree& node, krel::array_const_ref<char> name) {
    const std::int32_t index = node.find_node_index(name);
    return index < 0 ? krel::xml::tree::null_tree() : node.nodes[index];
}

// Whether a rule lacked the condition and got it.
bool addNumericConditions(NumberRewriting::Rewriter& rules) {
    bool added = false;
    for (NumberRewriting::Rule& rule : rules.rules()) {
        const bool has = std::any_of(rule.conditions.begin(), rule.conditions.end(), [](const auto& condition) {
            return condition.type == NumberRewriting::Condition::Numeric;
        });
        if (has)
            continue;
        NumberRewriting::Condition numeric;
        numeric.type = NumberRewriting::Condition::Numeric;
        rule.conditions.push_back(std::move(numeric));
        added = true;
    }
    return added;
}

// The numeric-condition migration over the context's dial rules and the accounts' own rules.
class ContextRewritingMigration final : public Migrations::RewritingRulesMigration {
public:
    explicit ContextRewritingMigration(NumberRewriting::PersistentRewriter& dialRules) : _dialRules(dialRules) {}

    void addNumericConditionToDialRules() override {
        (void)addNumericConditions(_dialRules);
        if (!_dialRules.save())
            if (auto s = krel::incident::log_warning(KREL_LOCATION))
                s.message("The dial rules could not be stored");
    }

    bool addNumericConditionToAccountRules() override {
        const auto accounts = service<Account::AccountService>();
        if (!accounts)
            return false;
        for (const krel::stable_array<char>& id : accounts->getAccountIds(Account::allAccounts)) {
            const Account::AccountSelector selector(id);
            const Account::TypeErasedProp stored = accounts->getTypeErasedProp("rewriting", Account::PropType::Xml, selector);
            const krel::xml::tree* document = std::get_if<krel::xml::tree>(&stored.value);
            if (!document)
                continue;
            NumberRewriting::Rewriter rules;
            rules.loadFromXml(*document);
            // Accounts whose rules all have the condition are not written back.
            if (!addNumericConditions(rules))
                continue;
            Account::Xml* account = accounts->getAccount(selector);
            if (!account)
                continue;
            krel::xml::tree rewritten;
            rules.saveToXml(rewritten);
            // Under its writer's name and priority: the user's rules stay the user's.
            const Mergeable::Source writer{stored.source, stored.priority};
            (void)Mergeable::mergeXml(*account, rewritten, writer, Mergeable::Filter::AllAllowed());
        }
        return true;
    }

private:
    NumberRewriting::PersistentRewriter& _dialRules;
};

// The remote party the live call presents now, in the form the arriving call's event was made from.
EventHistory::OngoingCall ongoingCallOf(const Call::Base& call) {
    EventHistory::OngoingCall ongoing;
    ongoing.accountId = call.accountId();
    const Call::DirizivSip* sip = call.asDirizivSip();
    if (!sip || !sip->engineCall())
        return ongoing;
    const ::Sip::Uri& remote = sip->engineCall()->remoteUri();
    ongoing.isSip = true;
    ongoing.remoteParty.displayName = krel::string(remote.displayName.view());
    ongoing.remoteParty.scheme = krel::string(remote.scheme.view());
    ongoing.remoteParty.user = krel::string(remote.user.view());
    ongoing.remoteParty.hostPort = krel::string(remote.host.view());
    if (!remote.port.empty()) {
        ongoing.remoteParty.hostPort.append(":");
        ongoing.remoteParty.hostPort.append(remote.port.view());
    }
    return ongoing;
}

// Every account the service lists, as the tree it stores. A service that hands out copies only
// has a copy completed (which still registers its secrets with the logs' masking). An account that
// is listed but cannot be given raises.
template <class Visit> void forEachListedAccount(Account::AccountService& accounts, Visit&& visit) {
    for (const krel::stable_array<char>& id : accounts.getAccountIds(Account::allAccounts)) {
        const Account::AccountSelector selector(id);
        Account::Xml* account = accounts.getAccount(selector);
        krel::auto_ptr<Account::Xml> copy;
        if (!account) {
            const krel::shared_ptr<const Account::Xml> given = accounts.getAccountSettings(selector);
            if (!given)
                krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
            copy = Mergeable::mergedTreeFromXml(given->root());
            account = copy.get();
        }
        visit(id, *account);
    }
}

} // namespace

// ---- the rewriters and the migrations

void Context::loadRewriters() {
    // No restored copies exist in this build: every rewriter the context holds reads its own file
    // (its defaults file when the user's cannot be read), once.
    for (NumberRewriting::PersistentRewriter* rewriter : {_rewriter.get(), _ccRewriter.get(), _incomingCallRewriter.get()})
        if (rewriter && !rewriter->loaded())
            rewriter->load();
}

void Context::migratePreferences() {
    ::PreferenceKeys::Settings* settings = loadedSettings();
    const auto keysService = _sharedKeysService.lock();
    if (!settings || !keysService)
        return;
    std::optional<ContextRewritingMigration> rewriting;
    if (_rewriter)
        rewriting.emplace(*_rewriter);
    Migrations::migratePreferences(*settings, keysService->keys(), rewriting ? &*rewriting : nullptr);
}

void Context::migrateContactStorage() {
    if (::PreferenceKeys::Settings* settings = loadedSettings())
        Migrations::migrateContactStorage(*settings, krel::callback<void()>());
}

void Context::migrateBusyLampAndQuickDial() {
    if (::PreferenceKeys::Settings* settings = loadedSettings())
        Migrations::migrateBusyLampAndQuickDial(*settings, krel::callback<void()>(), krel::callback<void()>());
}

// ---- owned objects

void Context::acquireCommunicator() {
    _connectivity.take();
}

void Context::createAccountFactory() {
    _accountFactory = Owned<Account::Factory>(new Account::Factory(), [](Account::Factory* f) { delete f; });
}

void Context::createQuickDialStorage() {
    if (_quickDialStorage)
        loadQuickDialStorage();
}

void Context::loadQuickDialStorage() {
    if (!_quickDialStorage)
        krel::throw_general_exception("QuickDialStorage is not available!", KREL_LOCATION);
    _quickDialStorage->load();
}

void Context::takeMediaBridge() {
    if (const auto bridge = service<Rtp::Bridge::Controller>())
        _mediaBridge = bridge.get();
}

// ---- call events

void Context::subscribeToCallStates() {
    const auto calls = service<Call::Repository>();
    if (!calls)
        return;
    _callStateSubscription = calls->subscribeToCallStateChanged(Call::Repository::CallStateCallback(
        [this](const EventHistory::EventPointer<EventHistory::CallEvent>& event, Call::State::Type state) {
            onCallStateChanged(event, state);
        }));
}

void Context::onCallStateChanged(const EventHistory::EventPointer<EventHistory::CallEvent>& event, Call::State::Type) {
    if (!event)
        return;
    const auto calls = service<Call::Repository>();
    const Call::Base* call = calls ? calls->getCallConst(event) : nullptr;
    if (!call)
        return;
    // The call saved the event before it told the repository: the update writes only what it
    // changes itself (once), and the reference it is given writes nothing more when released.
    EventHistory::updateCallEventRemoteParty(EventHistory::EventPointer<EventHistory::CallEvent>(event),
                                             ongoingCallOf(*call));
}

// ---- accounts

void Context::prepareStoredAccounts() {
    const auto accounts = service<Account::AccountService>();
    if (!accounts)
        return;
    forEachListedAccount(*accounts, [this](const krel::stable_array<char>& id, Account::Xml& account) {
        // An imported account is still being set up by whoever imported it.
        if (Account::isImported(account)) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("skipping account for sanitization, because it has import flag set");
                s.add_field("account id", id.view());
            }
            return;
        }
        prepareAccount(account);
    });
}

bool Context::provisionAccounts(const krel::xml::tree& configuration) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!isIdle())
        return false;
    _configuration.loadAllowedExternalLists(configuration);
    {
        // The configuration's defaults alone: the platform's were given at the start.
        const auto builder = krel::make_shared<PreferenceKeys::KeyOverridesBuilder>();
        builder->addFromConfiguration(configuration);
        builder->apply();
    }
    _configuration.applyModifications(childOf(configuration, "modifications"), false);
    applyProvisioning(configuration, false);
    registerAccountTemplates(configuration, true);

    if (const auto accounts = service<Account::AccountService>()) {
        forEachListedAccount(*accounts, [this](const krel::stable_array<char>&, Account::Xml& account) {
            if (Account::isImported(account))
                return;
            Mergeable::mergeChildren(account, accountFactory().defaults(Account::accountKind(account)).root(),
                                     Mergeable::Filter::AllAllowed());
            prepareAccount(account);
            // The failure is logged with the account's id, never its document: it holds passwords.
            Mergeable::Validator::Error error;
            (void)Account::validateAccount(accountFactory(), account, error);
        });
    }

    const std::int32_t accountsElement = configuration.find_node_index("accounts");
    if (accountsElement >= 0)
        _configuration.applyAccountsElement(configuration.nodes[accountsElement]);
    reloadAccounts();
    return true;
}

} // namespace Rurezizer
