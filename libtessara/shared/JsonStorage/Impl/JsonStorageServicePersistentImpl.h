// The JSON storage that outlives SDK contexts: the store "testing" in the path service's
// getJsonStoragePersistentPath folder, under the key store's JSON-storage key.
//
// Registration (the SDK module, ContextFree stage): under JsonStorageServicePersistent.
// Dependencies, resolved in this order and held weakly: Filesystem::PathService,
// Keychain::KeychainService.
//
// The stores are built by the first operation, not when the stage starts: the process-wide stage
// comes up before the settings, whose start is where a key store that cannot give keys is reported,
// and a failure in it would take every process-wide service down; and a process that never uses
// these stores never asks for their key nor makes their folder. A failed build (no key, a database
// that cannot be opened, a store that cannot be created) raises from that operation and leaves
// nothing built, so the next operation tries again.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/JsonStorage/JsonStorageServicePersistent.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::JsonStorage {

class JsonStorageController;

class JsonStorageServicePersistentImpl : public JsonStorageServicePersistent {
public:
    JsonStorageServicePersistentImpl();
    // The stores go first, then the references.
    ~JsonStorageServicePersistentImpl() override;

    static void registerService(krel::service_collection& bundle);

    // JsonStorageServicePersistent
    krel::belts::belt<krel::json2::object> getOnBelt(Store store) override;
    krel::json2::object get(Store store) override;
    void set(Store store, krel::json2::object document) override;
    void clear(Store store) override;

    // Empty until an operation has built the stores.
    JsonStorageController* controller() const noexcept { return _controller.get(); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Closes stores built before, so that the next operation builds them over the stage's services.
    void services_started() override;

private:
    JsonStorageController& stores();

    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<Keychain::KeychainService> _keychainService;
    krel::auto_ptr<JsonStorageController> _controller;
};

} // namespace Rurezizer::JsonStorage
