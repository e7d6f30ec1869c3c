// The SDK's rewriting contexts. Each context keeps the account selector and weak references to the
// services, and asks them every time a rule asks; a service that is gone gives the neutral answer
// (empty texts, recording allowed, no network, no contact).
//
// Which providers a context gets is decided when it is built. While the SDK context is running with
// its shared preference keys loaded: the default country code from the key "defaultCC", recording
// refused by the key "norec", contacts matched by the SDK context's contact matcher and the Wi-Fi name
// of the SDK context (the desktop has none to give: always empty). Before that: the telephony
// service's country code, recording allowed, no Wi-Fi name and no contact. A context built early keeps
// the reduced providers after the keys load. In both, the account property is the text of the first
// child of that name in the account's document, none when that child has children of its own, and the
// network type comes from the network status.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"

namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::Telephony {
class TelephonyService;
}
namespace Rurezizer {
class NetworkStatusService;
class ContextFunctionsService;
} // namespace Rurezizer

namespace NumberRewriting {

class ContextFactoryServiceImpl final : public ContextFactoryService {
public:
    using SharedKeysService =
        Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::LibtessaraSharedKeys>;

    // Under ContextFactoryService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    // ContextFactoryService
    Context defaultContext() override;
    Context contextWithAccountId(const Rurezizer::Account::AccountSelector& account) override;

private:
    // In dependency order.
    krel::weak_ptr<Rurezizer::Account::AccountService> _accounts;
    krel::weak_ptr<SharedKeysService> _keys;
    // Resolved so that the registry orders it before us; no provider asks it.
    krel::weak_ptr<Rurezizer::ContextFunctionsService> _contextFunctions;
    krel::weak_ptr<Rurezizer::NetworkStatusService> _networkStatus;
    krel::weak_ptr<Rurezizer::Telephony::TelephonyService> _telephony;
};

} // namespace NumberRewriting
