// The facade's state area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::State {
public:
    virtual ~State();
};

} // namespace Rurezizer
