// The facade's log area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Log {
public:
    virtual ~Log();
};

} // namespace Rurezizer
