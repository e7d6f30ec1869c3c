// The facade's events area: the event history and posting new events.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Events {
public:
    virtual ~Events();
};

} // namespace Rurezizer
