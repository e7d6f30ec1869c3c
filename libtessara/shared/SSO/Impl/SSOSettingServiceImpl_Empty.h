// The stand-by sign-on settings: single sign-on is never available. Registered by the SDK module in
// the ContextFree stage.
#pragma once

#include "krel_service_locator.h"
#include "shared/SSO/SSOSettingService.h"

namespace Rurezizer::SSO {

class SSOSettingServiceImpl_Empty final : public SSOSettingService {
public:
    // Under SSOSettingService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // SSOSettingService
    krel::optional<SSOSettings> settings() override;
};

} // namespace Rurezizer::SSO
