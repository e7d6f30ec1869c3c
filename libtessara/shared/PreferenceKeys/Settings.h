// The settings file, settings.sxml in the data folder: the user's accounts and the values of the
// preference keys in one XML document, stored AES-encrypted (Storage::Typed<xml::tree>::Aes) under the
// settings key of the key store. The same object is the container of every key set (each key's text is
// the element "preferences"/<name>) and the owner of the account list.
//
// Document: <settings><accounts active="id"><account id=".." disabled="1" import="1"
// mustFinishSetup="1" type="xmpp|gsm">..<selector>..</selector></account>..</accounts>
// <preferences><keyName>text</keyName>..</preferences><specific>..</specific></settings>.
// Account flags are true only when their text is exactly "1".
//
// The file changes only through save and migrateOldSettings: key writes, account operations and
// specificNode change the document in memory. A file that exists but cannot be read, decrypted or
// parsed is never saved over (see TypedStorage.h): the document stays unloaded, the keys unavailable,
// and save refuses. A key store that cannot give the key raises out of load and save; the file is not
// touched and no other key is ever used.
//
// The i-th account tree and the i-th "account" element describe the same account; the trees' XML is
// copied back into the elements by save.
//
// Thread: the SDK's main thread, checked in debug builds; observers run synchronously on it.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/AccountStateOwner.h"
#include "shared/PreferenceKeys/Container.h"
#include "shared/Storage/TypedStorage.h"
#include "shared/WeakCallbackList.h"

