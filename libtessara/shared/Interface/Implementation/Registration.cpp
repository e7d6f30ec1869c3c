#include "shared/Interface/Implementation/Registration.h"

namespace Rurezizer {

Instance::Registration::~Registration() = default;

Implementation::Registration::Registration(Implementation& facade) : _facade(facade) {}

Implementation::Registration::~Registration() = default;

} // namespace Rurezizer
