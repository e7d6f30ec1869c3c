// The cloud edition's module ("nelvario"), built on the softphone GUI library's module. Its registrar
// is where the cloud edition's services join each stage's bundle, ahead of the GUI and SDK modules'
// (a cloud implementation of their interfaces replaces theirs); the edition has no service of its
// own yet, so every slot adds nothing.
//
// Registration is explicit, through registerApplicationModules (ApplicationModules.h) or
// registerNelvarioModule after the softphone GUI module and before the first service look-up.
//
// Thread: the start-up thread (the module), the thread that changes a stage (the registrar).
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class NelvarioModuleServiceRegistrar final : public Modules::ServiceRegistrar {};

class NelvarioModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the cloud edition's module, depending on GuiSoftphoneModule, with the registry.
void registerNelvarioModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
