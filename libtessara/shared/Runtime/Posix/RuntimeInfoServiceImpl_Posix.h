// The runtime facts on Linux: the program's name from /proc/self/exe, the platform from uname(2),
// the version, build number and application id from the build configuration. Everything is read once, at
// construction.
//
// The machine identifier is the system's (/etc/machine-id, else /var/lib/dbus/machine-id); a system
// without one gets a random identifier made once and kept in the data folder ("machine-id"), so that it
// stays the same in later runs. It is never a fixed built-in value, which every such machine would
// share.
//
// Registered (by the SDK module) under Runtime::RuntimeInfoService in the platform step of the
// ContextFree stage; the desktop program registers its own layer over it first, which asks it
// through makePlatformRuntimeInfo (PlatformRuntimeInfo.h).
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
    // The built-in values of the build configuration (Desktop/BuildConfiguration), which the answers
    // come from; the packaging step may have patched them in the program's file.
    // The version that every build of this tree reports until a release sets its own.
    static constexpr const char* applicationVersion = "1.0.0.0";
    static constexpr std::uint32_t applicationBuildNumber = 0;

    // The application identifier of every build of this tree.
    static constexpr const char* applicationIdentifier = "org.rurezizer.softphone";
    // The short identifier that provisioning variables carry, the same in every installation.
    static constexpr const char* appIdentifier = "rurezizer-softphone";

    RuntimeInfoServiceImpl_Posix();
    // With the system's identifier files and the file that keeps a made identifier given (tests).
    RuntimeInfoServiceImpl_Posix(krel::array<krel::string> systemIdFiles, krel::string madeIdFile);
    // With the installation id kept in `dataFolder` and the machine id read from `machineIdFile` (tests).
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
    krel::string applicationId() override;
    // Raises krel::runtime_exception when no identifier can be read or kept.
    krel::string machineId() override;
    krel::string getAppId() override;
    krel::string getInstallId() override;
    krel::string getUniqueId() override;
    krel::string getDeviceModel() override;
    krel::string getBuildCommitId() override;
    // Worked out once the device has an identifier (which then never changes); while getUniqueId is
    // empty nothing is kept, so an identifier that appears later is the one the digest is made of.
    krel::string getDeviceAppIdHash() override;
    krel::string getLibraryVersion() override;

private:
    krel::optional<krel::filesystem2::path> _dataFolder; // none: the platform's
    krel::string _machineIdFile;
    std::mutex _installIdLock;
    krel::string _installId; // made on first use (_installIdLock)
    krel::string _appName;
    krel::string _platformVersion;
    krel::string _cpuArchitecture;
    krel::array<krel::string> _systemIdFiles;
    krel::string _madeIdFile; // empty: "machine-id" in the platform's data folder
    krel::string _machineId; // empty until first asked
    std::mutex _machineIdLock;
    std::mutex _deviceAppIdHashLock;
    krel::string _deviceAppIdHash; // empty until made of a present identifier (_deviceAppIdHashLock)
};

} // namespace Rurezizer::Runtime
