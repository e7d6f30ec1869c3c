// The desktop has no permission prompt the SDK could drive: nothing counts as granted. A request goes
// to the installed request handler; without one it is dropped (its completion never runs), so a
// caller keeps working without the permission.
#pragma once

#include "shared/Permissions/PermissionManager.h"

namespace Rurezizer {

class PermissionManagerImpl_Posix final : public PermissionManager {
public:
    static void registerService(krel::service_collection& bundle);

    bool isGranted(Permissions::PermissionKind) override { return false; }
    krel::handle2 request(Permissions::PermissionKind kind, krel::callback<void(bool)> completion) override;
};

} // namespace Rurezizer
