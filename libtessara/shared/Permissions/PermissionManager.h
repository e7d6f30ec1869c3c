// Whether the user or the system granted the application a permission, and the request for one.
// Platforms without a permission model answer "not granted" and never complete a request.
//
// Registration: the SDK module's platform ContextFree stage, under this interface.
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "shared/Permissions/PermissionKind.h"

namespace Rurezizer {

class PermissionManager : public virtual krel::service_base {
public:
    virtual bool isGranted(Permissions::PermissionKind kind) = 0;
    // Releasing the handle drops the completion unrun.
    [[nodiscard]] virtual krel::handle2 request(Permissions::PermissionKind kind, krel::callback<void(bool)> completion) = 0;
};

} // namespace Rurezizer
