/*
 * Binds the campaign tracking interface to an implementation whose one query returns an empty
 * optional, so callers must handle having no URL. Neither method reads or keeps state.
 */
#include "shared/CampaignTracking/Impl/CampaignTrackingServiceImpl_Empty.h"

namespace Rurezizer::CampaignTracking {

void CampaignTrackingServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CampaignTrackingServiceImpl_Empty, CampaignTrackingService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<CampaignTrackingServiceImpl_Empty>());
    }));
}

krel::optional<krel::string> CampaignTrackingServiceImpl_Empty::campaignTrackingUrl() {
    return {};
}

} // namespace Rurezizer::CampaignTracking
