#include "shared/PreferenceKeys/Settings.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_incident.h"
#include "krel_random_string.h"
#include "krel_time.h"

#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace PreferenceKeys {

namespace {

const char* const fileName = "settings.sxml";
const char* const oldFileName = "settings.xml";

krel::filesystem2::path dataPathOf(const krel::weak_ptr<Rurezizer::Filesystem::PathService>& paths) {
    const krel::shared_ptr<Rurezizer::Filesystem::PathService> service = paths.lock();
    if (!service)
        krel::throw_optional_is_null(KREL_LOCATION);
    return service->getDataPath();
}

bool isSet(const krel::xml::tree& account, krel::string_ref attribute) {
    return account.attributes.value_of(attribute) == krel::string_ref("1");
}

constexpr char lowered(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithIgnoringCase(krel::string_ref text, krel::string_ref prefix) noexcept {
    if (text.size() < prefix.size())
        return false;
    for (std::int32_t i = 0; i < prefix.size(); ++i)
        if (lowered(text[i]) != lowered(prefix[i]))
            return false;
    return true;
}

krel::xml::tree& childOf(krel::xml::tree& parent, krel::string_ref name) {
    const std::int32_t index = parent.find_node_index(name);
    return index >= 0 ? parent.nodes[index] : parent.add_node(krel::stable_array<char>(name));
}

} // namespace

Settings::Settings(const krel::weak_ptr<Rurezizer::Filesystem::PathService>& paths,
                   krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys,
                   krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService> runtime)
    : Aes(dataPathOf(paths) / fileName), runtimeInfo(std::move(runtime)), keyStore(std::move(keys)),
      _dataFolder(dataPathOf(paths)) {
    tree.name = "settings";
}

Settings::Settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService> keys,
                   krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService> runtime, krel::filesystem2::path folder)
    : Aes(folder / fileName), runtimeInfo(std::move(runtime)), keyStore(std::move(keys)), _dataFolder(std::move(folder)) {
    tree.name = "settings";
}

Settings::~Settings() = default;

// --- storage ---

void Settings::onLoaded(bool fromFile) {
    ownerThread().assert_current();
    fillDefaults(fromFile);
    rebuildAccounts();
}

void Settings::fillDefaults(bool fromFile) {
    // The names stored before the pass, sorted once, so that the pass stays n log n over hundreds of keys.
    // The views point into the texts of nodes that the pass only ever adds to.
    std::vector<std::string_view> stored;
    if (fromFile) {
        const std::int32_t index = tree.find_node_index("preferences");
        if (index >= 0)
            for (const krel::xml::tree& element : tree.nodes[index].nodes)
                stored.emplace_back(element.name.data(), static_cast<std::size_t>(element.name.size()));
        std::sort(stored.begin(), stored.end());
    }
    forEachKey(krel::callback<void(const BasicKey&)>([this, fromFile, &stored](const BasicKey& key) {
        const std::string_view name(key.name().data(), static_cast<std::size_t>(key.name().size()));
        // A stored empty text is a value the user chose: only a missing element gets the default.
        if (!fromFile || !std::binary_search(stored.begin(), stored.end(), name))
            writeValue(key.name().view(), key.defaultValue().view());
    }));
}

void Settings::rebuildAccounts() {
    krel::array<krel::auto_ptr<AccountTree>> rebuilt;
    krel::array<int> indexes;
    AccountId storedActive;
    int firstEnabled = -1;
    int active = -1;
    if (krel::xml::tree* list = accountsNodeIfAny()) {
        storedActive = list->attributes.value_of("active");
        for (std::int32_t i = 0; i < list->nodes.size();) {
            krel::xml::tree& element = list->nodes[i];
            if (element.name != krel::string_ref("account")) {
                ++i;
                continue;
            }
            for (const char* attribute : {"disabled", "import", "mustFinishSetup", "id"})
                if (element.attributes.find(krel::string_ref(attribute)) == nullptr)
                    element.attributes.append(krel::xml::attribute{attribute, krel::stable_array<char>()});
            const bool keep = isSet(element, "mustFinishSetup") ||
                              (!element.attributes.value_of("id").empty() && !isSet(element, "import"));
            if (!keep) {
                (void)list->remove_node(i);
                continue;
            }
            const int index = rebuilt.size();
            if (!isSet(element, "disabled")) {
                if (firstEnabled < 0)
                    firstEnabled = index;
                if (active < 0 && element.attributes.value_of("id") == storedActive)
                    active = index;
            }
            rebuilt.push_back(Rurezizer::Mergeable::createMergedTree(
                element, Rurezizer::Mergeable::Source{krel::stable_array<char>("legacy"), 1}));
            indexes.push_back(index);
            ++i;
        }
    }
    accounts = std::move(rebuilt);
    accountsAddedObservers.invokeAll(indexes);
    const AccountId none;
    if (active >= 0) {
        const AccountId id = accountIdAt(active);
        activeAccountObservers.invokeAll(none, id);
    } else if (firstEnabled >= 0) {
        const AccountId id = accountIdAt(firstEnabled);
        setActiveAttribute(id);
        activeAccountObservers.invokeAll(none, id);
    }
}

