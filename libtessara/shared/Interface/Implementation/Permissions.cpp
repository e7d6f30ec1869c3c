#include "shared/Interface/Implementation/Permissions.h"

#include "shared/Interface/Observer.h"
#include "shared/Permissions/PermissionManager.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

Instance::Permissions::~Permissions() = default;

Implementation::Permissions::Permissions(Implementation& facade)
    : _facade(facade), _manager(SdkServiceHolder::get<PermissionManager>(KREL_LOCATION)) {
    if (const auto manager = _manager.lock())
        manager->setRequestHandler(PermissionManager::RequestHandler(
            [this](Rurezizer::Permissions::PermissionKind kind, krel::callback<void(bool)> answer) {
                // Without an observer the request stays unanswered here; the manager decides.
                if (Observer* observer = _facade.observer())
                    observer->requestPermission(kind, answer);
            }));
}

Implementation::Permissions::~Permissions() {
    if (const auto manager = _manager.lock())
        manager->setRequestHandler({});
}

} // namespace Rurezizer
