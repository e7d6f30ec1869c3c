// The desktop program's runtime information on Linux: the desktop layer with the manifest
// "manifest.json" in the bundle folder (the program's own folder; none gives "Unknown" and "???"), the
// machine identity from the SDK's app-specific digest of /etc/machine-id, and the primary screen's size
// (QScreen, read on every call).
//
// Registration (Linux module, ContextFree platform slot): under Runtime::RuntimeInfoService and
// Runtime::RuntimeInfoService_Desktop, ahead of the SDK's own definition, which the stage then drops.
//
// Thread: any; getScreenResolution on the GUI thread.
#pragma once

#include "Services/Runtime/Impl/RuntimeInfoServiceImpl_Desktop.h"

namespace Rurezizer::Runtime::posix {

class RuntimeInfoServiceImpl_Posix final : public RuntimeInfoServiceImpl_Desktop {
public:
    RuntimeInfoServiceImpl_Posix();
    // With the installation id kept in `dataFolder`, the machine id read from `machineIdFile` and the
    // manifest at `manifestPath` (tests).
    RuntimeInfoServiceImpl_Posix(krel::filesystem2::path dataFolder, krel::string machineIdFile, QString manifestPath);
    ~RuntimeInfoServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // Runtime::RuntimeInfoService
    // Zeros without a Qt GUI application or a screen.
    std::pair<std::int32_t, std::int32_t> getScreenResolution() override;

    // RuntimeInfoServiceImpl_Desktop
    QString getManifestPath() override;

private:
    QString _manifestPath; // empty: the bundle folder's
};

} // namespace Rurezizer::Runtime::posix
