// The desktop module's service registrar: which implementation serves which interface, in the
// platform slots of both stages. The desktop module comes ahead of every module below it, so a
// desktop implementation registered here replaces a lower layer's under the same interfaces, and a
// lower layer's definition whose interfaces are all taken here drops out of the stage.
//
// ContextFree, platform slot: first the services the program has built (registerDesktopServices, in
// DesktopModule.cpp, where each new service's registration is added), then the inert stand-ins that
// keep their interfaces answered until their features are built: the updater (ApplicationUpdaterImpl,
// which knows no newer version) and back-up pruning (BackupPruningServiceImpl_Desktop under
// BackupPruningService_Cloud and BackupPruningService). The welcome wizard's service is one the
// program has built (WelcomeWizardServiceImpl_Desktop, registered with the launcher).
//
// ContextBound, platform slot: the stand-ins of the Office 365 and Google app interfaces (each under
// its _Desktop interface and its base), the headset manager (HeadsetManagerServiceImpl, no headsets)
// and the VoIP test bench (VoipTestBenchServiceImpl_Desktop under VoipTestBenchService_Desktop and
// VoipTestBenchService).
//
// Every implementation with two interfaces is one object answering both. The registrar catches
// nothing: a definition whose name the bundle already holds under other interfaces throws the
// registry's "Service %{} already registered under different interfaces" to the code that starts the
// stage.
//
// Thread: the thread that changes a stage.
#pragma once

#include "shared/Modules/Module.h"

namespace Rurezizer {

class DesktopModuleServiceRegistrar final : public Modules::ServiceRegistrar {
public:
    // Modules::ServiceRegistrar
    void registerPlatformContextFreeServices(krel::service_collection& bundle) override;
    void registerPlatformContextBoundServices(krel::service_collection& bundle) override;

private:
    // The services the program has built, in the ContextFree platform slot.
    static void registerDesktopServices(krel::service_collection& bundle);
};

} // namespace Rurezizer
