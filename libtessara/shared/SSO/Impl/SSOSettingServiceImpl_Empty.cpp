#include "shared/SSO/Impl/SSOSettingServiceImpl_Empty.h"

namespace Rurezizer::SSO {

void SSOSettingServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SSOSettingServiceImpl_Empty, SSOSettingService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SSOSettingServiceImpl_Empty>()); }));
}

krel::optional<SSOSettings> SSOSettingServiceImpl_Empty::settings() {
    return {};
}

} // namespace Rurezizer::SSO
