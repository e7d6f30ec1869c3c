// The single sign-on parameters of the application, when it has any. The SDK's stand-by service
// (Impl/SSOSettingServiceImpl_Empty.h) never has them, so no sign-on agent is ever made; an edition
// that provisions single sign-on registers its own in its place.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::SSO {

struct SSOSettings {
    krel::string lastKnownToken; // from an earlier run; empty when none
    krel::string username;
    krel::string password;
    krel::string sipUsername;
    krel::string sipPassword;
    krel::string host;
    krel::string networkId;
    krel::string cloudId;
    krel::string ssoHost; // base address of the sign-on server
    krel::string provisioningParams; // JSON text for the token request

    // All ten texts equal byte for byte.
    friend bool operator==(const SSOSettings& a, const SSOSettings& b) noexcept;
};

class SSOSettingService : public virtual krel::service_base {
public:
    // The parameters, or none when single sign-on is not available.
    virtual krel::optional<SSOSettings> settings() = 0;
};

} // namespace Rurezizer::SSO
