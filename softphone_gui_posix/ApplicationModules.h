// The program's six modules, one per library layer: the SDK ("libtessara"), the shared GUI library
// ("gui"), the softphone GUI library ("gui-softphone"), the cloud edition ("nelvario"), the desktop
// program ("desktop") and its Linux layer ("posix"), each depending on the one before. The registry
// hands their registrars to the service holder most derived first, so a stage asks the Linux layer,
// then the desktop program and so on down to the SDK, each module's platform slot before its shared
// one.
//
// Thread: the start-up thread, before the first service look-up (which locks the registry).
#pragma once

#include "shared/Modules/HierarchicalModuleRegistry.h"

namespace Rurezizer {

// Registers the six modules in the order above. The registry's refusals pass unchanged (a
// krel::general_exception): a second call stops at the SDK's module with "Module already
// registered", and a call after the first service look-up with "HierarchicalRegistry was locked
// before all modules were registered."; the modules registered before keep their places.
void registerApplicationModules(Modules::HierarchicalModuleRegistry& registry);

} // namespace Rurezizer