bool Settings::save() {
    ownerThread().assert_current();
    if (!accounts.empty()) {
        krel::xml::tree& list = accountsNode();
        for (int i = 0; i < accounts.size(); ++i) {
            const int element = accountElementIndex(i);
            krel::xml::tree copy(accounts[i]->root());
            if (element >= 0)
                list.nodes[element].swap(copy);
            else
                list.add_node(std::move(copy));
        }
    }
    if (!Aes::save())
        return false;
    saveDue = 0;
    return true;
}

void Settings::encryptionKey(krel::array<unsigned char>& key) {
    // Without the key store there is no key, and no other key may ever take its place.
    const krel::shared_ptr<Rurezizer::Keychain::KeychainService> store = keyStore.lock();
    if (!store)
        krel::throw_optional_is_null(KREL_LOCATION);
    const Rurezizer::Keychain::Key made =
        store->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
    krel::hidden::bytes::wipe(key.data(), static_cast<std::size_t>(key.size()));
    key.assign(made.view());
}

bool Settings::migrateOldSettings() {
    ownerThread().assert_current();
    const krel::string newPath = filePath().to_string();
    const krel::string oldPath = (_dataFolder / oldFileName).to_string();
    // Only a settings file that is certainly not there may be made from the old one; one that cannot
    // even be looked at is left to the load, which refuses it.
    if (krel::filesystem2::get_kind(newPath) != krel::filesystem2::kind::not_found ||
        krel::filesystem2::get_kind(oldPath) != krel::filesystem2::kind::file)
        return true;
    krel::string bytes;
    const Rurezizer::Storage::posix::ReadResult read = Rurezizer::Storage::posix::readWholeFile(oldPath, bytes);
    if (read.outcome != Rurezizer::Storage::posix::ReadOutcome::read) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Unable to load the old settings xml");
            s.add_field("Errno", read.error);
        }
        return true;
    }
    for (std::int32_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The mask byte itself was stored as it is, so that no byte of the text turned into a zero.
        if (c != oldSettingsMask)
            bytes[i] = static_cast<char>(c ^ oldSettingsMask);
    }
    krel::xml::tree document;
    const bool parsed = document.parse(bytes.view());
    krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    if (!parsed) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Unable to parse the old settings xml");
        return false;
    }
    // The key is asked first: when the key store cannot give it, nothing is installed and the old file
    // stays for a later run.
    {
        krel::array<unsigned char> probe;
        encryptionKey(probe);
        krel::hidden::bytes::wipe(probe.data(), static_cast<std::size_t>(probe.size()));
    }
    setTree(std::move(document));
    if (!save()) {
        // The old file is the only copy of the user's settings until the new one is written.
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Unable to save the settings taken over from the old settings xml");
        return false;
    }
    if (krel::filesystem2::delete_file(oldPath) != krel::filesystem2::delete_result::success) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("The old settings xml was taken over but could not be deleted");
    }
    return true;
}

// --- key storage ---

krel::string Settings::readValue(krel::string_ref name, const BasicKey&) {
    ownerThread().assert_current();
    const krel::xml::tree* element = tree.find_node("preferences", name);
    return element ? krel::string(element->data.view()) : krel::string();
}

void Settings::writeValue(krel::string_ref name, krel::string_ref text) {
    ownerThread().assert_current();
    childOf(childOf(tree, "preferences"), name).data = krel::stable_array<char>(text);
}

// --- accounts ---

krel::xml::tree* Settings::accountsNodeIfAny() noexcept {
    const std::int32_t index = tree.find_node_index("accounts");
    return index >= 0 ? &tree.nodes[index] : nullptr;
}

const krel::xml::tree* Settings::accountsNodeIfAny() const noexcept {
    const std::int32_t index = tree.find_node_index("accounts");
    return index >= 0 ? &tree.nodes[index] : nullptr;
}

krel::xml::tree& Settings::accountsNode() {
    return childOf(tree, "accounts");
}

int Settings::accountElementIndex(int n) const {
    const krel::xml::tree* list = accountsNodeIfAny();
    if (!list)
        return -1;
    for (std::int32_t i = list->find_node_index("account"); i >= 0; i = list->find_node_index("account", i))
        if (n-- == 0)
            return i;
    return -1;
}

