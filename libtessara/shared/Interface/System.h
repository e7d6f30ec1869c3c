// The facade's system area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::System {
public:
    virtual ~System();
};

} // namespace Rurezizer
