#include "NelvarioModule.h"

#include "gui.softphone/shared/Modules/GuiSoftphoneModule.h"

namespace Rurezizer {

krel::array_const_ref<char> NelvarioModule::name() const {
    return "nelvario";
}

krel::auto_ptr<Modules::ServiceRegistrar> NelvarioModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new NelvarioModuleServiceRegistrar());
}

void registerNelvarioModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<NelvarioModule>(krel::array<krel::type_id_t>{krel::type_id_of<GuiSoftphoneModule>()});
}

} // namespace Rurezizer
