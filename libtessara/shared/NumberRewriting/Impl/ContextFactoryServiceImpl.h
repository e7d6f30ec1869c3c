// The rewriting contexts the SDK module builds until the call-handling subsystem registers its own:
// the account's properties from the account service, the default country code from the telephony
// service and the network type from the network status; no Wi-Fi name (the desktop has none to
// give), recording allowed, and no contact behind a number (there is no contact matcher yet).
//
// Each context keeps weak references to the services and asks them every time a rule asks; a
// service that is gone gives the neutral answer.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/NumberRewriting/ContextFactoryService.h"

namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::Telephony {
class TelephonyService;
}
namespace Rurezizer {
class NetworkStatusService;
}

namespace NumberRewriting {

class ContextFactoryServiceImpl final : public ContextFactoryService {
public:
    // Under ContextFactoryService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // ContextFactoryService
    Context defaultContext() override;
    Context contextWithAccountId(krel::string_ref accountId) override;

private:
    krel::weak_ptr<Rurezizer::Account::AccountService> _accounts;
    krel::weak_ptr<Rurezizer::NetworkStatusService> _networkStatus;
    krel::weak_ptr<Rurezizer::Telephony::TelephonyService> _telephony;
};

} // namespace NumberRewriting
