#include "shared/Interface/Implementation/System.h"

namespace Rurezizer {

Instance::System::~System() = default;

Implementation::System::System() = default;

Implementation::System::~System() = default;

} // namespace Rurezizer
