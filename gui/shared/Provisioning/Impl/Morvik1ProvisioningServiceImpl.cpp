#include "gui/shared/Provisioning/Impl/Morvik1ProvisioningServiceImpl.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Provisioning {

void Morvik1ProvisioningServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<Morvik1ProvisioningServiceImpl, Morvik1ProvisioningService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<Morvik1ProvisioningServiceImpl>());
        }));
}

krel::optional<Morvik1::ProvisioningBundleType> Morvik1ProvisioningServiceImpl::getProvisioningBundleType() {
    return {};
}

} // namespace Rurezizer::Provisioning
