#include "shared/JsonStorage/Impl/JsonStorageServicePersistentImpl.h"

#include "shared/Filesystem/PathService.h"

namespace Rurezizer::JsonStorage {

StoresFolder JsonStorageServicePersistentImpl::storesFolder() {
    return &Filesystem::PathService::getJsonStoragePersistentPath;
}

} // namespace Rurezizer::JsonStorage
