// The facade's permissions area: while it exists, the permission manager's requests reach the
// observer's requestPermission. A request that comes while no observer is registered is left to the
// permission manager.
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
