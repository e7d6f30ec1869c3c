#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"

#include "krel_belt_operators.h"

namespace Rurezizer::PreferenceKeys {

void NelvarioPrefKeyServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NelvarioPrefKeyServiceImpl_Empty, NelvarioPrefKeyService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NelvarioPrefKeyServiceImpl_Empty>()); }));
}

krel::optional<Provisioning::Code> NelvarioPrefKeyServiceImpl_Empty::getProvCode() {
    return {};
}

krel::optional<krel::string> NelvarioPrefKeyServiceImpl_Empty::getGlobalUsername() {
    return {};
}

krel::belts::belt<krel::optional<Provisioning::Code>> NelvarioPrefKeyServiceImpl_Empty::getProvCodeOnBelt() {
    return krel::belts::empty<krel::optional<Provisioning::Code>>();
}

} // namespace Rurezizer::PreferenceKeys
