// The runtime facts on Linux: the program's name from /proc/self/exe, the platform from uname(2),
// the version and build number from the build's constants. Everything is read once, at
// construction.
//
// Registered (by the SDK module) under Runtime::RuntimeInfoService in the platform step of the
// ContextFree stage.
//
// Thread: any; the answers never change.
#pragma once

#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Runtime/RuntimeInfoService.h"

#include <mutex>

namespace Rurezizer::Runtime {

class RuntimeInfoServiceImpl_Posix final : public RuntimeInfoService {
public:
    // The version that every build of this tree reports until a release sets its own.
    static constexpr const char* applicationVersion = "1.0.0.0";
    static constexpr std::uint32_t applicationBuildNumber = 0;

    static constexpr const char* applicationId = "rurezizer-softphone";

    // The installation id lives in the platform's data folder.
    RuntimeInfoServiceImpl_Posix();
    // The installation id lives in `dataFolder`; the machine id is read from `machineIdFile`.
    RuntimeInfoServiceImpl_Posix(krel::filesystem2::path dataFolder, krel::string machineIdFile);
    ~RuntimeInfoServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // RuntimeInfoService
    krel::string getAppName() override;
    krel::string getVersion() override;
    std::uint32_t getBuildNumber() override;
    std::int32_t getBuildFlavor() override;
    krel::string getPlatformName() override;
    krel::string getPlatformVersion() override;
    krel::string getCpuArchitecture() override;
    krel::string getAppId() override;
    krel::string getInstallId() override;
    krel::string getUniqueId() override;
    krel::string getDeviceModel() override;

private:
    krel::optional<krel::filesystem2::path> _dataFolder; // none: the platform's
    krel::string _machineIdFile;
    std::mutex _installIdLock;
    krel::string _installId; // made on first use (_installIdLock)
    krel::string _appName;
    krel::string _platformVersion;
    krel::string _cpuArchitecture;
};

} // namespace Rurezizer::Runtime
