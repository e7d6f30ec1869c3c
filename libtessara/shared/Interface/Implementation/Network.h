// The SDK's network area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Network.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Network final : public Instance::Network {
public:
    explicit Network(Implementation& facade);
    ~Network() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
