#include "shared/Interface/Implementation/State.h"

namespace Rurezizer {

Instance::State::~State() = default;

Implementation::State::State() = default;

Implementation::State::~State() = default;

} // namespace Rurezizer
