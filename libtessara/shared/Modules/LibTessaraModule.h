// The SDK's own module ("libtessara"): the lowest layer, depending on no other module. Its
// registrar adds the SDK's service definitions to each stage's bundle; the layers above register
// first, so a front end's implementation of an interface replaces the SDK's.
//
// Registration is explicit: the program's start-up calls registerLibTessaraModule (or registers the
// module itself) before the first service look-up; nothing registers from a static initialiser.
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class LibTessaraModuleServiceRegistrar final : public Modules::ServiceRegistrar {
public:
    // Modules::ServiceRegistrar
    void registerContextBoundServices(krel::service_collection& bundle) override;
    void registerContextFreeServices(krel::service_collection& bundle) override;
    void registerPlatformContextFreeServices(krel::service_collection& bundle) override;
    void registerPlatformContextBoundServices(krel::service_collection& bundle) override;
};

class LibTessaraModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the SDK module (no dependencies) with the registry.
void registerLibTessaraModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
