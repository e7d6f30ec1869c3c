// The desktop's folders, every one below a folder of the test: "<root>/<name>" for each operation
// (tempAssetsPath is "<root>/temp/assets"), created where the SDK's service creates them; temporary
// names "<type>-<n><suffix>".
#pragma once

#include "Desktop/Filesystem/PathService_Desktop.h"
#include "krel_filesystem_path.h"

#include <filesystem>
#include <string>

namespace desktop_paths_test {

class FakePaths final : public Rurezizer::Filesystem::PathService_Desktop {
public:
    explicit FakePaths(std::string root) : _root(std::move(root)) {}

    krel::filesystem2::path at(const std::string& name, bool create = false) {
        const std::string full = _root + "/" + name;
        if (create)
            std::filesystem::create_directories(full);
        return krel::filesystem2::path(krel::string_ref(full.c_str()));
    }

    // PathService
    krel::filesystem2::path getBundlePath() override { return at("bundle"); }
    krel::filesystem2::path getDataPath() override { return at("data"); }
    krel::filesystem2::path getProvisionedPath() override { return at("provisioned"); }
    krel::filesystem2::path getGlobalExtProvPath() override { return at("extprov"); }
    krel::filesystem2::path getFilesPath() override { return at("files"); }
    krel::filesystem2::path getKeyStorePath() override { return at("keys"); }
    krel::filesystem2::path getCachePath() override { return at("cache"); }
    krel::filesystem2::path getTempPath() override { return at("temp"); }
    krel::filesystem2::path getTroubleshootingPath() override { return at("troubleshooting"); }
    krel::filesystem2::path getPlatformDataPath() override { return at("platform"); }
    krel::filesystem2::path getIpcPath() override { return at("ipc"); }
    krel::filesystem2::path getJaxterMessagingPath() override { return at("messaging"); }
    krel::filesystem2::path getJaxterMessagingCachePath() override { return at("messagingCache"); }
    krel::filesystem2::path getCookieJarPath() override { return at("cookies"); }
    krel::filesystem2::path getBackupPath() override { return at("backup"); }
    krel::filesystem2::path getQuickDialImagesPath() override { return at("quickDial"); }
    krel::filesystem2::path getCallLogPath() override { return at("callLog"); }
    krel::filesystem2::path getCallLogMediaPath() override { return at("callLogMedia"); }
    krel::filesystem2::path getH2CachePath() override { return at("h2"); }
    krel::filesystem2::path getHomescreenLocalSettingsPath() override { return at("homescreen"); }
    krel::filesystem2::path getDataRootPath() override { return at("dataRoot"); }
    krel::filesystem2::path getRestoreStagingPath() override { return at("restore"); }
    krel::filesystem2::path getJsonStoragePath() override { return at("json"); }
    krel::filesystem2::path getJsonStoragePersistentPath() override { return at("jsonPersistent"); }
    krel::filesystem2::path getVakCachePath() override { return at("vak"); }

    // PathService_Desktop
    krel::filesystem2::path sharedPath() override { return at("shared"); }
    krel::filesystem2::path persistentStorageIniPath() override { return at("persistentStorage.ini"); }
    krel::filesystem2::path logsPath() override { return at("logs", true); }
    krel::filesystem2::path ipcDownloadPath() override { return at("ipcDownload"); }
    krel::filesystem2::path updatePath() override { return at("update"); }
    krel::filesystem2::path urlAssetsPath() override { return at("cache/urlAssets"); }
    krel::filesystem2::path voicemailPath() override { return at("voicemail", true); }
    krel::filesystem2::path attachmentsPath() override { return at("attachments"); }
    krel::filesystem2::path callRecordingsPath() override { return at("recordings", true); }
    krel::filesystem2::path troubleshootExportPath() override { return at("temp/troubleshootExport", true); }
    // Created unless something else stands in its place.
    krel::filesystem2::path tempAssetsPath() override {
        std::error_code ignored;
        std::filesystem::create_directories(_root + "/temp/assets", ignored);
        return at("temp/assets");
    }
    krel::filesystem2::path tempMediaPath() override { return at("temp/media", true); }
    krel::filesystem2::path tempFilePath(TempType type, krel::array_const_ref<char> suffix) override {
        const std::string folder = type == TempType::asset() ? "temp/assets" : "temp/media";
        const std::string name = std::string(type.to_string().data(), static_cast<std::size_t>(type.to_string().size())) +
                                 "-" + std::to_string(++_made) + std::string(suffix.data(), static_cast<std::size_t>(suffix.size()));
        (void)tempAssetsPath();
        return at(folder + "/" + name);
    }

private:
    std::string _root;
    int _made = 0;
};

} // namespace desktop_paths_test
