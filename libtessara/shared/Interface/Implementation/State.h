// The SDK's state area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/State.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::State final : public Instance::State {
public:
    State();
    ~State() override;
};

} // namespace Rurezizer
