// The placeholder service while no engine is registered: every template comes back as written.
//
// Registered (by the SDK module) under Placeholders::PlaceholdersService in the ContextFree stage; a
// module that registers its own first replaces it.
#pragma once

#include "shared/Placeholders/PlaceholdersService.h"

namespace Rurezizer::Placeholders {

class PlaceholdersServiceImpl_Empty final : public PlaceholdersService {
public:
    static void registerService(krel::service_collection& bundle);

    // PlaceholdersService
    krel::string resolveSync(const Request& request) override {
        return krel::string(request.templateText().view());
    }
};

} // namespace Rurezizer::Placeholders
