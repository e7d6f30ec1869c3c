// The softphone GUI library's module ("gui-softphone"), built on the shared GUI library's module. Its
// registrar adds the softphone GUI library's service definitions to each stage's bundle, before the
// GUI and SDK modules add theirs.
//
// The key-set services resolve the preference-key settings service when the ContextFree stage
// starts and build their key sets over its settings container: that service must be registered in
// the ContextFree stage as well, or the stage fails to start.
//
// Registration is explicit: the program's start-up calls registerGuiSoftphoneModule after
// registerGuiModule and before the first service look-up; nothing registers from a static initialiser.
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class GuiSoftphoneModuleServiceRegistrar final : public Modules::ServiceRegistrar {
public:
    // Modules::ServiceRegistrar
    // ContextFree: first the softphone GUI key set (its key-set service, then its factory), then the
    // inert stand-ins of the IPC, messaging, telemetry and script services, the GUI events, the
    // function store, the triggers' and home screen's stand-ins, the event deletion, the browser's and
    // key presses' stand-ins (InertServices.h), the call control features and the condition engine.
    // The GUI events and the deletion live for the whole run (they follow the SDK context's
    // initialisation themselves), so they are not ContextBound.
    void registerContextFreeServices(krel::service_collection& bundle) override;
    // ContextBound: the call and conference services over the SDK's call repository, redirection
    // manager and media bridge, ahead of the SDK's own stand-ins for the same interfaces.
    void registerContextBoundServices(krel::service_collection& bundle) override;
};

class GuiSoftphoneModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the softphone GUI module, depending on GuiModule, with the registry.
void registerGuiSoftphoneModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
