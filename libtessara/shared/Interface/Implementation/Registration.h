// The SDK's registration area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Registration.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Registration final : public Instance::Registration {
public:
    explicit Registration(Implementation& facade);
    ~Registration() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
