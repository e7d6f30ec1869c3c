/*
 * Makes the Office365 implementation available under its desktop interface and the base interface
 * with a single definition, whose factory builds the object with no arguments.
 */
#include "Services/AppInterfaces/Impl/Office365AppInterfaceImpl_Desktop.h"

namespace Rurezizer::AppInterfaces {

void Office365AppInterfaceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<Office365AppInterfaceImpl_Desktop, Office365AppInterface_Desktop, Office365AppInterface>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Office365AppInterfaceImpl_Desktop>()); }));
}

} // namespace Rurezizer::AppInterfaces
