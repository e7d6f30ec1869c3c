/*
 * Supplies a service that answers every legacy provisioning request with an empty string, whatever
 * the name passed. registerService puts a factory for it in the collection under the interface
 * type, so callers resolve the interface and not this class.
 */
#include "shared/WebService/Impl/LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty.h"

namespace Rurezizer::WebService {

void LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty,
                                                           LegacyProvisioningRequestServiceForWebServiceAgent>([] {
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty>());
    }));
}

krel::string LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty::legacyProvisioningRequest(krel::string_ref) {
    return krel::string();
}

} // namespace Rurezizer::WebService
