// The BroadSoft remote-account service of a build without one: no account is a BroadSoft account.
#pragma once

#include "shared/BroadSoft/BroadSoftRemoteAccountService.h"

namespace Rurezizer::BroadSoft {

class BroadSoftRemoteAccountServiceImpl_Empty final : public BroadSoftRemoteAccountService,
                                                      public virtual krel::service_base {
public:
    // Adds the definition (interface BroadSoftRemoteAccountService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // BroadSoftRemoteAccountService
    bool setDND(const Account::AccountSelector&, bool) override { return false; }
    krel::optional<bool> getDND(const Account::AccountSelector&) override { return {}; }
    krel::belts::belt<krel::optional<bool>> getDNDOnBelt(const Account::AccountSelector&) override {
        return krel::belts::just(krel::optional<bool>());
    }
};

} // namespace Rurezizer::BroadSoft
