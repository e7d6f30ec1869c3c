#include "shared/Interface/Implementation/Recording.h"

namespace Rurezizer {

Instance::Recording::~Recording() = default;

Implementation::Recording::Recording() = default;

Implementation::Recording::~Recording() = default;

} // namespace Rurezizer
