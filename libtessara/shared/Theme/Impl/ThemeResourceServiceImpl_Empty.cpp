#include "shared/Theme/Impl/ThemeResourceServiceImpl_Empty.h"

namespace Rurezizer::Theme {

void ThemeResourceServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ThemeResourceServiceImpl_Empty, ThemeResourceService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ThemeResourceServiceImpl_Empty>()); }));
}

} // namespace Rurezizer::Theme
