// What every SQLite user of the SDK shares in the process: SQLite's temporary folder (the global
// sqlite3_temp_directory, set to the path service's temporary folder while any database of the SDK
// is open, and cleared when the last one closes, unless somebody else had set it first) and the
// names of the encrypting file systems ("confidential:" and four random letters or digits), each
// chosen and registered under one lock so that two databases opening at once never take the same.
//
// The object mapping's driver and the storages over BaseSqliteStorage both hold their databases
// through these, so the global setting has one owner and one lock.
//
// Thread: any.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_sqlite.h"

#include <memory>

namespace krel::sqlite {
class confidential_vfs;
}

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer::SqliteProcess {

// Counts one more open database; the first sets the temporary folder when nothing has set it. An
// exception from the path service leaves the count as it was and goes on to the caller.
void holdTempDirectory(const krel::weak_ptr<Filesystem::PathService>& pathService);
// Counts one database fewer; the last clears the folder it set.
void releaseTempDirectory() noexcept;

// A new encrypting file system under a free name, registered; false (both left empty) when no
// free name was found in 100 draws or the file system could not be made or registered.
bool registerConfidentialVfs(krel::array_const_ref<char> password, std::unique_ptr<krel::sqlite::confidential_vfs>& vfs,
                             krel::sqlite::vfs_registration& registration);

} // namespace Rurezizer::SqliteProcess
