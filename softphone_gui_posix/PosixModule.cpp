#include "PosixModule.h"

#include "DesktopModule.h"

namespace Rurezizer {

krel::array_const_ref<char> PosixModule::name() const {
    return "posix";
}

krel::auto_ptr<Modules::ServiceRegistrar> PosixModule::createServiceRegistrar() const {
    return krel::auto_ptr<Modules::ServiceRegistrar>(new PosixModuleServiceRegistrar());
}

void registerPosixModule(Modules::HierarchicalModuleRegistry& registry) {
    registry.registerModule<PosixModule>(krel::array<krel::type_id_t>{krel::type_id_of<DesktopModule>()});
}

} // namespace Rurezizer
