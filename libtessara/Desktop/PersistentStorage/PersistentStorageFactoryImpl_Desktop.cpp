/*
 * Creates the persistent key store over a file in the data folder. The service locator builds the
 * factory through the registered function and then hands it the path service, which has to happen
 * before create is called. Only a weak reference is held, so create checks it each time.
 */
#include "Desktop/PersistentStorage/PersistentStorageFactoryImpl_Desktop.h"

#include "krel_exception.h"
#include "krel_location.h"

#include "Desktop/PersistentStorage/DesktopPersistentStorage.h"

namespace Rurezizer::PersistentStorage {

PersistentStorageFactoryImpl_Desktop::~PersistentStorageFactoryImpl_Desktop() = default;

void PersistentStorageFactoryImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<PersistentStorageFactoryImpl_Desktop, PersistentStorageFactory>([] {
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<PersistentStorageFactoryImpl_Desktop>());
        }));
}

krel::auto_ptr<::PreferenceKeys::KeyStorage> PersistentStorageFactoryImpl_Desktop::create() {
    const krel::shared_ptr<Filesystem::PathService> paths = _paths.lock();
    if (!paths)
        krel::raise(krel::runtime_exception("Trying to create the persistent storage without a path service"),
                    KREL_LOCATION);
    // The caller owns the new store. Its path is fixed here, so a later change of data folder does
    // not affect it; no file is read or made until the first access.
    return krel::auto_ptr<::PreferenceKeys::KeyStorage>(new DesktopPersistentStorage(
        paths->getDataPath() / krel::string_ref(DesktopPersistentStorage::fileName)));
}

void PersistentStorageFactoryImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
}

} // namespace Rurezizer::PersistentStorage
