// The account service of a build without an account store: no accounts, nothing stored.
#pragma once

#include "shared/Account/AccountService.h"

namespace Rurezizer::Account {

class AccountServiceImpl_Empty final : public AccountService, public virtual krel::service_base {
public:
    // Adds the definition (interface AccountService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // AccountService
    krel::array<krel::stable_array<char>> getAccountIds(AccountFilter) override { return {}; }
    krel::shared_ptr<const Xml> getAccountSettings(const AccountSelector&) override { return {}; }
    void updateAccountSettings(const Xml&) override {}
    TypeErasedProp getTypeErasedProp(krel::string_ref, PropType, const AccountSelector&) override {
        return {};
    }
};

} // namespace Rurezizer::Account
