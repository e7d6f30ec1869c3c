// The desktop's layer of the runtime information: the SDK's Linux facts (ids, the app-specific machine
// digest, "Linux", the kernel release), asked of the SDK's own service of the platform, plus the installer and Qt version from the shipped manifest, the
// application kind, the machine identity the device identifiers are made of, and the desktop's entries
// of the property list ("CPU Architecture", "Installer type", "Kernel Type", "Kernel Version",
// "OS Name", "OS Product Name", "Qt version").
//
// The machine identity is loaded when all services have started, and before that by the first call
// that needs it: a device identifier asked for early is never made of an empty identity (which would
// be the same on every machine). A machine whose identity cannot be read gets the fixed
// "00112233-4455-6677-8899-aabbccddeeff".
//
// Manifest: a JSON object in the file getManifestPath names, of which "installer_type" and
// "qt_version" are read, each a text. Every problem is a Warning ("SystemSettingsUtils failed to open
// manifest.json file", "... to parse ...", "... to get value from ...", "... to convert value to
// string") and the defaults "Unknown" and "???" apply; a manifest without "qt_version" names the Qt
// the program runs on (qVersion()).
//
// Thread: any (the screen: the GUI thread).
#pragma once

#include "Services/Runtime/RuntimeInfoService_Desktop.h"

#include "krel_filesystem_path.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "shared/Runtime/RuntimeInfoService.h"

#include <QString>

#include <mutex>

namespace Rurezizer::Runtime {

class RuntimeInfoServiceImpl_Desktop : public RuntimeInfoService, public RuntimeInfoService_Desktop {
public:
    static constexpr const char* fallbackMachineIdentity = "00112233-4455-6677-8899-aabbccddeeff";

    // Over the SDK's facts of this platform (PlatformRuntimeInfo.h); never empty.
    explicit RuntimeInfoServiceImpl_Desktop(krel::shared_ptr<RuntimeInfoService> platform);
    ~RuntimeInfoServiceImpl_Desktop() override;

    // Runtime::RuntimeInfoService: the SDK's answers, except these.
    krel::string getAppName() override;
    krel::string getVersion() override;
    std::uint32_t getBuildNumber() override;
    std::int32_t getBuildFlavor() override;
    krel::string getPlatformName() override;
    krel::string getPlatformVersion() override;
    krel::string getCpuArchitecture() override;
    krel::string applicationId() override;
    krel::string machineId() override;
    krel::string getAppId() override;
    krel::string getInstallId() override;
    krel::string getDeviceModel() override;
    krel::string getBuildCommitId() override;
    krel::string getLibraryVersion() override;
    // The machine identity (loaded on first use if the services have not started yet).
    krel::string getUniqueId() override;
    // Made of the machine identity once, and kept.
    krel::string getDeviceAppIdHash() override;
    krel::array_map<krel::string, krel::string> getProperties() override;
    std::int32_t getApplicationKind() override;

    // Runtime::RuntimeInfoService_Desktop
    bool isGenericApplication() override;
    InstallerType getInstallerType() override;
    krel::string getQtVersion() override;
    CpuArchitecture getCpuArchitectureKind() override;
    CpuArchitecture getHostCpuArchitecture() override;
    bool isAppxPackage() override;
    bool isAppxStore() override;
    bool isAppxSideloading() override;
    bool isMsi() override;

    // Reads the machine identity and keeps it; once kept it is not read again.
    virtual void loadMachineIdentity();
    // The full path of the manifest.
    virtual QString getManifestPath() = 0;

protected:
    // krel::service_base
    void services_started() override;

    // The identity the platform reads; empty when it has none.
    virtual krel::string readMachineIdentity();

    // The manifest's text under `key`, or none (with its Warning).
    krel::optional<krel::string> manifestValue(const QString& key);

    const krel::shared_ptr<RuntimeInfoService>& platform() const noexcept { return _platform; }

private:
    krel::shared_ptr<RuntimeInfoService> _platform;
    std::mutex _identityLock;
    krel::string _machineIdentity; // empty until loaded (_identityLock)
    krel::string _hashedId;        // empty until made (_identityLock)
};

} // namespace Rurezizer::Runtime
