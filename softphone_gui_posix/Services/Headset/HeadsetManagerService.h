// The manager of the connected headsets and their call buttons. Its operations come with the headset
// integrations; until then callers can already find the service.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Headset {

class HeadsetManagerService : public virtual krel::service_base {};

} // namespace Rurezizer::Headset
