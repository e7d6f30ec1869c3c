#include "shared/Interface/Implementation/Security.h"

namespace Rurezizer {

Instance::Security::~Security() = default;

Implementation::Security::Security(Implementation& facade) : _facade(facade) {}

Implementation::Security::~Security() = default;

} // namespace Rurezizer
