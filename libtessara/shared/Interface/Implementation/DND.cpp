#include "shared/Interface/Implementation/DND.h"

namespace Rurezizer {

Instance::DND::~DND() = default;

Implementation::DND::DND(Implementation& facade) : _facade(facade) {}

Implementation::DND::~DND() = default;

} // namespace Rurezizer
