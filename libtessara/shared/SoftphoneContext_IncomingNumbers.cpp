// The context's incoming number rewriting and whether any rule asks for a location engine. Rules
// come from provisioning and from account documents; the rewriter treats them as untrusted, and the
// caller's address is outside input, so nothing here assumes a well-formed URI: the peer-address
// reading forgives every text.

#include "shared/SoftphoneContext.h"

#include "krel_exception.h"
#include "krel_peer_address.h"
#include "shared/Account/AccountService.h"
#include "shared/Contacts/SmartContacts.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/SdkServiceHolder.h"

#include <string>
#include <string_view>
#include <utility>

namespace Rurezizer {

namespace {

std::string_view view(krel::array_const_ref<char> text) noexcept {
    return std::string_view(text.data(), static_cast<std::size_t>(text.size()));
}

// Folds ASCII letters only and passes other bytes through unchanged, so the result does not depend
// on the locale.
void appendLowered(std::string& out, krel::array_const_ref<char> text) {
    for (const char c : view(text))
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

// Scheme and host are compared without case (they have none in SIP); the user part keeps it.
std::string normalisedText(const krel::generic_peer_address& address) {
    // Text that did not parse as a URI is compared exactly as written, case included.
    if (address.kind != krel::generic_peer_address::uri)
        return std::string(address.text.view());
    std::string out;
    if (const auto scheme = address.scheme()) {
        appendLowered(out, *scheme);
        out.push_back(':');
    }
    out.append(view(address.user_part()));
    if (const auto host = address.host_part()) {
        out.push_back('@');
        appendLowered(out, *host);
    }
    return out;
}

// The account's own rule set from the named field of its document; no rules when it has none.
NumberRewriting::Rewriter accountRules(const Account::Xml& account, krel::string_ref field) {
    NumberRewriting::Rewriter rules;
    const krel::xml::tree& root = account.root();
    const std::int32_t index = root.find_node_index(field);
    // A missing field gives a negative index and leaves the set empty, which rewriteIncomingNumber
    // takes as the sign to fall back to the context's rules.
    if (index >= 0)
        rules.loadFromXml(root.nodes[index]);
    return rules;
}

// A rewriter that is absent or has not been loaded yet counts as not overriding.
bool loadedAndOverriding(const NumberRewriting::PersistentRewriter* rules) noexcept {
    return rules != nullptr && rules->loaded() && rules->overridesLocationPolicy();
}

} // namespace

Contacts::SmartContactsInterface& Context::smartContacts() { return Contacts::inertSmartContacts(); }

// Takes ownership of both and drops the ones held before. Either may be empty, and a rewriter has
// no effect on incoming numbers or the location question until it is loaded.
void Context::setNumberRewriters(Owned<NumberRewriting::PersistentRewriter> rewriter,
                                 Owned<NumberRewriting::PersistentRewriter> incomingCallRewriter) noexcept {
    KREL_ASSERT_SEQUENCE(_sequence);
    _rewriter = std::move(rewriter);
    _incomingCallRewriter = std::move(incomingCallRewriter);
}

// callerAddress is both input and output: the contact lookup may replace it even when no rule set
// applies and an empty result is returned.
NumberRewriting::Result Context::rewriteIncomingNumber(krel::string_ref accountId, krel::string& callerAddress) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::generic_peer_address resolved =
        smartContacts().peerAddressFor(krel::generic_peer_address::parse(callerAddress));
    // Done before the rules run, so they match against the resolved address; a lookup that yields
    // nothing keeps the caller's own text.
    if (resolved.kind != krel::generic_peer_address::none)
        callerAddress = resolved.text;

    const krel::shared_ptr<Account::AccountService> accounts = SdkServiceHolder::get<Account::AccountService>().lock();
    NumberRewriting::Rewriter ownRules;
    if (accounts)
        if (const auto account = accounts->getAccountSettings(Account::AccountSelector(krel::string(accountId))))
            ownRules = accountRules(*account, "incomingCallRewriter");
    // One set is chosen, never a mix: a single rule in the account's document is enough to keep
    // the context's incoming rules out. The pointer may refer to the local ownRules, so it must
    // not outlive this call.
    const NumberRewriting::Rewriter* rules = nullptr;
    if (!ownRules.rules().empty())
        rules = &ownRules;
    else if (_incomingCallRewriter && _incomingCallRewriter->loaded())
        rules = _incomingCallRewriter.get();
    else
        return {};

    NumberRewriting::Result result =
        NumberRewriting::rewriteCaller(*rules, callerAddress, NumberRewriting::ContextFactoryService::contextFor(accountId));

    if (accounts)
        dropSelfRedirect(result, *accounts, accountId);
    return result;
}

// Cancels a forward whose target is the account's own username, which would send the call back to
// where it arrived. Other actions are left untouched.
void Context::dropSelfRedirect(NumberRewriting::Result& result, Account::AccountService& accounts,
                               krel::string_ref accountId) {
    if (result.callAction != NumberRewriting::CallAction::Forward)
        return;
    const Account::TypeErasedProp username =
        accounts.getTypeErasedProp("username", Account::PropType::Text, Account::AccountSelector(krel::string(accountId)));
    // A username that is missing, empty or not text cannot be compared, so the forward stands.
    const krel::string* name = std::get_if<krel::string>(&username.value);
    if (name == nullptr || name->empty())
        return;
    if (normalisedText(krel::generic_peer_address::parse(*name)) !=
        normalisedText(krel::generic_peer_address::parse(result.callTarget)))
        return;
    // Action and target are cleared together so that no stale target remains beside None; the rest
    // of the result is kept.
    result.callAction = NumberRewriting::CallAction::None;
    result.callTarget = krel::string();
}

// Asks the context's own rewriters first and the accounts last, because each account's document
// has to be fetched and its rules parsed again on every call.
bool Context::rewritingOverridesLocation() {
    if (loadedAndOverriding(_rewriter.get()) || loadedAndOverriding(_incomingCallRewriter.get()))
        return true;
    if (dialActionsOverrideLocation())
        return true;
    const krel::shared_ptr<Account::AccountService> accounts = SdkServiceHolder::get<Account::AccountService>().lock();
    if (!accounts)
        return false;
    // Rules of a disabled account have no say here. An enabled account that is listed but cannot
    // be given raises instead of being skipped, so callers must expect an exception.
    for (const krel::stable_array<char>& id : accounts->getAccountIds(Account::enabledAccounts)) {
        const auto account = accounts->getAccountSettings(Account::AccountSelector(id));
        if (!account)
            krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
        if (accountRules(*account, "rewriting").overridesLocationPolicy())
            return true;
    }
    return false;
}

} // namespace Rurezizer
