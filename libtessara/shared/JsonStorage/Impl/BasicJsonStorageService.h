// The JSON storage services' one implementation: the named stores of the service's Store enumeration,
// each a document in a folder of the path service's, kept under the key store's JSON-storage key.
// The service classes (JsonStorageServiceImpl, JsonStorageServicePersistentImpl) derive from it and
// say where their stores live and when they are built:
//   static constexpr bool storesBuiltOnFirstUse;   false: services_started builds them and an
//                                                  operation before raises "JSON storage is not
//                                                  started"; true: the first operation builds them
//                                                  and services_started closes what was built
//   static StoresFolder storesFolder();            the path service's operation that gives the folder
//
// Dependencies, resolved in this order and held weakly: Filesystem::PathService,
// Keychain::KeychainService. A failed build (no key, a database that cannot be opened, a store that
// cannot be created) raises and leaves nothing built.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_belts.h"
#include "krel_filesystem_path.h"
#include "krel_json2.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::JsonStorage {

class JsonStorageController;

using StoresFolder = krel::filesystem2::path (Filesystem::PathService::*)();

template <class Self, class Service> class BasicJsonStorageService : public Service {
public:
    using Store = typename Service::Store;

    // The stores go first, then the references.
    ~BasicJsonStorageService() override;

    // Registers Self under Service.
    static void registerService(krel::service_collection& bundle);

    // Service. The store's name is taken before the stores are built or asked for: a value outside
    // the enumeration raises and builds nothing.
    krel::belts::belt<krel::json2::object> getOnBelt(Store store) override;
    krel::json2::object get(Store store) override;
    void set(Store store, krel::json2::object document) override;
    void clear(Store store) override;

    // Empty until the stores are built.
    JsonStorageController* controller() const noexcept { return _controller.get(); }

protected:
    BasicJsonStorageService();

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Closes stores built before (two controllers may not share a folder), then builds them anew
    // unless they are built on first use.
    void services_started() override;

private:
    JsonStorageController& stores();
    void build();

    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<Keychain::KeychainService> _keychainService;
    krel::auto_ptr<JsonStorageController> _controller;
};

} // namespace Rurezizer::JsonStorage
