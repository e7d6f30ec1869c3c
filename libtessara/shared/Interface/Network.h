// The facade's network area: network type, conditions and certificates.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Network {
public:
    virtual ~Network();
};

} // namespace Rurezizer
