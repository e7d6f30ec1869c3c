#include "shared/SoftphoneContext.h"

#include "shared/Registrator/RegistratorAgents.h"

#include "krel_incident.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountFilters.h"
#include "shared/Account/AccountMigrations.h"
#include "shared/Account/AccountService.h"
#include "shared/Contacts/PersistentStorage.h"
#include "shared/Context/ContextCallbacksService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Security/Impl/krel_sensitive_fields.h"

namespace Rurezizer {

namespace {

using Text = krel::array_const_ref<char>;

const Mergeable::Filter::AllAllowed everything;

template <class T> krel::shared_ptr<T> service() {
    return SdkServiceHolder::get<T>().lock();
}

Text attributeOf(const ::PreferenceKeys::AccountTree& account, const char* name) {
    return account.root().attributes.value_of(name).view();
}

bool isOne(Text text) {
    return text.size() == 1 && text[0] == '1';
}

Text childText(const krel::xml::tree& node, Text name) {
    const std::int32_t index = node.find_node_index(name);
    return index < 0 ? Text() : node.nodes[index].data.view();
}

const krel::xml::tree& childOf(const krel::xml::tree& node, Text name) {
    const std::int32_t index = node.find_node_index(name);
    return index < 0 ? krel::xml::tree::null_tree() : node.nodes[index];
}

// A preference's codec list as the allowed list: blank-trimmed entries, empty ones dropped (a
// trailing "," must not let an empty entry through the restriction), and `without` removed.
krel::array<krel::string> allowedCodecs(krel::string_ref text, Text without) {
    krel::array<krel::string> allowed;
    for (krel::string& entry : Account::splitList(text))
        if (!entry.empty() && entry.view() != without)
            allowed.push_back(std::move(entry));
    return allowed;
}

// An order that holds no entry (missing, empty or blank) means "no preference" and stays so: only an
// order that named exactly one codec, all of them unsupported, falls back to the first allowed one.
void restrictCodecs(::PreferenceKeys::AccountTree& account, const krel::array<krel::string>& allowed,
                    krel::string_ref key) {
    for (const krel::string& entry : Account::splitList(childText(account.root(), key)))
        if (!entry.empty()) {
            Account::restrictCodecOrder(account, allowed, key);
            return;
        }
}

// The runtime's device tag: the first 8 characters of the installation's id, upper case.
krel::string deviceTag() {
    krel::string tag;
    const auto runtime = service<Runtime::RuntimeInfoService>();
    if (!runtime)
        return tag;
    const krel::string id = runtime->getInstallId();
    for (std::int32_t i = 0; i < id.size() && i < 8; ++i) {
        const char c = id[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        tag += Text(&upper, 1);
    }
    return tag;
}

} // namespace

Account::Factory& Context::accountFactory() {
    if (!_accountFactory)
        _accountFactory = Owned<Account::Factory>(new Account::Factory(), [](Account::Factory* f) { delete f; });
    return *_accountFactory;
}

void Context::loadAccountsFromConfiguration(const krel::xml::tree& configuration) {
    registerAccountTemplates(configuration, false);
}

void Context::registerAccountTemplates(const krel::xml::tree& configuration, bool prepareAfterRegistering) {
    for (const krel::xml::tree& element : configuration.nodes) {
        if (element.name.view() != Text("account"))
            continue;
        const Text type = element.attributes.value_of("type").view();
        const Account::Kind kind = Account::kindFromTypeText(type);
        // The core's own attributes and settings, under the root every account tree has.
        const krel::xml::tree& core = childOf(element, "core");
        krel::xml::tree root(core);
        root.name = krel::stable_array<char>(Text("account"));
        if (!type.empty() && root.attributes.value_of("type").empty())
            root.attributes.set(krel::stable_array<char>(Text("type")), krel::stable_array<char>(type));
        const krel::auto_ptr<Mergeable::MergedTree> account =
            Mergeable::createMergedTree(root, Account::Sources::provisioning());

        const Account::Definition properties(childOf(element, "props"), kind);
        Mergeable::mergeChildren(*account, properties.defaultsDocument(Account::Sources::defaults())->root(),
                                 everything);
        for (const krel::xml::tree& child : element.nodes) {
            const Text name = child.name.view();
            if (name == Text("props") || name == Text("plist") || name == Text("core"))
                continue;
            (void)Mergeable::mergeXml(*account, child, Account::Sources::provisioning(), everything);
        }
        // At the start the template is completed with what the factory knew before it; at run time
        // the account is completed against the factory that already holds its new template.
        if (!prepareAfterRegistering)
            prepareAccount(*account);
        Account::ValidatorList validators = properties.validatorList();
        accountFactory().setTemplate(kind, *account, validators,
                                     Account::Filter::RuleBased(childOf(element, "filter")));
        if (prepareAfterRegistering)
            prepareAccount(*account);
    }
}

void Context::prepareAccount(::PreferenceKeys::AccountTree& account) {
    const Mergeable::MergedTree& defaults = accountFactory().defaults(Account::accountKind(account));
    Account::migrateLegacyPush(account, defaults);
    Mergeable::mergeChildren(account, defaults.root(), everything);

    Account::migrateOpusClass(account, "codecOrder", "opusOptions.class");
    Account::migrateOpusClass(account, "codecOrder3G", "opusOptions3G.class");

    krel::string allCodecs;
    krel::string allVideoCodecs;
    if (const auto keysService = sharedKeysService().lock()) {
        allCodecs = keysService->keys().allCodecs.getStringValue();
        allVideoCodecs = keysService->keys().allVideoCodecs.getStringValue();
    }
    const krel::array<krel::string> audio = allowedCodecs(allCodecs.view(), "107");
    restrictCodecs(account, audio, "codecOrder");
    restrictCodecs(account, audio, "codecOrder3G");
    const krel::array<krel::string> video = allowedCodecs(allVideoCodecs.view(), Text());
    restrictCodecs(account, video, "videoCodecOrder");
    restrictCodecs(account, video, "videoCodecOrder3G");

    Account::migrateDoNotDisturb(account);
    Account::migrateGenericSms(account);
    Account::migrateForwarding(account);
    Account::migrateRegistration(account);
    if (Account::accountKind(account) == Account::Kind::Gsm)
        Account::migrateGsmAccount(account, supportsGsmAccounts());
    else
        Account::computeSelector(account, deviceTag().view());

    Security::SensitiveFieldsServiceImpl& sensitive = Security::SensitiveFieldsServiceImpl::instance();
    sensitive.add(childText(account.root(), "password"));
    sensitive.add(childText(account.root(), "cloud_password"));
}

void Context::saveAccount(::PreferenceKeys::AccountTree& account) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto settingsService = service<PreferenceKeys::PrefKeySettingsService>();
    ::PreferenceKeys::Settings* settings = settingsService ? settingsService->settings() : nullptr;
    if (!settings)
        krel::raise(krel::runtime_exception("PreferenceKeys::PrefKeySettingsService not available"), KREL_LOCATION);
    const auto accounts = service<Account::AccountService>();

