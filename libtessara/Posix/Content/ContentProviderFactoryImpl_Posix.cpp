#include "Posix/Content/ContentProviderFactoryImpl_Posix.h"

namespace Rurezizer::Content::posix {

void ContentProviderFactoryImpl_Posix::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContentProviderFactoryImpl_Posix, ContentProviderFactory>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContentProviderFactoryImpl_Posix>()); }));
}

} // namespace Rurezizer::Content::posix
