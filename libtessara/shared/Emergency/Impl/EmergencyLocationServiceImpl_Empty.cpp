/*
 * Registers the stand-by service under the EmergencyLocationService interface and supplies its one
 * answer given as a belt.
 */
#include "shared/Emergency/Impl/EmergencyLocationServiceImpl_Empty.h"

#include "krel_belt_operators.h"

namespace Rurezizer::Emergency {

void EmergencyLocationServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<EmergencyLocationServiceImpl_Empty, EmergencyLocationService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<EmergencyLocationServiceImpl_Empty>()); }));
}

krel::belts::belt<bool> EmergencyLocationServiceImpl_Empty::isEmergencyLocationsConfiguredOnBelt() {
    // The same constant as isEmergencyLocationsConfigured, so both ways of asking agree.
    return krel::belts::just(false);
}

} // namespace Rurezizer::Emergency
