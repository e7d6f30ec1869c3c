// The facade's notifications area: push notifications handed to the SDK.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Notifications {
public:
    virtual ~Notifications();
};

} // namespace Rurezizer
