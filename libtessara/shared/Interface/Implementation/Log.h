// The SDK's log area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Log.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Log final : public Instance::Log {
public:
    Log();
    ~Log() override;
};

} // namespace Rurezizer
