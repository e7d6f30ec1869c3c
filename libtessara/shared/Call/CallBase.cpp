#include "shared/Call/CallBase.h"

namespace Call {

Base::~Base() = default;

} // namespace Call
