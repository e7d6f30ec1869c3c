// Rurezizer::Filesystem::PathService: where every part of the SDK keeps its files. Each operation
// names one folder (or, for getHomescreenLocalSettingsPath, one file) and returns it by value; none
// of them creates or checks anything unless its implementation says so.
//
// Thread: no state; the implementations are safe on any thread that the platform's roots allow.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_service_locator.h"

namespace Rurezizer::Filesystem {

// The base is virtual: the desktop and platform interfaces extend this one, and one object answers
// for all of them.
class PathService : public virtual krel::service_base {
public:
    ~PathService() override = default;

    // Files shipped with the application (read-only).
    virtual krel::filesystem2::path getBundlePath() = 0;
    // The application's data root.
    virtual krel::filesystem2::path getDataPath() = 0;
    virtual krel::filesystem2::path getProvisionedPath() = 0;
    virtual krel::filesystem2::path getGlobalExtProvPath() = 0;
    // Files the user sees.
    virtual krel::filesystem2::path getFilesPath() = 0;
    virtual krel::filesystem2::path getKeyStorePath() = 0;
    // The cache root.
    virtual krel::filesystem2::path getCachePath() = 0;
    virtual krel::filesystem2::path getTempPath() = 0;
    virtual krel::filesystem2::path getTroubleshootingPath() = 0;
    // A second data location of the platform's choice.
    virtual krel::filesystem2::path getPlatformDataPath() = 0;
    virtual krel::filesystem2::path getIpcPath() = 0;
    virtual krel::filesystem2::path getJaxterMessagingPath() = 0;
    virtual krel::filesystem2::path getJaxterMessagingCachePath() = 0;
    virtual krel::filesystem2::path getCookieJarPath() = 0;
    virtual krel::filesystem2::path getBackupPath() = 0;
    virtual krel::filesystem2::path getQuickDialImagesPath() = 0;
    virtual krel::filesystem2::path getCallLogPath() = 0;
    virtual krel::filesystem2::path getCallLogMediaPath() = 0;
    virtual krel::filesystem2::path getH2CachePath() = 0;
    // A file, not a folder.
    virtual krel::filesystem2::path getHomescreenLocalSettingsPath() = 0;
    // The same as getDataPath.
    virtual krel::filesystem2::path getDataRootPath() = 0;
    virtual krel::filesystem2::path getRestoreStagingPath() = 0;
    virtual krel::filesystem2::path getJsonStoragePath() = 0;
    virtual krel::filesystem2::path getJsonStoragePersistentPath() = 0;
    virtual krel::filesystem2::path getVakCachePath() = 0;
};

} // namespace Rurezizer::Filesystem
