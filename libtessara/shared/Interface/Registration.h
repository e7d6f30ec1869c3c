// The facade's registration area: accounts, their state and their services.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Registration {
public:
    virtual ~Registration();
};

} // namespace Rurezizer
