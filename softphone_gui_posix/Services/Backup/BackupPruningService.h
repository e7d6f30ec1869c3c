// The pruning of old configuration backups, and its cloud-edition face. Its operations come with the
// backups themselves; until then callers can already find the service under both names.
//
// Thread: the GUI thread.
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Backup {

class BackupPruningService : public virtual krel::service_base {};

class BackupPruningService_Cloud : public virtual BackupPruningService {};

} // namespace Rurezizer::Backup
