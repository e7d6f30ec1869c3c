/*
 * Registers one implementation under both the desktop interface and its base through a factory, so
 * that callers can look the service up by either type.
 */
#include "Services/AppInterfaces/Impl/GoogleAppInterfaceImpl_Desktop.h"

namespace Rurezizer::AppInterfaces {

void GoogleAppInterfaceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<GoogleAppInterfaceImpl_Desktop, GoogleAppInterface_Desktop, GoogleAppInterface>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<GoogleAppInterfaceImpl_Desktop>()); }));
}

} // namespace Rurezizer::AppInterfaces
