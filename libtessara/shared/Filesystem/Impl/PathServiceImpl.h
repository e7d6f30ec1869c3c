// The shared path service: the platform's roots come from the platform hooks (PlatformPaths.h), and
// every other location is one fixed name below the data root or the cache root. The roots are asked
// through the virtual operations, so a subclass that moves a root moves every location below it.
//
// Nothing is created or checked here; callers create the folders they need.
//
// Registered by the SDK module under Rurezizer::Filesystem::PathService (context-free stage).
// Thread: no state; any thread.
#pragma once

#include "shared/Filesystem/PathService.h"

namespace Rurezizer::Filesystem {

class PathServiceImpl : public virtual PathService {
public:
    PathServiceImpl() = default;
    ~PathServiceImpl() override = default;

    // PathService
    krel::filesystem2::path getBundlePath() override;
    krel::filesystem2::path getDataPath() override;
    krel::filesystem2::path getProvisionedPath() override;
    krel::filesystem2::path getGlobalExtProvPath() override;
    krel::filesystem2::path getFilesPath() override;
    krel::filesystem2::path getKeyStorePath() override;
    krel::filesystem2::path getCachePath() override;
    krel::filesystem2::path getTempPath() override;
    krel::filesystem2::path getTroubleshootingPath() override;
    krel::filesystem2::path getPlatformDataPath() override;
    krel::filesystem2::path getIpcPath() override;
    krel::filesystem2::path getJaxterMessagingPath() override;
    krel::filesystem2::path getJaxterMessagingCachePath() override;
    krel::filesystem2::path getCookieJarPath() override;
    krel::filesystem2::path getBackupPath() override;
    krel::filesystem2::path getQuickDialImagesPath() override;
    krel::filesystem2::path getCallLogPath() override;
    krel::filesystem2::path getCallLogMediaPath() override;
    krel::filesystem2::path getH2CachePath() override;
    krel::filesystem2::path getHomescreenLocalSettingsPath() override;
    krel::filesystem2::path getDataRootPath() override;
    krel::filesystem2::path getRestoreStagingPath() override;
    krel::filesystem2::path getJsonStoragePath() override;
    krel::filesystem2::path getJsonStoragePersistentPath() override;
    krel::filesystem2::path getVakCachePath() override;
};

} // namespace Rurezizer::Filesystem
