/*
 * Registers the headset manager under its interface, with a lambda that makes the instance; there
 * is no other behaviour here.
 */
#include "Services/Headset/Impl/HeadsetManagerServiceImpl.h"

namespace Rurezizer::Headset {

void HeadsetManagerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<HeadsetManagerServiceImpl, HeadsetManagerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<HeadsetManagerServiceImpl>()); }));
}

} // namespace Rurezizer::Headset
