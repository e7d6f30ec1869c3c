#include "shared/Modules/LibTessaraModule.h"

#include "shared/Context/Impl/ContextCallbacksServiceImpl.h"
#include "shared/Elevation/Impl/ElevationServiceImpl_Empty.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"
#include "shared/Lifecycle/Impl/GraveDiggerServiceImpl.h"
#include "shared/Lifecycle/Impl/HeadlessLifecycleImpl.h"
#include "shared/Lifecycle/Impl/TerminatorServiceImpl.h"
#include "shared/Net/Impl/CertificateVerifierFactoryServiceImpl_Empty.h"
#include "shared/Net/Impl/CertificateVerifierServiceImpl.h"
#include "shared/Net/Impl/Posix/CertificateVerifierFactoryServiceImpl_Posix.h"
#include "shared/PreferenceKeys/Impl/LibtessaraPrefKeyServiceImpl.h"
#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"
#include "shared/PreferenceKeys/NelvarioPrefKeyService.h"
#include "shared/PreferenceKeys/PrefKeySettingsServiceImpl.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"

namespace Rurezizer {

// The SDK's platform slots carry what the operating system decides: on Linux without a GUI
// toolkit, the headless lifecycle (a desktop module registers its own lifecycle first), and the
// XDG folders.
void LibTessaraModuleServiceRegistrar::registerPlatformContextFreeServices(krel::service_collection& bundle) {
    Application::HeadlessLifecycleImpl::registerService(bundle);
    Filesystem::PathServiceImpl_Posix::registerService(bundle);
    // The settings' key store and the runtime facts: no platform module exists on Linux, so the SDK
    // supplies them; a module above may register its own first (a test's fixed-key store).
    Runtime::RuntimeInfoServiceImpl_Posix::registerService(bundle);
    Keychain::KeychainServiceImpl_Posix::registerService(bundle);
    // Certificate verification: the chain check over the system CA bundle, before the shared
    // stand-by factory, which it replaces.
    Net::posix::CertificateVerifierFactoryServiceImpl_Posix::registerService(bundle);
}

// In the order the SDK's services are listed; the services of the other SDK folders join here as
// they are wired.
void LibTessaraModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    // The SDK preference-key service comes first of all.
    PreferenceKeys::LibtessaraPrefKeyServiceImpl::registerService(bundle);
    Events::BusImpl::registerService(bundle);
    // The settings file and the SDK's key set over it: the key-set service builds its keys when the
    // stage has started, so they are registered in the ring before the context loads the file.
    PreferenceKeys::PrefKeySettingsServiceImpl::registerService(bundle);
    PreferenceKeys::LibtessaraSharedKeysFactoryImpl::registerServices(bundle);
    PreferenceKeys::NelvarioPrefKeyServiceImpl_Empty::registerService(bundle);
    Elevation::ElevationServiceImpl_Empty::registerService(bundle);
    ContextCallbacksServiceImpl::registerService(bundle);
    Lifecycle::TerminatorServiceImpl::registerService(bundle);
    Lifecycle::GraveDiggerServiceImpl::registerService(bundle);
    Filesystem::ExpandablePathServiceImpl::registerService(bundle);
    // Certificate verification: the stand-by factory (dropped where a platform factory came first)
    // and the verifier service over whichever factory serves.
    Net::CertificateVerifierFactoryServiceImpl_Empty::registerService(bundle);
    Net::CertificateVerifierServiceImpl::registerService(bundle);
}

void LibTessaraModuleServiceRegistrar::registerPlatformContextBoundServices(krel::service_collection&) {}

void LibTessaraModuleServiceRegistrar::registerContextBoundServices(krel::service_collection&) {}

krel::array_const_ref<char> LibTessaraModule::name() const {
    return "libtessara";
}

krel::auto_ptr<Modules::ServiceRegistrar> LibTessaraModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new LibTessaraModuleServiceRegistrar());
}

void registerLibTessaraModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<LibTessaraModule>();
}

} // namespace Rurezizer
