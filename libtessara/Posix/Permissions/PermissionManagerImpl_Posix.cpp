#include "Posix/Permissions/PermissionManagerImpl_Posix.h"

namespace Rurezizer {

void PermissionManagerImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PermissionManagerImpl_Posix, PermissionManager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PermissionManagerImpl_Posix>()); }));
}

} // namespace Rurezizer
