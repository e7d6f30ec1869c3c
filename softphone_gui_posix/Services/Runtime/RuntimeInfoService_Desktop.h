// What the desktop program knows of itself beyond the SDK's runtime facts: whether it is the generic
// edition, who installed it (from the manifest shipped with it) and the Qt it was packaged with.
//
// The same object answers as Runtime::RuntimeInfoService (the SDK's interface).
//
// Thread: any; the manifest is read anew on every call that needs it.
#pragma once

#include "Services/Runtime/RuntimeInfoServiceTypes.h"

#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::Runtime {

class RuntimeInfoService_Desktop : public virtual krel::service_base {
public:
    // The application identifier is one of the generic editions' ("net.tarvento.pellicor.win",
    // "net.tarvento.win-dev-app"), ASCII case aside, whole.
    virtual bool isGenericApplication() = 0;
    // The manifest's "installer_type"; Unknown when the manifest gives no usable name.
    virtual InstallerType getInstallerType() = 0;
    // The manifest's "qt_version"; "???" when the manifest gives no text.
    virtual krel::string getQtVersion() = 0;
    // The processor the build is for and the one of the host (the same here). Named apart from the
    // SDK's getCpuArchitecture, which answers the system's text.
    virtual CpuArchitecture getCpuArchitectureKind() = 0;
    virtual CpuArchitecture getHostCpuArchitecture() = 0;
    // Installer kinds: isAppxPackage is isAppxStore or isAppxSideloading.
    virtual bool isAppxPackage() = 0;
    virtual bool isAppxStore() = 0;
    virtual bool isAppxSideloading() = 0;
    virtual bool isMsi() = 0;
};

} // namespace Rurezizer::Runtime
