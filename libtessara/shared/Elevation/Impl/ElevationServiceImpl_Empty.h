// The inert elevation service: nothing on Linux suspends a running desktop process, so every lock
// is a new one with no effect.
#pragma once

#include "krel_service_locator.h"
#include "shared/Elevation/ElevationService.h"

namespace Rurezizer::Elevation {

class ElevationServiceImpl_Empty final : public ElevationService, public krel::service_base {
public:
    ElevationServiceImpl_Empty();
    ~ElevationServiceImpl_Empty() override;

    // Adds the definition (interface ElevationService) to a ContextFree bundle.
    static void registerService(krel::service_collection& bundle);

    // ElevationService
    krel::shared_ptr<krel::suspend_lock> acquireElevation(krel::array_const_ref<char> reason) override;
    krel::shared_ptr<krel::suspend_lock> acquireTimedElevation(const krel::location& where,
                                                              krel::time::duration duration) override;
};

} // namespace Rurezizer::Elevation
