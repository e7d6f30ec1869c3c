// The facade's audio area: devices, volumes and muting.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Audio {
public:
    virtual ~Audio();
};

} // namespace Rurezizer
