#include "shared/Modules/Module.h"

namespace Rurezizer::Modules {

ServiceRegistrar::~ServiceRegistrar() = default;

void ServiceRegistrar::registerContextBoundServices(krel::service_collection&) {}
void ServiceRegistrar::registerContextFreeServices(krel::service_collection&) {}
void ServiceRegistrar::registerPlatformContextFreeServices(krel::service_collection&) {}
void ServiceRegistrar::registerPlatformContextBoundServices(krel::service_collection&) {}

Module::~Module() = default;

} // namespace Rurezizer::Modules
