// The accounts the subscription manager may subscribe on, read from the Diriziv repository: each
// account's SIP user agent (wrapped for subscriptions) and registration state, and every change.
#pragma once

#include "krel_belts.h"
#include "krel_shared_ptr.h"
#include "shared/Diriziv/SubscribableAccounts.h"
#include "shared/Registrator/DirizivRepoService.h"

namespace Rurezizer::Diriziv {

class SubscribableAccountsImpl final : public SubscribableAccounts {
public:
    // Adds the definition (interface SubscribableAccounts) to a ContextBound bundle.
    static void registerService(krel::service_collection& bundle);

    krel::belts::belt<SubscribableAccount> accountStates() const override;
    SubscribableAccount lookup(const krel::string& accountId) const override;

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<DirizivRepoService> _repository;
    // Never delivers: the belt handed out while the repository cannot be reached.
    krel::belts::producer<SubscribableAccount> _none;
};

} // namespace Rurezizer::Diriziv
