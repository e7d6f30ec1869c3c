// The stand-by smart-link service: it parses and dispatches no link, so no handler is ever called and
// a registration keeps nothing (its handle is empty). Registered by the SDK module in the ContextFree
// stage until the smart-link subsystem registers its own service ahead of it.
#pragma once

#include "krel_service_locator.h"
#include "shared/SmartLink/SmartLinkService.h"

namespace Rurezizer::SmartLink {

class SmartLinkServiceImpl_Empty final : public SmartLinkService {
public:
    // Under SmartLinkService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // SmartLinkService
    krel::handle2 addBalanceUpdateActionHandler(BalanceUpdateActionHandler handler) override;
};

} // namespace Rurezizer::SmartLink
