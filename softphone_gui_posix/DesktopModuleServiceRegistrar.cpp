/*
 * Fills the module's platform slots by passing the stage's service collection to each
 * implementation's own registerService. The class keeps no state, so what a stage receives depends
 * only on which of the two methods is called with its collection. The ContextFree method first
 * runs the longer list in registerDesktopServices, then adds the updater and back-up pruning.
 */
#include "DesktopModuleServiceRegistrar.h"

#include "Services/AppInterfaces/Impl/GoogleAppInterfaceImpl_Desktop.h"
#include "Services/AppInterfaces/Impl/Office365AppInterfaceImpl_Desktop.h"
#include "Services/Backup/Impl/BackupPruningServiceImpl_Desktop.h"
#include "Services/Headset/Impl/HeadsetManagerServiceImpl.h"
#include "Services/Updater/Impl/ApplicationUpdaterImpl.h"
#include "Services/VoipTestBench/Impl/VoipTestBenchServiceImpl_Desktop.h"

namespace Rurezizer {

void DesktopModuleServiceRegistrar::registerPlatformContextFreeServices(krel::service_collection& bundle) {
    registerDesktopServices(bundle);
    Updater::ApplicationUpdaterImpl::registerService(bundle);
    Backup::BackupPruningServiceImpl_Desktop::registerService(bundle);
}

void DesktopModuleServiceRegistrar::registerPlatformContextBoundServices(krel::service_collection& bundle) {
    AppInterfaces::Office365AppInterfaceImpl_Desktop::registerService(bundle);
    AppInterfaces::GoogleAppInterfaceImpl_Desktop::registerService(bundle);
    Headset::HeadsetManagerServiceImpl::registerService(bundle);
    VoipTestBench::VoipTestBenchServiceImpl_Desktop::registerService(bundle);
}

} // namespace Rurezizer
