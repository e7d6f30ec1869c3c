#include "shared/H2/Interceptors/GlobalEventsInterceptor.h"

#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

GlobalEventsInterceptor::GlobalEventsInterceptor(bool globalEvents, bool globalEventsExtra,
                                                 krel::weak_ptr<Events::SdkBus> bus)
    : _globalEvents(globalEvents), _globalEventsExtra(globalEventsExtra), _bus(std::move(bus)) {}

void GlobalEventsInterceptor::intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) {
    proceedUnchanged(this, std::move(request), chain);
}

} // namespace Rurezizer::H2::Interceptors
