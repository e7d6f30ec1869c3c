// The SDK's security area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Security.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Security final : public Instance::Security {
public:
    explicit Security(Implementation& facade);
    ~Security() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
