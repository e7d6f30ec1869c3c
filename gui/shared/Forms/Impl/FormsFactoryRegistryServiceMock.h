// The stand-by factory registry service of an edition without forms: no registry, an empty
// entrypoint. Registered by the GUI module's registrar (ContextFree stage).
#pragma once

#include "gui/shared/Forms/FormsFactoryRegistryService.h"

namespace Forms {

class FormsFactoryRegistryServiceMock final : public FormsFactoryRegistryService {
public:
    static void registerService(krel::service_collection& bundle);

    // FormsFactoryRegistryService
    krel::shared_ptr<FormsFactoryRegistry> createFactoryRegistry() override;
    krel::string getEntrypoint() override;
};

} // namespace Forms
