// The SDK's notifications area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Notifications.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Notifications final : public Instance::Notifications {
public:
    explicit Notifications(Implementation& facade);
    ~Notifications() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
