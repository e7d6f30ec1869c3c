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
// nothing built, so the next operation tries again. services_started closes stores built before, so
// that the next operation builds them over the stage's services.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/JsonStorage/Impl/BasicJsonStorageService.h"
#include "shared/JsonStorage/JsonStorageServicePersistent.h"

namespace Rurezizer::JsonStorage {

class JsonStorageServicePersistentImpl final
    : public BasicJsonStorageService<JsonStorageServicePersistentImpl, JsonStorageServicePersistent> {
public:
    JsonStorageServicePersistentImpl() = default;

    static constexpr bool storesBuiltOnFirstUse = true;
    static StoresFolder storesFolder();
};

extern template class BasicJsonStorageService<JsonStorageServicePersistentImpl, JsonStorageServicePersistent>;

} // namespace Rurezizer::JsonStorage
