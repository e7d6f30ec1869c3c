// The SDK's recording area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Recording.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Recording final : public Instance::Recording {
public:
    Recording();
    ~Recording() override;
};

} // namespace Rurezizer
