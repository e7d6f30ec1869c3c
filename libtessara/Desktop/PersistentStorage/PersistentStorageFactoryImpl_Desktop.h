// The desktop's maker of the persistent store: a DesktopPersistentStorage over "persistentStorage.ini"
// in the path service's data folder.
//
// Registration (SDK module, the desktop step of the ContextFree stage): this class under
// PersistentStorageFactory (registerService). Dependency: Filesystem::PathService, held weakly.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/Filesystem/PathService.h"
#include "shared/PersistentStorage/PersistentStorageFactory.h"

namespace Rurezizer::PersistentStorage {

class PersistentStorageFactoryImpl_Desktop final : public PersistentStorageFactory {
public:
    PersistentStorageFactoryImpl_Desktop() = default;
    ~PersistentStorageFactoryImpl_Desktop() override;

    static void registerService(krel::service_collection& bundle);

    // PersistentStorageFactory
    // Raises krel::runtime_exception when the path service is gone.
    krel::auto_ptr<::PreferenceKeys::KeyStorage> create() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<Filesystem::PathService> _paths;
};

} // namespace Rurezizer::PersistentStorage
