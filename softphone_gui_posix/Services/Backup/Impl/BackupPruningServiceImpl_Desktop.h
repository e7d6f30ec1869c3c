// The desktop's backup pruning: the program keeps no backups yet, so there is nothing to prune.
//
// Registration (desktop module, ContextFree stage): one object under BackupPruningService_Cloud and
// BackupPruningService.
//
// Thread: the GUI thread.
#pragma once

#include "Services/Backup/BackupPruningService.h"

namespace Rurezizer::Backup {

class BackupPruningServiceImpl_Desktop final : public BackupPruningService_Cloud {
public:
    static void registerService(krel::service_collection& bundle);
};

} // namespace Rurezizer::Backup
