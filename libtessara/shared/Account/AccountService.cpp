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
    if (const bool* value = std::get_if<bool>(&prop))
        return *value;
    return krel::optional<bool>();
}

} // namespace Rurezizer::Account
