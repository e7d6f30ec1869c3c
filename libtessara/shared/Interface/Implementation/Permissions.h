// The SDK's permissions area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Permissions.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Permissions final : public Instance::Permissions {
public:
    explicit Permissions(Implementation& facade);
    ~Permissions() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
