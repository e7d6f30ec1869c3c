#include "shared/MetaSwitch/Impl/MetaSwitchRemoteAccountServiceImpl_Empty.h"

namespace Rurezizer::MetaSwitch {

void MetaSwitchRemoteAccountServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<MetaSwitchRemoteAccountServiceImpl_Empty,
                                                           MetaSwitchRemoteAccountService>([] {
        return krel::shared_ptr<krel::service_base>(
            krel::make_shared<MetaSwitchRemoteAccountServiceImpl_Empty>());
    }));
}

} // namespace Rurezizer::MetaSwitch
