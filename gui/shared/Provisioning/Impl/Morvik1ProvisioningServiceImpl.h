// The shared editions' answer: no bundle type, whatever was provisioned.
//
// Registration: the GUI module's ContextFree stage, under Morvik1ProvisioningService.
#pragma once

#include "gui/shared/Provisioning/Morvik1ProvisioningService.h"

namespace Rurezizer::Provisioning {

class Morvik1ProvisioningServiceImpl final : public Morvik1ProvisioningService {
public:
    static void registerService(krel::service_collection& bundle);

    // Morvik1ProvisioningService
    krel::optional<Morvik1::ProvisioningBundleType> getProvisioningBundleType() override;
};

} // namespace Rurezizer::Provisioning
