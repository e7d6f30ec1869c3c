// The telephony server's side of MetaSwitch remote accounts, as far as the services above it use it so
// far: the server-side do-not-disturb state. The remote-account service itself joins later and
// registers ahead of MetaSwitchRemoteAccountServiceImpl_Empty, which serves no accounts.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::MetaSwitch {

class MetaSwitchRemoteAccountService : public virtual krel::service_base {
public:
    // True when the account is one of this service's and the change was handed to its server; false
    // (nothing done) otherwise.
    virtual bool setDND(const Account::AccountSelector& account, bool enabled) = 0;
    // The server-side state; nothing when the account is not one of this service's or its state is
    // not known.
    virtual krel::optional<bool> getDND(const Account::AccountSelector& account) = 0;
    // getDND at once, then each later state of the account.
    virtual krel::belts::belt<krel::optional<bool>> getDNDOnBelt(const Account::AccountSelector& account) = 0;
};

} // namespace Rurezizer::MetaSwitch
