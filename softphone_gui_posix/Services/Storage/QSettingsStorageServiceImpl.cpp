#include "Services/Storage/QSettingsStorageServiceImpl.h"

#include "Rurezizer/Utils/Storage/QSettingsStorage.h"
#include "krel_exception.h"
#include "krel_location.h"

namespace Rurezizer::Storage {

QSettingsStorageServiceImpl::QSettingsStorageServiceImpl() = default;

// The stores sync what is still pending as they go.
QSettingsStorageServiceImpl::~QSettingsStorageServiceImpl() = default;

void QSettingsStorageServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<QSettingsStorageServiceImpl, QSettingsStorageService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<QSettingsStorageServiceImpl>());
        }));
}

QSettingsStorage& QSettingsStorageServiceImpl::getRegularStorage() {
    if (!_regular)
        _regular = std::make_unique<QSettingsStorage>(paths()->getDataPath() / krel::string_ref(regularFileName));
    return *_regular;
}

QSettingsStorage& QSettingsStorageServiceImpl::getPersistentStorage() {
    if (!_persistent)
        _persistent = std::make_unique<QSettingsStorage>(paths()->persistentStorageIniPath());
    return *_persistent;
}

void QSettingsStorageServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService_Desktop>();
}

krel::shared_ptr<Filesystem::PathService_Desktop> QSettingsStorageServiceImpl::paths() const {
    krel::shared_ptr<Filesystem::PathService_Desktop> paths = _paths.lock();
    if (!paths)
        krel::raise(krel::runtime_exception("The settings stores have no path service"), KREL_LOCATION);
    return paths;
}

} // namespace Rurezizer::Storage
