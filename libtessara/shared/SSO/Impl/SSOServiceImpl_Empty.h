// The stand-by single sign-on service: nobody is signed in, there is no agent, and every token
// request is answered with none.
// Registered by the SDK module in the ContextFree stage.
#pragma once

#include "krel_service_locator.h"
#include "shared/SSO/SSOService.h"

namespace Rurezizer::SSO {

class SSOServiceImpl_Empty final : public SSOService {
public:
    // Under SSOService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // SSOService
    krel::optional<krel::string> currentToken() override;
    bool hasAgent() override;
    krel::handle2 requestToken(TokenCallback callback) override;
};

} // namespace Rurezizer::SSO
