// The facade's do-not-disturb area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::DND {
public:
    virtual ~DND();
};

} // namespace Rurezizer
