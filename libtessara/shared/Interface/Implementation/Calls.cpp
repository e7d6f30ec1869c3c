#include "shared/Interface/Implementation/Calls.h"

namespace Rurezizer {

Instance::Calls::~Calls() = default;

Instance::Calls::Conferences::~Conferences() = default;

Implementation::Calls::Calls(Implementation& facade) : _facade(facade) {
    _conferences = std::make_unique<Conferences>(facade);
}

Implementation::Calls::~Calls() = default;

Implementation::Calls::Conferences::Conferences(Implementation& facade) : _facade(facade) {}

Implementation::Calls::Conferences::~Conferences() = default;

} // namespace Rurezizer
