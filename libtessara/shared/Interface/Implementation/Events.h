// The SDK's events area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Events.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Events final : public Instance::Events {
public:
    explicit Events(Implementation& facade);
    ~Events() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
