/*
 * Fills the SmartLinkService slot without handling links: process and the other registrations keep
 * the base class's defaults, which answer false and return empty handles.
 */
#include "shared/SmartLink/Impl/SmartLinkServiceImpl_Empty.h"

namespace Rurezizer::SmartLink {

void SmartLinkServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SmartLinkServiceImpl_Empty, SmartLinkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SmartLinkServiceImpl_Empty>()); }));
}

krel::handle2 SmartLinkServiceImpl_Empty::addBalanceUpdateActionHandler(BalanceUpdateActionHandler) {
    return {};
}

} // namespace Rurezizer::SmartLink
