/*
 * Registers a factory under the BroadSoftRemoteAccountService interface; it creates the
 * implementation whose setDND reports failure and whose do-not-disturb queries yield no value.
 */
#include "shared/BroadSoft/Impl/BroadSoftRemoteAccountServiceImpl_Empty.h"

namespace Rurezizer::BroadSoft {

void BroadSoftRemoteAccountServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BroadSoftRemoteAccountServiceImpl_Empty,
                                                           BroadSoftRemoteAccountService>([] {
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<BroadSoftRemoteAccountServiceImpl_Empty>());
    }));
}

} // namespace Rurezizer::BroadSoft
