#include "PosixModule.h"

#include "DesktopModule.h"
#include "Posix/CommandInterceptorServiceImpl_Posix.h"
#include "Posix/MediaProcessingCompressorFactoryImpl_Posix.h"
#include "Posix/NetworkStatusServiceImpl_Posix.h"
#include "Posix/RuntimeInfoServiceImpl_Posix.h"
#include "Posix/SystemSettingsServiceImpl_Posix.h"
#include "Posix/SystemStateServiceImpl_Posix.h"
#include "Posix/UIAppInterfaceServiceImpl_Posix.h"

namespace Rurezizer {

void PosixModuleServiceRegistrar::registerPlatformContextFreeServices(krel::service_collection& bundle) {
    Commands::CommandInterceptorServiceImpl_Posix::registerService(bundle);
    AppInterfaces::UIAppInterfaceServiceImpl_Posix::registerService(bundle);
    // Sleep and wake from logind.
    OS::posix::SystemStateServiceImpl_Posix::registerService(bundle);
    // The runtime facts with the desktop's own (manifest, Qt, screen), over the SDK's.
    Runtime::posix::RuntimeInfoServiceImpl_Posix::registerService(bundle);
    // Permissions (granted: no permission model) and the default handler of the call links.
    SystemSettings::posix::SystemSettingsServiceImpl_Posix::registerService(bundle);
    // The SDK's network status with the access point's BSSID from NetworkManager.
    posix::NetworkStatusServiceImpl_Posix::registerService(bundle);
}

void PosixModuleServiceRegistrar::registerPlatformContextBoundServices(krel::service_collection& bundle) {
    // The media processors of attachments: pictures, thumbnails, and videos through ffmpeg.
    MediaProcessing::posix::MediaProcessingCompressorFactoryImpl_Posix::registerService(bundle);
}

krel::array_const_ref<char> PosixModule::name() const {
    return "posix";
}

krel::auto_ptr<Modules::ServiceRegistrar> PosixModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new PosixModuleServiceRegistrar());
}

void registerPosixModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<PosixModule>(krel::array<krel::type_id_t>{krel::type_id_of<DesktopModule>()});
}

} // namespace Rurezizer
