// The JSON storage of the SDK context: the stores "homescreen" and "testing" in the path service's
// getJsonStoragePath folder, under the key store's JSON-storage key.
//
// Registration (the SDK module, ContextBound stage): under JsonStorageService. Dependencies, resolved
// in this order and held weakly: Filesystem::PathService, Keychain::KeychainService. The stores are
// built in services_started, whose failure (no key, a database that cannot be opened, a store that
// cannot be created) fails the stage's start; the operations before a successful start raise
// krel::runtime_exception "JSON storage is not started". A second services_started replaces the
// stores (the old ones are closed first).
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/JsonStorage/Impl/BasicJsonStorageService.h"
#include "shared/JsonStorage/JsonStorageService.h"

namespace Rurezizer::JsonStorage {

class JsonStorageServiceImpl final : public BasicJsonStorageService<JsonStorageServiceImpl, JsonStorageService> {
public:
    JsonStorageServiceImpl() = default;

    static constexpr bool storesBuiltOnFirstUse = false;
    static StoresFolder storesFolder();
};

extern template class BasicJsonStorageService<JsonStorageServiceImpl, JsonStorageService>;

} // namespace Rurezizer::JsonStorage
