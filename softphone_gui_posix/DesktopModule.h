// The desktop program's module ("desktop"), built on the cloud edition's module. Its registrar
// (DesktopModuleServiceRegistrar.h) adds the desktop program's services in the platform slots of both
// stages, ahead of every module below it, so that a desktop implementation of an SDK or GUI interface
// replaces theirs.
//
// ContextFree, platform slot, in this order: the maker of the persistent store
// (PersistentStorageFactoryImpl_Desktop under PersistentStorageFactory), then the documents shipped
// beside the program (BundledAssetsServiceImpl_Desktop under BundledAssetsService), then the desktop
// key set (PreferenceKeys/GuiKeys_Desktop.h: its key-set service and factory) and the INI settings
// stores (QSettingsStorageServiceImpl under QSettingsStorageService). The program's
// other services join this slot (DesktopModule.cpp), and the stand-ins of services not built yet follow
// them and fill the ContextBound platform slot (DesktopModuleServiceRegistrar.cpp).
//
// Registration is explicit, through registerApplicationModules (ApplicationModules.h) or
// registerDesktopModule after the cloud edition's module and before the first service look-up.
//
// Thread: the start-up thread (the module), the thread that changes a stage (the registrar).
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/Module.h"

namespace Rurezizer {

class DesktopModule final : public Modules::Module {
public:
    // Modules::Module
    krel::array_const_ref<char> name() const override;
    krel::auto_ptr<Modules::ServiceRegistrar> createServiceRegistrar() const override;
};

// Registers the desktop module, depending on NelvarioModule, with the registry.
void registerDesktopModule(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
