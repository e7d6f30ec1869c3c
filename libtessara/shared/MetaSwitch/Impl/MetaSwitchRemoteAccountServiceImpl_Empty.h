// The MetaSwitch remote-account service of a build without one: no account is a MetaSwitch account.
#pragma once

#include "shared/MetaSwitch/MetaSwitchRemoteAccountService.h"

namespace Rurezizer::MetaSwitch {

class MetaSwitchRemoteAccountServiceImpl_Empty final : public MetaSwitchRemoteAccountService,
                                                       public virtual krel::service_base {
public:
    // Adds the definition (interface MetaSwitchRemoteAccountService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // MetaSwitchRemoteAccountService
    bool setDND(const Account::AccountSelector&, bool) override { return false; }
    krel::optional<bool> getDND(const Account::AccountSelector&) override { return {}; }
    krel::belts::belt<krel::optional<bool>> getDNDOnBelt(const Account::AccountSelector&) override {
        return krel::belts::just(krel::optional<bool>());
    }
};

} // namespace Rurezizer::MetaSwitch
