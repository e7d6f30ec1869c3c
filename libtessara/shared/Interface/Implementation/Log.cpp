#include "shared/Interface/Implementation/Log.h"

namespace Rurezizer {

Instance::Log::~Log() = default;

Implementation::Log::Log() = default;

Implementation::Log::~Log() = default;

} // namespace Rurezizer
