#include "shared/Calls/CallBase.h"

namespace Call {

Base::~Base() = default;

} // namespace Call
