// Whether the user or the system granted the application a permission, and the request for one.
// Platforms without a permission model answer "not granted"; a request completes only when someone
// has installed a request handler (the SDK facade, which asks the application) and answers it.
//
// Registration: the SDK module's platform ContextFree stage, under this interface.
// Thread: the main thread.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"

#include <utility>
#include "krel_service_locator.h"
#include "shared/Permissions/PermissionKind.h"

namespace Rurezizer {

class PermissionManager : public virtual krel::service_base {
public:
    // Receives a request and the completion to call with the answer, at once or later.
    using RequestHandler = krel::callback<void(Permissions::PermissionKind, krel::callback<void(bool)>)>;

    // The single handler: installing replaces the earlier one, an empty one removes it.
    void setRequestHandler(RequestHandler handler) { _requestHandler = std::move(handler); }
    bool hasRequestHandler() const noexcept { return static_cast<bool>(_requestHandler); }

    virtual bool isGranted(Permissions::PermissionKind kind) = 0;
    // Releasing the handle drops the completion unrun.
    [[nodiscard]] virtual krel::handle2 request(Permissions::PermissionKind kind, krel::callback<void(bool)> completion) = 0;

protected:
    const RequestHandler& requestHandler() const noexcept { return _requestHandler; }

private:
    RequestHandler _requestHandler;
};

} // namespace Rurezizer
