/*
 * Hands the service collection a factory that makes the desktop pruning object with no arguments
 * and offers it under both of its interface types.
 */
#include "Services/Backup/Impl/BackupPruningServiceImpl_Desktop.h"

namespace Rurezizer::Backup {

void BackupPruningServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<BackupPruningServiceImpl_Desktop, BackupPruningService_Cloud, BackupPruningService>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BackupPruningServiceImpl_Desktop>()); }));
}

} // namespace Rurezizer::Backup
