#include "shared/Interface/Implementation/DNS.h"

namespace Rurezizer {

Instance::DNS::~DNS() = default;

Implementation::DNS::DNS(Implementation& facade) : _facade(facade) {}

Implementation::DNS::~DNS() = default;

} // namespace Rurezizer