    const krel::string previousId(attributeOf(account, "id"));
    // The account service answers from its own copies; without it the settings file is the record.
    const bool known = !previousId.empty() &&
                       (accounts ? static_cast<bool>(accounts->getAccountSettings(Account::AccountSelector(
                                       std::in_place_type<krel::string>, previousId.view())))
                                 : settings->accountById(previousId) != nullptr);
    const bool isNew = !known;
    const bool becomesActive = isNew && !isOne(attributeOf(account, "disabled")) &&
                               !isOne(attributeOf(account, "import")) && !settings->hasActiveAccount();
    if (!settings->saveAccount(account))
        krel::raise(krel::runtime_exception("Account could not be stored"), KREL_LOCATION);
    const krel::string storedId(attributeOf(account, "id"));
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("After saving, there are %{} accounts",
                  accounts ? accounts->getAccountCount(Account::AccountFilter(0)) : settings->accountCount());

    // The type-less limit: other type-less accounts go in list order. Imported accounts neither count
    // nor go: removing one would not bring the count down, and it may be a setup in progress.
    const std::int32_t limit = maxAccountCount();
    while (settings->countAccounts(static_cast<std::int32_t>(::PreferenceKeys::AccountKind::Sip)) > limit) {
        krel::string victim;
        for (int i = 0; i < settings->accountCount(); ++i) {
            const ::PreferenceKeys::AccountTree& candidate = settings->accountAt(i);
            const krel::string id(attributeOf(candidate, "id"));
            if (id == storedId.view() || !attributeOf(candidate, "type").empty() ||
                isOne(attributeOf(candidate, "import")))
                continue;
            victim = id;
            break;
        }
        if (victim.empty() || !settings->removeAccount(victim.view(), true))
            break;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Account removed: more accounts than allowed");
            s.add_field("accountId", victim.view());
        }
    }

    if (becomesActive)
        settings->setActiveAccount(storedId);
    if (_contactStorage)
        _contactStorage->refreshSourcesAfterSettingsChange();
    if (!settings->save())
        krel::raise(krel::runtime_exception("Settings could not be saved"), KREL_LOCATION);
    if (const auto callbacks = service<ContextCallbacksService>()) {
        if (isNew)
            callbacks->onAccountCreated(storedId);
        else
            callbacks->onAccountSettingsChanged(storedId);
    }
}

void Context::reloadAccounts() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Agents of removed or disabled accounts go (unregistering first), new accounts get theirs.
    if (_registratorAgents)
        _registratorAgents->updateAllAccounts();
    if (const auto settingsService = service<PreferenceKeys::PrefKeySettingsService>())
        if (::PreferenceKeys::Settings* settings = settingsService->settings())
            if (!settings->save())
                if (auto s = krel::incident::log_error(KREL_LOCATION))
                    s.message("Settings could not be saved");
    _settingsPasses.request();
}

} // namespace Rurezizer
