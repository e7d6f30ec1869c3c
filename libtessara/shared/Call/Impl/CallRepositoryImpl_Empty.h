// The call repository of a build without a call model: it never holds a call.
#pragma once

#include "shared/Call/CallRepository.h"

namespace Call {

class RepositoryImpl_Empty final : public Repository, public virtual krel::service_base {
public:
    // Adds the definition (interface Repository) to a ContextBound bundle.
    static void registerService(krel::service_collection& bundle);

    krel::array<Listed> listCalls() override { return {}; }
};

} // namespace Call
