#include "shared/Interface/Implementation/Implementation.h"

#include "shared/SDK/SdkApiService.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

Implementation::~Implementation() = default;

Implementation* instance() {
    const auto service = SdkServiceHolder::get<SdkApiService>(KREL_LOCATION).lock();
    return service ? service->instance() : nullptr;
}

} // namespace Rurezizer
