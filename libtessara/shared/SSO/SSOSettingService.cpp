#include "shared/SSO/SSOSettingService.h"

namespace Rurezizer::SSO {

bool operator==(const SSOSettings& a, const SSOSettings& b) noexcept {
    return a.lastKnownToken.view() == b.lastKnownToken.view() && a.username.view() == b.username.view() &&
           a.password.view() == b.password.view() && a.sipUsername.view() == b.sipUsername.view() &&
           a.sipPassword.view() == b.sipPassword.view() && a.host.view() == b.host.view() &&
           a.networkId.view() == b.networkId.view() && a.cloudId.view() == b.cloudId.view() &&
           a.ssoHost.view() == b.ssoHost.view() && a.provisioningParams.view() == b.provisioningParams.view();
}

} // namespace Rurezizer::SSO
