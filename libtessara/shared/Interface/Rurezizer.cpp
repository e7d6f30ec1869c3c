/*
 * Looks the SDK API service up afresh at each call; the returned pointer does not keep the service
 * alive.
 */
#include "shared/Interface/Rurezizer.h"

#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

Instance* instance() {
    const auto service = SdkServiceHolder::get<SdkApiService>(KREL_LOCATION).lock();
    return service ? service->instance() : nullptr;
}

} // namespace Rurezizer
