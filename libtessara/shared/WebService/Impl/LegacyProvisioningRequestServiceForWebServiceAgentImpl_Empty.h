// The stand-by legacy provisioning request: always the empty body. Registered by the SDK module in the
// ContextFree stage; the cloud edition registers its own in its place.
#pragma once

#include "krel_service_locator.h"
#include "shared/WebService/LegacyProvisioningRequestServiceForWebServiceAgent.h"

namespace Rurezizer::WebService {

class LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty final
    : public LegacyProvisioningRequestServiceForWebServiceAgent {
public:
    // Under LegacyProvisioningRequestServiceForWebServiceAgent, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // LegacyProvisioningRequestServiceForWebServiceAgent
    krel::string legacyProvisioningRequest(krel::string_ref webServiceName) override;
};

} // namespace Rurezizer::WebService
