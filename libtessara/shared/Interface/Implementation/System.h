// The SDK's system area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/System.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::System final : public Instance::System {
public:
    System();
    ~System() override;
};

} // namespace Rurezizer
