#include "shared/Interface/Implementation/Notifications.h"

namespace Rurezizer {

Instance::Notifications::~Notifications() = default;

Implementation::Notifications::Notifications(Implementation& facade) : _facade(facade) {}

Implementation::Notifications::~Notifications() = default;

} // namespace Rurezizer
