// The stand-by campaign tracking: there is never a campaign URL. Registered by the SDK module in the
// ContextFree stage; a module above may register a real one in its place.
#pragma once

#include "krel_service_locator.h"
#include "shared/CampaignTracking/CampaignTrackingService.h"

namespace Rurezizer::CampaignTracking {

class CampaignTrackingServiceImpl_Empty final : public CampaignTrackingService {
public:
    // Under CampaignTrackingService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // CampaignTrackingService
    krel::optional<krel::string> campaignTrackingUrl() override;
};

} // namespace Rurezizer::CampaignTracking
