#include "shared/JsonStorage/Impl/JsonStorageServiceImpl.h"

#include "shared/Filesystem/PathService.h"

namespace Rurezizer::JsonStorage {

StoresFolder JsonStorageServiceImpl::storesFolder() { return &Filesystem::PathService::getJsonStoragePath; }

} // namespace Rurezizer::JsonStorage
