// The SDK's DNS area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/DNS.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::DNS final : public Instance::DNS {
public:
    explicit DNS(Implementation& facade);
    ~DNS() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