#include <cstdint>

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}
namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace PreferenceKeys {

// What countAccounts counts.
enum class AccountKind : std::int32_t {
    Sip = 1,  // "type" absent or empty
    Xmpp = 2, // "xmpp"
    Gsm = 3,  // "gsm"
};

class Settings : public Rurezizer::Storage::Typed<krel::xml::tree>::Aes,
                 public Container,
                 public AccountStateOwner,
                 public krel::enable_shared_from_this<Settings> {
public:
    // The file goes into the path service's data folder. Nothing is read.
    Settings(const krel::weak_ptr<Rurezizer::Filesystem::PathService>& paths,
             krel::weak_ptr<Rurezizer::Keychain::KeychainService> keyStore,
             krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService> runtimeInfo);
    // The file goes into `dataFolder`. Nothing is read.
    Settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService> keyStore,
             krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService> runtimeInfo, krel::filesystem2::path dataFolder);
    ~Settings() override;

    // Storage::Typed<krel::xml::tree>
    //
    // Writes the default of every registered key the document lacks (all of them without a file), then
    // rebuilds the account list: elements without an id, and imported ones whose setup is finished, are
    // dropped; the accounts-added observers hear the new indexes; the stored active account, when it is
    // enabled, or else the first enabled one, is announced as active.
    void onLoaded(bool fromFile) override;
    // Copies the account trees into the document and saves the file; a success clears the due save.
    bool save() override;
    // Storage::Typed<krel::xml::tree>::Aes
    //
    // The settings key of the key store; raises krel::optional_is_null_exception when the key store is
    // gone or cannot give it.
    void encryptionKey(krel::array<unsigned char>& key) override;

    // Takes an old plain "settings.xml" of the data folder over when there is no settings.sxml yet:
    // installs its document, saves it encrypted and deletes the old file once the new one is in place.
    // False only when the old file does not parse (it is kept); an unreadable old file, or none, gives
    // true. Errors are logged.
    virtual bool migrateOldSettings();

    // ContainerBase
    bool isLoaded() const override { return loaded; }
    // KeyStorage: the text of "preferences"/name (empty when missing; nothing is created), and its
    // setting (section and element created when missing). The file is not saved.
    krel::string readValue(krel::string_ref name, const BasicKey& key) override;
    void writeValue(krel::string_ref name, krel::string_ref text) override;

    // AccountStateOwner
    int accountCount() const override;
    const AccountTree& accountAt(int index) const override;
    AccountTree& accountAt(int index) override;
    const AccountTree* accountById(krel::array_const_ref<char> id) const override;
    AccountTree* accountById(krel::array_const_ref<char> id) override;
    [[nodiscard]] krel::handle2 addActiveAccountObserver(ActiveAccountCallback&& callback) override;
    [[nodiscard]] krel::handle2 addAccountsAddedObserver(AccountsAddedCallback&& callback) override;
    [[nodiscard]] krel::handle2 addAccountRemovedObserver(AccountRemovedCallback&& callback) override;
    [[nodiscard]] krel::handle2 addAccountChangedObserver(AccountChangedCallback&& callback) override;

    // The index of the first account with the id, or -1.
    int accountIndex(krel::array_const_ref<char> id) const;
    // The "id" of the account at a valid index (empty when it has none).
    AccountId accountIdAt(int index) const;
    // The "active" attribute of "accounts"; empty when either is missing.
    AccountId activeAccountId() const;
    // The active id names an account of the list, enabled or not.
    bool hasActiveAccount() const;
    // A non-empty id must name an account (else false, nothing changes); the empty id clears the active
    // account. The observers hear (previous, new) when the active account changes.
    bool setActiveAccount(krel::array_const_ref<char> id);
    // Keeps an enabled active account, else makes the first enabled one active; false when there is
    // none (nothing changes then).
    bool ensureActiveAccount();
    bool isAccountEnabledAt(int index) const;
    bool isAccountEnabled(krel::array_const_ref<char> id) const;
    krel::array<int> enabledAccountIndexes() const;
    krel::array<int> disabledAccountIndexes() const;
    // Accounts not imported whose "type" is that of the kind; a value outside AccountKind compares
    // with "?".
    int countAccounts(std::int32_t kind) const;
    // The first account whose "selector" text begins with the text, letters compared in any case; null
    // for the empty text.
    AccountTree* accountBySelector(krel::array_const_ref<char> text);
    // Adds the account first (new id) or replaces the one with its id. An empty id is replaced by 16
    // random characters, set on the given tree. False, with nothing changed, for a tree not named
    // "account" and an id beginning with "@". The file is not saved.
    bool saveAccount(AccountTree& account);
    // Takes the account out and hands it over; null when there is none, or when it is an imported
    // account whose setup is unfinished and force is false. Another enabled account becomes active when
    // the removed one was. The file is not saved.
    krel::auto_ptr<AccountTree> removeAccount(krel::array_const_ref<char> id, bool force);
    // Moves an account; `to` counts after the removal. Both must be valid. No observer is told.
    void moveAccount(int from, int to);
    // With onlyAsk true: true and nothing happens. Else every account is removed (the last first, with
    // notifications), the document installed and onLoaded(true) run; the result is whether the document
    // is loaded. The file is not saved.
    bool replaceDocument(const krel::xml::tree& document, bool onlyAsk);
    // "specific"/name, created when missing.
    krel::xml::tree& specificNode(krel::array_const_ref<char> name);
    // The document for a change in memory (the action buttons keep their list in it); nothing is
    // written until save.
    krel::xml::tree& mutableDocument() noexcept { return tree; }

    // Asks for a save within `delaySeconds`; the earliest due time asked for is kept.
    void scheduleSave(std::int64_t delaySeconds);
    // A save is due and its second has passed.
    bool isSaveDue() const;
    // Seconds since 1970 by which a save is due; 0 for none.
    std::int64_t saveDueTime() const noexcept { return saveDue; }

    const krel::filesystem2::path& dataFolder() const noexcept { return _dataFolder; }

    // The byte the old plain file's text was scrambled with.
    static constexpr unsigned char oldSettingsMask = 0x5A;

private:
    void fillDefaults(bool fromFile);
    void rebuildAccounts();
    krel::xml::tree& accountsNode();
    krel::xml::tree* accountsNodeIfAny() noexcept;
    const krel::xml::tree* accountsNodeIfAny() const noexcept;
    // The index among the children of "accounts" of the n-th "account" element, or -1.
    int accountElementIndex(int n) const;
    void setActiveAttribute(const AccountId& id);

    krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService> runtimeInfo;
    // 64-bit: a 32-bit time of day overflows in 2038 and would never come due afterwards.
    std::int64_t saveDue = 0;
    krel::weak_ptr<Rurezizer::Keychain::KeychainService> keyStore;
    krel::filesystem2::path _dataFolder;
    krel::array<krel::auto_ptr<AccountTree>> accounts;
    Rurezizer::WeakCallbackList<void(const AccountId&, const AccountId&)> activeAccountObservers;
    Rurezizer::WeakCallbackList<void(const krel::array<int>&)> accountsAddedObservers;
    Rurezizer::WeakCallbackList<void(const AccountId&)> accountRemovedObservers;
    Rurezizer::WeakCallbackList<void(int)> accountChangedObservers;
};

} // namespace PreferenceKeys
