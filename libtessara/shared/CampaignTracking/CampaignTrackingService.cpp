/*
 * Registers CampaignTrackingServiceImpl_Inert under the CampaignTrackingService interface, through
 * a factory that makes the instance and returns it as the service base.
 */
#include "shared/CampaignTracking/CampaignTrackingService.h"

namespace Rurezizer::CampaignTracking {

void CampaignTrackingServiceImpl_Inert::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<CampaignTrackingServiceImpl_Inert, CampaignTrackingService>([] {
        return krel::shared_ptr<krel::service_base>(krel::make_shared<CampaignTrackingServiceImpl_Inert>());
    }));
}

} // namespace Rurezizer::CampaignTracking
