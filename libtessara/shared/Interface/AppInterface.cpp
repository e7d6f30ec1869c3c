#include "shared/Interface/AppInterface.h"

namespace Rurezizer {

AppInterface::~AppInterface() = default;

void AppInterface::notifyCallPlaced(EventHistory::CallEvent::Pointer) {}

} // namespace Rurezizer
