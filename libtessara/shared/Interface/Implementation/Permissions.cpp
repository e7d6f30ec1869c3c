#include "shared/Interface/Implementation/Permissions.h"

namespace Rurezizer {

Instance::Permissions::~Permissions() = default;

Implementation::Permissions::Permissions(Implementation& facade) : _facade(facade) {}

Implementation::Permissions::~Permissions() = default;

} // namespace Rurezizer
