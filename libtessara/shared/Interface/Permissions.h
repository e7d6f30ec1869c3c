// The facade's permissions area: permission requests relayed to the observer.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Permissions {
public:
    virtual ~Permissions();
};

} // namespace Rurezizer
