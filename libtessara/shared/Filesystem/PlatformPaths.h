// The platform's root folders, asked by the shared path service and by code that needs a root before
// any service exists. The platform layer defines them (on this system
// Impl/Posix/PathServiceImpl_Posix.cpp, from the XDG base directories); the ones marked "created" make
// the folder, mode 0700, when it is missing and still return it when that fails (the caller's first
// file operation then reports the failure).
//
// Thread: any, as long as no thread changes the environment meanwhile.
#pragma once

#include "krel_filesystem_path.h"

namespace Rurezizer::Filesystem {

// The folder of the running program.
krel::filesystem2::path platformBundlePath();
// Created.
krel::filesystem2::path platformDataPath();
// Created (the last level only).
krel::filesystem2::path platformFilesPath();
// Not created.
krel::filesystem2::path platformCachePath();
// Created.
krel::filesystem2::path platformTempPath();
// Created.
krel::filesystem2::path platformTroubleshootingPath();
krel::filesystem2::path platformSecondaryDataPath();
// The data folder's "Shared" folder. Not created.
krel::filesystem2::path platformSharedPath();
// The folder that holds the diagnostic data (its "DiagnosticData" folder): the troubleshooting
// folder. Created.
krel::filesystem2::path platformDiagnosticsPath();
// The troubleshooting folder's "Logs" folder. Created.
krel::filesystem2::path platformLogsPath();
// The data folder. Created.
krel::filesystem2::path platformContactsPath();

} // namespace Rurezizer::Filesystem
