// The runtime facts on Linux: the program's name from /proc/self/exe, the platform from uname(2),
// the version and build number from the build's constants. Everything is read once, at
// construction.
//
// The machine identifier is the system's (/etc/machine-id, else /var/lib/dbus/machine-id); a system
// without one gets a random identifier made once and kept in the data folder ("machine-id"), so that it
// stays the same in later runs. It is never a fixed built-in value, which every such machine would
// share.
//
// Registered (by the SDK module) under Runtime::RuntimeInfoService in the platform step of the
// ContextFree stage.
//
// Thread: any; the answers never change.
#pragma once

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

    // The application identifier of every build of this tree.
    static constexpr const char* applicationIdentifier = "org.rurezizer.softphone";

    RuntimeInfoServiceImpl_Posix();
    // With the system's identifier files and the file that keeps a made identifier given (tests).
    RuntimeInfoServiceImpl_Posix(krel::array<krel::string> systemIdFiles, krel::string madeIdFile);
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

private:
    krel::string _appName;
    krel::string _platformVersion;
    krel::string _cpuArchitecture;
    krel::array<krel::string> _systemIdFiles;
    krel::string _madeIdFile; // empty: "machine-id" in the platform's data folder
    krel::string _machineId; // empty until first asked
    std::mutex _machineIdLock;
};

} // namespace Rurezizer::Runtime
