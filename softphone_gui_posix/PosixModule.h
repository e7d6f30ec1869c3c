// The module of the desktop program's Linux layer ("posix"), built on the desktop module and the most
// derived of all: its registrar adds the Linux services first in the platform slots of both stages,
// so that they replace any other module's implementation of the same interfaces (the SDK's runtime
// facts and network status among them, which the Linux layer's own build on).
//
// Registration is explicit, through registerApplicationModules (ApplicationModules.h) or
// registerPosixModule after the desktop module and before the first service look-up.
//
// Thread: the start-up thread (the module), the thread that changes a stage (the registrar).
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class PosixModuleServiceRegistrar final : public Modules::ServiceRegistrar {
public:
    // ContextFree, platform: the command listener for the command lines of later starts, the UI app
    // interface, the system state, the runtime information, the system settings and the network status.
    void registerPlatformContextFreeServices(krel::service_collection& bundle) override;
    // ContextBound, platform: the media-processing compressor factory.
    void registerPlatformContextBoundServices(krel::service_collection& bundle) override;
};

class PosixModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the Linux layer's module, depending on DesktopModule, with the registry.
void registerPosixModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
