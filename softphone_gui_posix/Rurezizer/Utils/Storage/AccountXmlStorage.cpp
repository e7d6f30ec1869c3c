/*
 * Keeps one account's settings as a merged tree that the getters read and the setters change in
 * memory, until sync hands it to the SDK. Every reload builds a tree of defaults first, so _tree
 * is set before anything reads it, and clear then replaces that tree with the stored account when
 * it finds one. _account and _newAccount decide what is loaded, so setAccount and startNewAccount
 * set them before they rebuild the tree.
 */
#include "Rurezizer/Utils/Storage/AccountXmlStorage.h"

#include "Qt/krel_qt_string.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/SdkServiceHolder.h"

#include <QString>

namespace {

namespace Account = Rurezizer::Account;
namespace Mergeable = Rurezizer::Mergeable;

constexpr char importMark[] = "import";
constexpr char setupMark[] = "mustFinishSetup";

// Null without an SDK instance, so both callers, sync and startFromDefaults, test the result.
Rurezizer::Instance::Registration* registration() {
    Rurezizer::Instance* instance = Rurezizer::instance();
    return instance != nullptr ? instance->registration.get() : nullptr;
}

// The index is compared as well as the text, so two selectors of different kinds still differ when
// their texts happen to match.
bool sameAccount(const Account::AccountSelector& a, const Account::AccountSelector& b) {
    return a.index() == b.index() && Account::selectorText(a).view() == Account::selectorText(b).view();
}

} // namespace

AccountXmlStorage::AccountXmlStorage() {
    clear();
}

AccountXmlStorage::~AccountXmlStorage() = default;

bool AccountXmlStorage::isString(krel::string_ref) const {
    return true;
}

bool AccountXmlStorage::isBool(krel::string_ref) const {
    return false;
}

bool AccountXmlStorage::isInt(krel::string_ref) const {
    return false;
}

QVariant AccountXmlStorage::value(krel::string_ref key) const {
    return QVariant(krel::qt::to_qstring(stringValue(key)));
}

krel::string AccountXmlStorage::stringValue(krel::string_ref key) const {
    const krel::xml::tree& root = _tree->root();
    // A missing child gives a negative index, which must be caught before it is used on nodes.
    const std::int32_t index = root.find_node_index(key);
    return index < 0 ? krel::string() : krel::string(root.nodes[index].data.view());
}

bool AccountXmlStorage::boolValue(krel::string_ref key) const {
    return stringValue(key).view() == krel::string_ref("1");
}

int AccountXmlStorage::intValue(krel::string_ref key) const {
    return krel::qt::to_qstring(stringValue(key)).toInt();
}

void AccountXmlStorage::setIntValue(krel::string_ref key, int value) {
    write(key, krel::qt::to_string(QString::number(value)).view());
}

void AccountXmlStorage::setBoolValue(krel::string_ref key, bool value) {
    write(key, value ? "1" : "0");
}

void AccountXmlStorage::setStringValue(krel::string_ref key, krel::string_ref value) {
    write(key, value);
}

// The three typed setters end here with their value already turned into text, so each edit carries
// the gui source and is announced.
void AccountXmlStorage::write(krel::string_ref key, krel::string_ref text) {
    (void)Mergeable::mergeXml(*_tree, krel::stable_array<char>(key), krel::stable_array<char>(text), Account::Sources::gui(),
                              Mergeable::Filter::AllAllowed());
    Q_EMIT storageUpdated();
}

bool AccountXmlStorage::sync() {
    Rurezizer::Instance::Registration* sdk = registration();
    if (sdk == nullptr)
        return false;
    const krel::xml::tree& root = _tree->root();
    // The marks are removed before the save, so the stored account no longer carries them.
    // "mustFinishSetup" goes only together with an "import" of "1"; on its own it stays.
    if (root.attributes.value_of(importMark).view() == krel::string_ref("1")) {
        (void)Mergeable::setRootAttribute(*_tree, krel::stable_array<char>(importMark), krel::optional<krel::stable_array<char>>());
        (void)Mergeable::setRootAttribute(*_tree, krel::stable_array<char>(setupMark), krel::optional<krel::stable_array<char>>());
    }
    (void)sdk->applyAccountDefaults(*_tree);
    return !sdk->saveAccount(*_tree).empty();
}

void AccountXmlStorage::clear() {
    startFromDefaults();
    // Reverting an account that is not stored yet ends here, with the fresh defaults as its
    // content.
    if (_newAccount)
        return;
    const krel::shared_ptr<Account::AccountService> accounts = Rurezizer::SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accounts || accounts->getAccountCount(Account::allAccounts) == 0)
        return;
    static const Account::AccountSelector defaultAccount{Account::DefaultAccountMarker{}};
    // Without a chosen account the default-account marker is asked for. When the lookup gives
    // nothing, the tree of defaults built above stays in use.
    if (const krel::shared_ptr<const Account::Xml> stored = accounts->getAccountSettings(_account ? *_account : defaultAccount))
        _tree = Mergeable::createMergedTree(stored->root(), Account::Sources::defaults());
}

void AccountXmlStorage::setAccount(const Account::AccountSelector& account) {
    // Choosing the account already being edited keeps its unsaved edits. After startNewAccount the
    // test fails through _newAccount, so any choice reloads.
    if (!_newAccount && _account && sameAccount(*_account, account))
        return;
    _newAccount = false;
    _account = account;
    clear();
}

void AccountXmlStorage::startNewAccount() {
    _newAccount = true;
    _account.reset();
    startFromDefaults();
}

// Changes the tree without emitting storageUpdated, unlike write.
void AccountXmlStorage::mergeIntoAccount(const krel::xml::tree& document) {
    Mergeable::mergeChildren(*_tree, document, Mergeable::Filter::AllAllowed());
}

// The empty "type" is the SIP kind.
void AccountXmlStorage::startFromDefaults() {
    krel::xml::tree root(krel::stable_array<char>("account"));
    root.attributes.set(krel::stable_array<char>("type"), krel::stable_array<char>());
    _tree = Mergeable::createMergedTree(root, Account::Sources::defaults());
    if (Rurezizer::Instance::Registration* sdk = registration())
        (void)sdk->applyAccountDefaults(*_tree);
}
