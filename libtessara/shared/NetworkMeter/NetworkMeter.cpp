/*
 * Connects a concrete meter to its listeners: whatever measurement it passes to notifyListeners
 * goes unchanged to callbacks added through addListener.
 */
#include "shared/NetworkMeter/NetworkMeter.h"

#include <utility>

namespace Rurezizer::NetworkMeter {

Base::~Base() = default;

Base::ListenerHolder Base::addListener(Listener listener) { return _listeners.add(std::move(listener)); }

void Base::notifyListeners(const krel::optional<NetworkConditions>& measurement) {
    _listeners.invokeAll(measurement);
}

} // namespace Rurezizer::NetworkMeter
