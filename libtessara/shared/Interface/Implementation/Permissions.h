// The SDK's permissions area behind the facade: installs itself as the permission manager's request
// handler and hands each request to the observer registered at that moment. Its destructor removes
// the handler again (when the permission manager is still there), so no request reaches a facade
// that is gone.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Permissions.h"
#include "shared/Interface/Implementation/Implementation.h"

#include "krel_shared_ptr.h"

namespace Rurezizer {

class PermissionManager;

class Implementation::Permissions final : public Instance::Permissions {
public:
    explicit Permissions(Implementation& facade);
    ~Permissions() override;

private:
    Implementation& _facade; // outlives this area
    krel::weak_ptr<PermissionManager> _manager;
};

} // namespace Rurezizer