void Settings::setActiveAttribute(const AccountId& id) {
    accountsNode().attributes.set("active", id);
}

int Settings::accountCount() const {
    return accounts.size();
}

const AccountTree& Settings::accountAt(int index) const {
    KREL_THROW_IF(index < 0 || index >= accounts.size());
    return *accounts[index];
}

AccountTree& Settings::accountAt(int index) {
    KREL_THROW_IF(index < 0 || index >= accounts.size());
    return *accounts[index];
}

int Settings::accountIndex(krel::array_const_ref<char> id) const {
    for (int i = 0; i < accounts.size(); ++i)
        if (accounts[i]->root().attributes.value_of("id") == id)
            return i;
    return -1;
}

const AccountTree* Settings::accountById(krel::array_const_ref<char> id) const {
    const int index = accountIndex(id);
    return index >= 0 ? accounts[index].get() : nullptr;
}

AccountTree* Settings::accountById(krel::array_const_ref<char> id) {
    const int index = accountIndex(id);
    return index >= 0 ? accounts[index].get() : nullptr;
}

AccountId Settings::accountIdAt(int index) const {
    return accountAt(index).root().attributes.value_of("id");
}

AccountId Settings::activeAccountId() const {
    const krel::xml::tree* list = accountsNodeIfAny();
    return list ? list->attributes.value_of("active") : AccountId();
}

bool Settings::hasActiveAccount() const {
    return accountIndex(activeAccountId()) >= 0;
}

bool Settings::setActiveAccount(krel::array_const_ref<char> id) {
    ownerThread().assert_current();
    AccountId previous = activeAccountId();
    if (accountIndex(previous) < 0)
        previous = AccountId();
    if (id.empty()) {
        setActiveAttribute(AccountId());
        if (!previous.empty())
            activeAccountObservers.invokeAll(previous, AccountId());
        return true;
    }
    const int index = accountIndex(id);
    if (index < 0)
        return false;
    const AccountId current = accountIdAt(index);
    setActiveAttribute(current);
    if (current != previous)
        activeAccountObservers.invokeAll(previous, current);
    return true;
}

bool Settings::ensureActiveAccount() {
    const int active = accountIndex(activeAccountId());
    if (active >= 0 && isAccountEnabledAt(active))
        return true;
    for (int i = 0; i < accounts.size(); ++i)
        if (isAccountEnabledAt(i))
            return setActiveAccount(accountIdAt(i));
    return false;
}

bool Settings::isAccountEnabledAt(int index) const {
    return !isSet(accountAt(index).root(), "disabled");
}

bool Settings::isAccountEnabled(krel::array_const_ref<char> id) const {
    const int index = accountIndex(id);
    return index >= 0 && isAccountEnabledAt(index);
}

krel::array<int> Settings::enabledAccountIndexes() const {
    krel::array<int> out;
    for (int i = 0; i < accounts.size(); ++i)
        if (isAccountEnabledAt(i))
            out.push_back(i);
    return out;
}

krel::array<int> Settings::disabledAccountIndexes() const {
    krel::array<int> out;
    for (int i = 0; i < accounts.size(); ++i)
        if (!isAccountEnabledAt(i))
            out.push_back(i);
    return out;
}

int Settings::countAccounts(std::int32_t kind) const {
    krel::string_ref type = "?";
    switch (static_cast<AccountKind>(kind)) {
    case AccountKind::Sip: type = ""; break;
    case AccountKind::Xmpp: type = "xmpp"; break;
    case AccountKind::Gsm: type = "gsm"; break;
    }
    int count = 0;
    for (const auto& account : accounts)
        if (!isSet(account->root(), "import") && account->root().attributes.value_of("type") == type)
            ++count;
    return count;
}

AccountTree* Settings::accountBySelector(krel::array_const_ref<char> text) {
    if (text.empty())
        return nullptr;
    for (const auto& account : accounts) {
        const auto selector = Rurezizer::Mergeable::valueWithSource(account->root(), "selector");
        if (selector.first && startsWithIgnoringCase(selector.first->view(), text))
            return account.get();
    }
    return nullptr;
}

