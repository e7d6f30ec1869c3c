/*
 * Makes the SDK's event bus available as a service, through a factory registered under the SdkBus
 * interface.
 */
#include "shared/Events/Impl/BusImpl.h"

namespace Events {

BusImpl::BusImpl() = default;
BusImpl::~BusImpl() = default;

void BusImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BusImpl, SdkBus>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BusImpl>()); }));
}

} // namespace Events
