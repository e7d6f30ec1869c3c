// The URL of the campaign that brought the user to the application, for provisioning templates. The
// desktop has no install campaigns: its service is the stand-by one (Impl/CampaignTrackingServiceImpl_Empty.h),
// which never has a URL.
//
// Thread: the main thread.
#pragma once

#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"

namespace Rurezizer::CampaignTracking {

class CampaignTrackingService : public virtual krel::service_base {
public:
    // The campaign's tracking URL, or none.
    virtual krel::optional<krel::string> campaignTrackingUrl() = 0;
};

} // namespace Rurezizer::CampaignTracking
