// Facts about the running program (edition, versions, device) for the SDK's services. Nothing asks it
// anything yet: the settings file only keeps a reference to it for the services built on it later.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Runtime {

class RuntimeInfoService : public virtual krel::service_base {};

} // namespace Rurezizer::Runtime
