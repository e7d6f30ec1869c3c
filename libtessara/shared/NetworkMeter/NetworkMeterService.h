// The SDK's network meter (Stun.h), when the shared preferences enable one: made and configured
// once all services have started, restarted on every network change by the context, and read or
// followed by whoever wants the path's quality (the automatic-call dial action).
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "shared/NetworkMeter/NetworkConditions.h"
#include "shared/NetworkMeter/NetworkMeter.h"

namespace Rurezizer::NetworkMeter {

class NetworkMeterService : public virtual krel::service_base {
public:
    // Owned by the service; null when there is none (disabled, or before the start).
    virtual Base* meter() = 0;
    // Stops a running measurement and starts a new one; nothing without a meter.
    virtual void restart() = 0;
    // The listener's holder (Base::addListener); empty without a meter.
    [[nodiscard]] virtual Base::ListenerHolder addResultCallback(Base::Listener callback) = 0;
    // The meter's last measurement; empty without a meter or before its first one.
    virtual krel::optional<NetworkConditions> lastResult() = 0;
};

} // namespace Rurezizer::NetworkMeter