bool Settings::saveAccount(AccountTree& account) {
    ownerThread().assert_current();
    if (account.root().name != krel::string_ref("account"))
        return false;
    AccountId id = account.root().attributes.value_of("id");
    if (!id.empty() && id.view()[0] == '@')
        return false;
    if (id.empty()) {
        id = AccountId(krel::generate_random_string(16));
        Rurezizer::Mergeable::setNodeId(account, AccountId(id));
    }
    const int index = accountIndex(id);
    if (index < 0) {
        krel::xml::tree& list = accountsNode();
        const std::int32_t first = list.find_node_index("account");
        list.insert_node(first >= 0 ? first : list.nodes.size(), account.root());
        accounts.insert(0, Rurezizer::Mergeable::mergedTreeFromXml(account.root()));
        accountsAddedObservers.invokeAll(krel::array<int>{0});
        return true;
    }
    krel::auto_ptr<AccountTree> replacement = Rurezizer::Mergeable::mergedTreeFromXml(account.root());
    const bool changed = !(replacement->root() == accounts[index]->root());
    accounts[index] = std::move(replacement);
    if (changed)
        accountChangedObservers.invokeAll(index);
    return true;
}

krel::auto_ptr<AccountTree> Settings::removeAccount(krel::array_const_ref<char> id, bool force) {
    ownerThread().assert_current();
    const int index = accountIndex(id);
    if (index < 0)
        return krel::auto_ptr<AccountTree>();
    const AccountId removed = accountIdAt(index);
    const krel::xml::tree& root = accounts[index]->root();
    if (!force && isSet(root, "import") && isSet(root, "mustFinishSetup")) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Account with id %{} cannot be deleted because it must finish setup", removed);
        return krel::auto_ptr<AccountTree>();
    }
    // Removals are announced while the account is still in the list, so that observers can read it.
    if (removed == activeAccountId())
        activeAccountObservers.invokeAll(removed, AccountId());
    accountRemovedObservers.invokeAll(removed);
    // Observers may have changed the list; the account is looked up again.
    const int now = accountIndex(removed);
    if (now < 0)
        return krel::auto_ptr<AccountTree>();
    const int element = accountElementIndex(now);
    if (element >= 0)
        (void)accountsNode().remove_node(element);
    krel::auto_ptr<AccountTree> taken = std::move(accounts[now]);
    accounts.erase(now, 1);
    if (!ensureActiveAccount() && accountsNodeIfAny() != nullptr)
        setActiveAttribute(AccountId());
    return taken;
}

void Settings::moveAccount(int from, int to) {
    ownerThread().assert_current();
    KREL_THROW_IF(from < 0 || from >= accounts.size() || to < 0 || to >= accounts.size());
    const int element = accountElementIndex(from);
    if (element >= 0) {
        krel::xml::tree& list = accountsNode();
        krel::auto_ptr<krel::xml::tree> node = list.remove_node(element);
        const int target = accountElementIndex(to);
        list.insert_node(target >= 0 ? target : list.nodes.size(), std::move(node));
    }
    krel::auto_ptr<AccountTree> taken = std::move(accounts[from]);
    accounts.erase(from, 1);
    accounts.insert(to, std::move(taken));
}

bool Settings::replaceDocument(const krel::xml::tree& document, bool onlyAsk) {
    ownerThread().assert_current();
    if (onlyAsk)
        return true;
    krel::array<krel::auto_ptr<AccountTree>> removed;
    while (!accounts.empty()) {
        const int before = accounts.size();
        krel::auto_ptr<AccountTree> taken = removeAccount(accountIdAt(before - 1), true);
        if (taken)
            removed.push_back(std::move(taken));
        // A duplicate id names an earlier account; the last one goes without a second notice then.
        if (accounts.size() == before)
            accounts.erase(before - 1, 1);
    }
    setTree(krel::xml::tree(document));
    onLoaded(true);
    return loaded;
}

krel::xml::tree& Settings::specificNode(krel::array_const_ref<char> name) {
    ownerThread().assert_current();
    return childOf(childOf(tree, "specific"), name);
}

void Settings::scheduleSave(std::int64_t delaySeconds) {
    const std::int64_t due = krel::time::now_seconds64().value + delaySeconds;
    if (saveDue == 0 || due < saveDue)
        saveDue = due;
}

bool Settings::isSaveDue() const {
    return saveDue != 0 && saveDue < krel::time::now_seconds64().value;
}

// --- observers ---

krel::handle2 Settings::addActiveAccountObserver(ActiveAccountCallback&& callback) {
    return krel::handle2(activeAccountObservers.add(std::move(callback)));
}

krel::handle2 Settings::addAccountsAddedObserver(AccountsAddedCallback&& callback) {
    return krel::handle2(accountsAddedObservers.add(std::move(callback)));
}

krel::handle2 Settings::addAccountRemovedObserver(AccountRemovedCallback&& callback) {
    return krel::handle2(accountRemovedObservers.add(std::move(callback)));
}

krel::handle2 Settings::addAccountChangedObserver(AccountChangedCallback&& callback) {
    return krel::handle2(accountChangedObservers.add(std::move(callback)));
}

} // namespace PreferenceKeys
