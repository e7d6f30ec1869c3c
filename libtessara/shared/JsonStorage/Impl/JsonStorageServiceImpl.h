// The JSON storage of the SDK context: the stores "homescreen" and "testing" in the path service's
// getJsonStoragePath folder, under the key store's JSON-storage key.
//
// Registration (the SDK module, ContextBound stage): under JsonStorageService. Dependencies, resolved
// in this order and held weakly: Filesystem::PathService, Keychain::KeychainService. The stores are
// built in services_started, whose failure (no key, a database that cannot be opened, a store that
// cannot be created) fails the stage's start; the operations before a successful start raise
// krel::runtime_exception "JSON storage is not started".
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/JsonStorage/JsonStorageService.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::JsonStorage {

class JsonStorageController;

class JsonStorageServiceImpl : public JsonStorageService {
public:
    JsonStorageServiceImpl();
    // The stores go first, then the references.
    ~JsonStorageServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // JsonStorageService
    krel::belts::belt<krel::json2::object> getOnBelt(Store store) override;
    krel::json2::object get(Store store) override;
    void set(Store store, krel::json2::object document) override;
    void clear(Store store) override;

    // Empty until services_started has succeeded.
    JsonStorageController* controller() const noexcept { return _controller.get(); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Builds the stores; a second call replaces them (the old ones are closed first, since two
    // controllers may not share a folder).
    void services_started() override;

private:
    JsonStorageController& started();

    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<Keychain::KeychainService> _keychainService;
    krel::auto_ptr<JsonStorageController> _controller;
};

} // namespace Rurezizer::JsonStorage
