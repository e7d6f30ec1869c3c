// The telephony server's side of MetaSwitch remote accounts, as far as the services above it use it so
// far: the server-side do-not-disturb state and call forwarding. The remote-account service itself
// joins later and registers ahead of MetaSwitchRemoteAccountServiceImpl_Empty, which serves no accounts.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::MetaSwitch {

// The forwarding the server keeps for an account: each number present while that forwarding is on
// with a number (the account's metaswitch.forwarding... flag and number pairs).
struct CallForwardingInfo {
    krel::optional<krel::stable_array<char>> alwaysNumber;
    krel::optional<krel::stable_array<char>> busyNumber;
    krel::optional<krel::stable_array<char>> noAnswerNumber;
    krel::optional<krel::stable_array<char>> notReachableNumber;
};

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
    // The forwarding of the account; nothing when it is not one of this service's. A service that
    // serves no accounts knows none.
    virtual krel::optional<CallForwardingInfo>
    getCallForwardingInfo(const Account::AccountSelector& account) {
        (void)account;
        return {};
    }
    // getCallForwardingInfo at once, then every new record of the account.
    virtual krel::belts::belt<krel::optional<CallForwardingInfo>>
    getCallForwardingInfoOnBelt(const Account::AccountSelector& account) {
        (void)account;
        return krel::belts::just(krel::optional<CallForwardingInfo>());
    }
};

} // namespace Rurezizer::MetaSwitch
