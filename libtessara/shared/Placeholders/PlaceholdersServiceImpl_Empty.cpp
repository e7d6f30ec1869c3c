#include "shared/Placeholders/PlaceholdersServiceImpl_Empty.h"

namespace Rurezizer::Placeholders {

void PlaceholdersServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<PlaceholdersServiceImpl_Empty, PlaceholdersService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<PlaceholdersServiceImpl_Empty>());
        }));
}

} // namespace Rurezizer::Placeholders
