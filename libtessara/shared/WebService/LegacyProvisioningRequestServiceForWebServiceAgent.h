// The body of a web-service request whose definition asks for the legacy provisioning request: the
// agent sends whatever text this service builds. Only the cloud edition builds one; the SDK's
// stand-by service (Impl/LegacyProvisioningRequestServiceForWebServiceAgentImpl_Empty.h) answers the
// empty text.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::WebService {

class LegacyProvisioningRequestServiceForWebServiceAgent : public virtual krel::service_base {
public:
    // The request body for the web service named so.
    virtual krel::string legacyProvisioningRequest(krel::string_ref webServiceName) = 0;
};

} // namespace Rurezizer::WebService
