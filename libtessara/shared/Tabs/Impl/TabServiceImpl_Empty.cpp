#include "shared/Tabs/Impl/TabServiceImpl_Empty.h"

namespace Rurezizer::Tabs {

void TabServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TabServiceImpl_Empty, TabService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TabServiceImpl_Empty>()); }));
}

} // namespace Rurezizer::Tabs
