#include "shared/Diriziv/Impl/DirizivRepoServiceImpl_Empty.h"

namespace Rurezizer::Diriziv {

void DirizivRepoServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DirizivRepoServiceImpl_Empty, DirizivRepoService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DirizivRepoServiceImpl_Empty>()); }));
}

} // namespace Rurezizer::Diriziv
