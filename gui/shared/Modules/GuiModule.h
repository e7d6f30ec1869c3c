// The shared GUI library's module ("gui"), built on the SDK's module. Its registrar adds the GUI
// library's service definitions to each stage's bundle; it registers before the SDK's, so a GUI
// implementation of an SDK interface replaces the SDK's.
//
// The key-set services resolve the preference-key settings service when the ContextFree stage
// starts and build their key sets over its settings container: that service must be registered in
// the ContextFree stage as well, or the stage fails to start.
//
// Registration is explicit: the program's start-up calls registerGuiModule after
// registerLibTessaraModule and before the first service look-up; nothing registers from a static
// initialiser.
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class GuiModuleServiceRegistrar final : public Modules::ServiceRegistrar {
public:
    // Modules::ServiceRegistrar
    // ContextFree: the age verification, the GUI shared key set (its key-set service, then its
    // factory), the stand-by forms factory registry, the forms service and the translation fragments.
    void registerContextFreeServices(krel::service_collection& bundle) override;
    // ContextBound: the provisioning bundle type (none known in the shared editions), the content
    // moderation.
    void registerContextBoundServices(krel::service_collection& bundle) override;
};

class GuiModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the GUI module, depending on LibTessaraModule, with the registry.
void registerGuiModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
