#include "shared/Filesystem/Impl/PathServiceImpl.h"

#include "shared/Filesystem/PlatformPaths.h"

namespace Rurezizer::Filesystem {

using krel::filesystem2::path;

path PathServiceImpl::getBundlePath() {
    return platformBundlePath();
}
path PathServiceImpl::getDataPath() {
    return platformDataPath();
}
path PathServiceImpl::getFilesPath() {
    return platformFilesPath();
}
path PathServiceImpl::getCachePath() {
    return platformCachePath();
}
path PathServiceImpl::getTempPath() {
    return platformTempPath();
}
path PathServiceImpl::getTroubleshootingPath() {
    return platformTroubleshootingPath();
}
path PathServiceImpl::getPlatformDataPath() {
    return platformSecondaryDataPath();
}

path PathServiceImpl::getProvisionedPath() {
    return getDataPath() / "provisioned";
}
path PathServiceImpl::getGlobalExtProvPath() {
    return getDataPath() / "globalExtProv";
}
path PathServiceImpl::getKeyStorePath() {
    return getDataPath() / "_key_store";
}
path PathServiceImpl::getIpcPath() {
    return getDataPath() / "ipc";
}
path PathServiceImpl::getJaxterMessagingPath() {
    return getDataPath() / "jaxterMessaging";
}
path PathServiceImpl::getJaxterMessagingCachePath() {
    return getCachePath() / "jaxterMessaging";
}
path PathServiceImpl::getCookieJarPath() {
    return getDataPath() / "cookie_jar";
}
path PathServiceImpl::getBackupPath() {
    return getDataPath() / "backup";
}
path PathServiceImpl::getQuickDialImagesPath() {
    return getDataPath() / "qdimages";
}
path PathServiceImpl::getCallLogPath() {
    return getDataPath() / "callLog";
}
path PathServiceImpl::getCallLogMediaPath() {
    return getCachePath() / "callLogMedia";
}
path PathServiceImpl::getH2CachePath() {
    return getCachePath() / "h2";
}
path PathServiceImpl::getHomescreenLocalSettingsPath() {
    return getDataPath() / "homescreen-local-settings.json";
}
path PathServiceImpl::getDataRootPath() {
    return getDataPath();
}
path PathServiceImpl::getRestoreStagingPath() {
    return getDataPath() / "restoreStaging";
}
path PathServiceImpl::getJsonStoragePath() {
    return getDataPath() / "jsonStorage";
}
path PathServiceImpl::getJsonStoragePersistentPath() {
    return getDataPath() / "jsonStoragePersistent";
}
path PathServiceImpl::getVakCachePath() {
    return getCachePath() / "vakCache";
}

} // namespace Rurezizer::Filesystem
