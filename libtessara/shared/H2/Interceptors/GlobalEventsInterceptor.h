// The interceptor of the EventBus phase. The events it is to post on significant answers
// (reprovisioning, logged out) are not part of the SDK's event set yet, so for now it passes the
// request and the response unchanged; it keeps its switches and the bus for when they are.
// Thread: the session's.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/Events/GenericBus.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2::Interceptors {

class GlobalEventsInterceptor final : public Interceptor {
public:
    GlobalEventsInterceptor(bool globalEvents, bool globalEventsExtra, krel::weak_ptr<Events::SdkBus> bus);

    // Interceptor
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override;

private:
    [[maybe_unused]] bool _globalEvents;
    [[maybe_unused]] bool _globalEventsExtra;
    krel::weak_ptr<Events::SdkBus> _bus;
};

} // namespace Rurezizer::H2::Interceptors
