#include "shared/Net/Impl/NetworkServiceImpl_Empty.h"

namespace Rurezizer::Net {

void NetworkServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<NetworkServiceImpl_Empty, NetworkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<NetworkServiceImpl_Empty>()); }));
}

} // namespace Rurezizer::Net
