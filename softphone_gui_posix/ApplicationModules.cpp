#include "ApplicationModules.h"

#include "DesktopModule.h"
#include "NelvarioModule.h"
#include "PosixModule.h"
#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"
#include "gui/shared/Modules/GuiModule.h"
#include "shared/Modules/LibTessaraModule.h"

namespace Rurezizer {

void registerApplicationModules(Modules::HierarchicalModuleRegistry& registry) {
    registerLibTessaraModule(registry);
    registerGuiModule(registry);
    registerGuiSoftphoneModule(registry);
    registerNelvarioModule(registry);
    registerDesktopModule(registry);
    registerPosixModule(registry);
}

} // namespace Rurezizer
