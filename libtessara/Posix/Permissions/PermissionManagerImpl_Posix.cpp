#include "Posix/Permissions/PermissionManagerImpl_Posix.h"

namespace Rurezizer {

void PermissionManagerImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PermissionManagerImpl_Posix, PermissionManager>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PermissionManagerImpl_Posix>()); }));
}

krel::handle2 PermissionManagerImpl_Posix::request(Permissions::PermissionKind kind,
                                                  krel::callback<void(bool)> completion) {
    if (!requestHandler() || !completion)
        return {};
    // The answer may come after the requester let go of its handle: it is dropped then.
    auto wanted = krel::make_shared<bool>(true);
    krel::weak_ptr<bool> stillWanted = wanted;
    const RequestHandler handler = requestHandler();
    handler(kind, krel::callback<void(bool)>([stillWanted, completion](bool granted) {
        if (const auto live = stillWanted.lock(); live && *live)
            completion(granted);
    }));
    return krel::handle2(wanted);
}

} // namespace Rurezizer
