#include "shared/Interface/Implementation/Events.h"

namespace Rurezizer {

Instance::Events::~Events() = default;

Implementation::Events::Events(Implementation& facade) : _facade(facade) {}

Implementation::Events::~Events() = default;

} // namespace Rurezizer
