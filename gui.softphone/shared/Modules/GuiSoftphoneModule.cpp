#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"

#include "gui.softphone/shared/EventHistory/Impl/DeletionServiceImpl.h"
#include "gui.softphone/shared/Functions/Impl/StoreServiceImpl.h"
#include "gui.softphone/shared/GuiEvents/Impl/GuiEventsServiceImpl.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "gui/shared/Modules/GuiModule.h"
#include "gui/shared/PreferenceKeys/DefaultKeySetRegistration.h"

namespace Rurezizer {

// The key set comes first; the module's browser and other ContextFree services follow it as they
// are built. The function store reads the packaged functions input when the stage starts.
void GuiSoftphoneModuleServiceRegistrar::registerContextFreeServices(krel::service_collection& bundle) {
    PreferenceKeys::registerDefaultKeySet<PreferenceKeys::SoftphoneGuiSharedKeys>(bundle);
    Functions::StoreServiceImpl::registerService(bundle);
    GuiEventsServiceImpl::registerService(bundle);
    EventHistory::DeletionServiceImpl::registerService(bundle);
}

krel::array_const_ref<char> GuiSoftphoneModule::name() const {
    return "gui-softphone";
}

krel::auto_ptr<Modules::ServiceRegistrar> GuiSoftphoneModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new GuiSoftphoneModuleServiceRegistrar());
}

void registerGuiSoftphoneModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<GuiSoftphoneModule>(krel::array<krel::type_id_t>{krel::type_id_of<GuiModule>()});
}

} // namespace Rurezizer
