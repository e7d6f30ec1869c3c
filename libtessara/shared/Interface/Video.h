// The facade's video area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Video {
public:
    virtual ~Video();
};

} // namespace Rurezizer
