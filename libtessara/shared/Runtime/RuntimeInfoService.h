// Facts about the running program and the system it runs on, for the SDK's services: the names and
// versions that user agents, log headers and provisioning requests carry. The settings file keeps
// only a reference to it; the services that ask it come later.
//
// Thread: any; every answer is fixed for the life of the process.
#pragma once

#include "krel_array_map.h"
#include "krel_service_locator.h"
#include "krel_string.h"

#include <cstdint>
#include <utility>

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

    // Identity of the application and the machine, which the key stores bind their keys to.
    // The application's reverse-domain identifier; the same in every run of every build.
    virtual krel::string applicationId() = 0;
    // This machine's identifier: at least 32 lower-case hexadecimal digits, the same in every run.
    // Public, so never a secret on its own.
    virtual krel::string machineId() = 0;
    // The application's identifier ("rurezizer-softphone"), the same in every installation.
    virtual krel::string getAppId() = 0;
    // This installation's identifier: 32 random letters and digits, made on the first call and kept in
    // the data folder, so that provisioning servers can tell installations apart across runs.
    virtual krel::string getInstallId() = 0;
    // An identifier of the device: the same for every installation on the machine, and not the
    // machine's own id (a digest of it under the application's id); empty when the system has none.
    virtual krel::string getUniqueId() = 0;
    // The device model ("PC" on the desktop).
    virtual krel::string getDeviceModel() = 0;
    // The source revision the build was configured from; empty when that is unknown.
    virtual krel::string getBuildCommitId() = 0;

    // What provisioning variables tell servers about this device without naming the device itself:
    // 40 upper-case hexadecimal digits of the SHA-1 digest of getUniqueId, ".", getAppId.
    virtual krel::string getDeviceAppIdHash();
    // The SDK library's version (three dotted numbers); empty where the build names none.
    virtual krel::string getLibraryVersion() { return {}; }

    // What reports and the log header print about the program, by name: "App ID", "Application",
    // "Application Version", "Build", "Built on", "Commit", "CPU version", "Device", "Library Version",
    // "Platform", "Platform version", "UID". A desktop adds its own entries; the map keeps them sorted
    // by key, whatever the order they were put in.
    virtual krel::array_map<krel::string, krel::string> getProperties();
    // The day this library was built, in the compiler's form ("Dec  7 2026").
    virtual krel::string getBuildDate();
    // The processor the build is for, as reports name it: "x64", "arm64" or the architecture's own name.
    virtual krel::string getCpuVersion();
    // getDeviceAppIdHash; the short form is its first 8 digits.
    virtual krel::string getHashedId() { return getDeviceAppIdHash(); }
    virtual krel::string getShortHashedId();
    // The primary screen's width and height in pixels; zeros where there is none (a headless program).
    virtual std::pair<std::int32_t, std::int32_t> getScreenResolution() { return {0, 0}; }
    // Codes of the SDK's enumerations that servers are told: the runtime (1, native), the kind of
    // application (0 for the SDK alone) and the platform (4, the desktop's: servers rely on it).
    virtual std::int32_t getRuntimeKind() { return 1; }
    virtual std::int32_t getApplicationKind() { return 0; }
    virtual std::uint8_t getPlatformKind() { return 4; }
};

} // namespace Rurezizer::Runtime
