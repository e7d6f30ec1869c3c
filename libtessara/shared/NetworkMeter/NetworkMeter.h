// The abstract network meter: something that measures the current network path on request and
// hands each measurement to its listeners (Stun.h is the one the SDK uses).
//
// Listeners: addListener returns the owning holder; the meter keeps only a weak reference, calls the
// live listeners in registration order and drops the dead ones when it walks its list. A listener is
// never called from inside start: results always arrive as messages on the meter's loop.
//
// Thread: the main thread's message loop; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_network_address.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/NetworkMeter/NetworkConditions.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::NetworkMeter {

class Base {
public:
    using Listener = krel::callback<void(const krel::optional<NetworkConditions>&)>;
    // Keeps its listener registered while someone holds it.
    using ListenerHolder = krel::shared_ptr<Listener>;

    Base() = default;
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // True when a measurement was set going; false when one is already running or it cannot start
    // (no usable server or settings, no socket, the connection refused). A refusal reports nothing.
    virtual bool start() = 0;
    virtual bool isRunning() const = 0;
    // Ends the running measurement, if any, without a result.
    virtual void stop() = 0;
    // Empty until the first measurement completes, and again after new settings.
    virtual krel::optional<NetworkConditions> lastMeasurement() const = 0;
    // Sockets of later measurements are bound to this address; an empty one binds nothing.
    virtual void setLocalAddress(const krel::network::address& local) = 0;

    // An empty listener registers nothing (empty holder).
    [[nodiscard]] ListenerHolder addListener(Listener listener);

protected:
    void notifyListeners(const krel::optional<NetworkConditions>& measurement);

private:
    WeakCallbackList<void(const krel::optional<NetworkConditions>&)> _listeners;
};

} // namespace Rurezizer::NetworkMeter
