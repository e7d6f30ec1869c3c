// The runtime facts on Linux: the program's name from /proc/self/exe, the platform from uname(2),
// the version and build number from the build's constants. Everything is read once, at
// construction.
//
// Registered (by the SDK module) under Runtime::RuntimeInfoService in the platform step of the
// ContextFree stage.
//
// Thread: any; the answers never change.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Runtime {

class RuntimeInfoServiceImpl_Posix final : public RuntimeInfoService {
public:
    // The version that every build of this tree reports until a release sets its own.
    static constexpr const char* applicationVersion = "1.0.0.0";
    static constexpr std::uint32_t applicationBuildNumber = 0;

    RuntimeInfoServiceImpl_Posix();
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
    krel::string getBuildCommitId() override;

private:
    krel::string _appName;
    krel::string _platformVersion;
    krel::string _cpuArchitecture;
};

} // namespace Rurezizer::Runtime
