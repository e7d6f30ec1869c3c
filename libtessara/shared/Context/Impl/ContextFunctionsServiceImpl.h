// Forwards to the current SDK context (SoftphoneContext).
//
// Registration (SDK module, ContextFree stage): under ContextFunctionsService. No dependencies.
//
// Thread: the message loop's; no lock.
#pragma once

#include "krel_service_locator.h"
#include "shared/Context/ContextFunctionsService.h"

namespace Rurezizer {

class ContextFunctionsServiceImpl final : public ContextFunctionsService, public krel::service_base {
public:
    ContextFunctionsServiceImpl();
    ~ContextFunctionsServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // ContextFunctionsService
    void saveAccount(::PreferenceKeys::AccountTree& account) override;
};

} // namespace Rurezizer
