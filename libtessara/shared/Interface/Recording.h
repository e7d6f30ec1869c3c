// The facade's recording area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Recording {
public:
    virtual ~Recording();
};

} // namespace Rurezizer
