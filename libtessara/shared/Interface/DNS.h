// The facade's DNS area: SRV look-ups through the SDK's own DNS client.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::DNS {
public:
    virtual ~DNS();
};

} // namespace Rurezizer
