/*
 * Registers a service that supplies no factories and no first page.
 */
#include "gui/shared/Forms/Impl/FormsFactoryRegistryServiceMock.h"

namespace Forms {

void FormsFactoryRegistryServiceMock::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<FormsFactoryRegistryServiceMock, FormsFactoryRegistryService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<FormsFactoryRegistryServiceMock>());
        }));
}

krel::shared_ptr<FormsFactoryRegistry> FormsFactoryRegistryServiceMock::createFactoryRegistry() {
    // A null pointer, which FormsServiceImpl stores and passes to its builders as it is.
    return {};
}

krel::string FormsFactoryRegistryServiceMock::getEntrypoint() {
    // Empty text, so getFormsModel requests a model with an empty entrypoint.
    return {};
}

} // namespace Forms
