#include "shared/Interface/Implementation/Network.h"

namespace Rurezizer {

Instance::Network::~Network() = default;

Implementation::Network::Network(Implementation& facade) : _facade(facade) {}

Implementation::Network::~Network() = default;

} // namespace Rurezizer
