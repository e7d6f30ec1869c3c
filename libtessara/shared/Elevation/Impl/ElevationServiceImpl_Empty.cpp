/*
 * Hands out plain suspend locks that ignore the reason, place and duration asked for, and
 * registers a factory under the ElevationService interface.
 */
#include "shared/Elevation/Impl/ElevationServiceImpl_Empty.h"

namespace Rurezizer::Elevation {

ElevationServiceImpl_Empty::ElevationServiceImpl_Empty() = default;
ElevationServiceImpl_Empty::~ElevationServiceImpl_Empty() = default;

void ElevationServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ElevationServiceImpl_Empty, ElevationService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ElevationServiceImpl_Empty>()); }));
}

krel::shared_ptr<krel::suspend_lock> ElevationServiceImpl_Empty::acquireElevation(krel::array_const_ref<char>) {
    // A real object rather than null, so callers can hold and release it like any other lock.
    return krel::make_shared<krel::suspend_lock>();
}

krel::shared_ptr<krel::suspend_lock> ElevationServiceImpl_Empty::acquireTimedElevation(const krel::location&,
                                                                                      krel::time::duration) {
    // No timer is started; the lock simply lives until its last holder drops it.
    return krel::make_shared<krel::suspend_lock>();
}

} // namespace Rurezizer::Elevation
