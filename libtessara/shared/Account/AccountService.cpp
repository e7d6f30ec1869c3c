#include "shared/Account/AccountService.h"

namespace Rurezizer::Account {

krel::string selectorText(const AccountSelector& selector) {
    if (const auto* text = std::get_if<krel::string>(&selector))
        return *text;
    if (const auto* stable = std::get_if<krel::stable_array<char>>(&selector))
        return krel::string(stable->view());
    return krel::string(krel::string_ref("default"));
}

krel::optional<bool> boolProp(const TypeErasedProp& prop) noexcept {
    if (const bool* value = std::get_if<bool>(&prop.value))
        return *value;
    return krel::optional<bool>();
}

bool operator==(const TypeErasedProp& a, const TypeErasedProp& b) noexcept {
    return a.value == b.value && a.source == b.source && a.priority == b.priority;
}

bool operator==(const TypeErasedPropPack& a, const TypeErasedPropPack& b) noexcept {
    if (a.props.size() != b.props.size() || !(a.accountId == b.accountId))
        return false;
    for (std::int32_t i = 0; i < a.props.size(); ++i)
        if (!(a.props[i] == b.props[i]))
            return false;
    return true;
}

// ---- defaults of a service that knows no accounts

krel::optional<krel::stable_array<char>> AccountService::getAccountId(const AccountSelector& account) {
    if (const auto* text = std::get_if<krel::string>(&account))
        return krel::stable_array<char>(text->view());
    if (const auto* stable = std::get_if<krel::stable_array<char>>(&account))
        return *stable;
    return krel::optional<krel::stable_array<char>>();
}

krel::optional<Kind> AccountService::getAccountKind(const AccountSelector&) {
    return krel::optional<Kind>();
}

const Xml* AccountService::getAccount(const AccountSelector&) const {
    return nullptr;
}

Xml* AccountService::getAccount(const AccountSelector&) {
    return nullptr;
}

std::int32_t AccountService::getAccountCount(AccountFilter filter) {
    return getAccountIds(filter).size();
}

bool AccountService::isEnabledAccount(const AccountSelector&) {
    return false;
}

bool AccountService::isImportAccount(const AccountSelector&) {
    return false;
}

krel::optional<CloudUsername> AccountService::getCloudUsername(const AccountSelector&) {
    return krel::optional<CloudUsername>();
}

krel::optional<krel::string> AccountService::getDisplayName(const AccountSelector& account) {
    // An empty text has no value, so an empty first name falls through to the second.
    for (const char* name : {"tarventoDisplayName", "userDisplayName"}) {
        const TypeErasedProp prop = getTypeErasedProp(krel::string_ref(name), PropType::Text, account);
        if (const auto* text = std::get_if<krel::string>(&prop.value))
            return *text;
    }
    return krel::optional<krel::string>();
}

bool AccountService::saveAccount(Xml&) {
    return false;
}

krel::optional<TypeErasedPropPack> AccountService::getTypeErasedProps(const krel::array<krel::string_ref>&,
                                                                      const krel::array<PropType>&,
                                                                      const AccountSelector&) {
    return krel::optional<TypeErasedPropPack>();
}

krel::array<TypeErasedPropPack> AccountService::getTypeErasedPropsFromAccounts(const krel::array<krel::string_ref>&,
                                                                               const krel::array<PropType>&,
                                                                               AccountFilter) {
    return {};
}

krel::belts::belt<krel::optional<krel::stable_array<char>>>
AccountService::getAccountIdOnBelt(const AccountSelector& account) {
    using Id = krel::optional<krel::stable_array<char>>;
    if (account.valueless_by_exception())
        return krel::belts::empty<Id>();
    const Id id = getAccountId(account);
    return krel::belts::just<Id>(id && !id->empty() ? id : Id());
}

krel::belts::belt<krel::array<krel::stable_array<char>>> AccountService::getAccountIdsOnBelt(AccountFilter filter) {
    return krel::belts::just<krel::array<krel::stable_array<char>>>(getAccountIds(filter));
}

krel::belts::belt<TypeErasedProp> AccountService::getTypeErasedPropOnBelt(krel::string_ref name, PropType type,
                                                                          const AccountSelector& account) {
    return krel::belts::just<TypeErasedProp>(getTypeErasedProp(name, type, account));
}

krel::belts::belt<krel::optional<TypeErasedPropPack>>
AccountService::getTypeErasedPropsOnBelt(const krel::array<krel::string_ref>& names,
                                         const krel::array<PropType>& kinds, const AccountSelector& account) {
    return krel::belts::just<krel::optional<TypeErasedPropPack>>(getTypeErasedProps(names, kinds, account));
}

krel::belts::belt<krel::array<TypeErasedPropPack>>
AccountService::getTypeErasedPropsFromAccountsOnBelt(const krel::array<krel::string_ref>& names,
                                                     const krel::array<PropType>& kinds, AccountFilter filter) {
    return krel::belts::just<krel::array<TypeErasedPropPack>>(getTypeErasedPropsFromAccounts(names, kinds, filter));
}

krel::belts::belt<krel::optional<CloudUsername>> AccountService::getCloudUsernameOnBelt(const AccountSelector&) {
    return krel::belts::just<krel::optional<CloudUsername>>(krel::optional<CloudUsername>());
}

} // namespace Rurezizer::Account
