#include "shared/Call/Impl/CallRepositoryImpl_Empty.h"

namespace Call {

void RepositoryImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RepositoryImpl_Empty, Repository>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RepositoryImpl_Empty>()); }));
}

} // namespace Call
