// Facts about the running program and the system it runs on, for the SDK's services: the names and
// versions that user agents, log headers and provisioning requests carry. The settings file keeps
// only a reference to it; the services that ask it come later.
//
// Thread: any; every answer is fixed for the life of the process.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Runtime {

class RuntimeInfoService : public virtual krel::service_base {
public:
    // The program's name as the system knows it (the file name of the running executable).
    virtual krel::string getAppName() = 0;
    // The application version: four dot-separated decimal numbers.
    virtual krel::string getVersion() = 0;
    virtual std::uint32_t getBuildNumber() = 0;
    // 0 for a debug build, 1 for a release build.
    virtual std::int32_t getBuildFlavor() = 0;
    // The operating system's name and its version (the kernel release on Linux).
    virtual krel::string getPlatformName() = 0;
    virtual krel::string getPlatformVersion() = 0;
    // The processor architecture the program runs on ("x86_64", "aarch64").
    virtual krel::string getCpuArchitecture() = 0;

    // What scripts see of the build (their global appInfo).
    //
    // The application's identifier; on Linux, where no store assigns one, the application name.
    virtual krel::string getAppId() = 0;
    // The source revision the build was configured from; empty when that is unknown.
    virtual krel::string getBuildCommitId() = 0;
};

} // namespace Rurezizer::Runtime
