// The stand-by conference service: no controller is kept, nothing is in progress, and each new
// watcher of conferencing hears false once. Registered by the SDK module in the ContextBound stage; the
// application registers the full service in its place.
#pragma once

#include "krel_service_locator.h"
#include "shared/RTC/ConferenceService.h"

namespace Rurezizer::RTC {

class RTCConferenceServiceImpl_Empty final : public ConferenceService {
public:
    // Under ConferenceService, one shared instance.
    static void registerService(krel::service_collection& bundle);

    // ConferenceService
    krel::handle2 registerController(ConferenceController&& controller) override;
    bool isInConference() override;
    void leaveConference() override;
    bool isConferencingEnabled() override;
    krel::belts::belt<bool> isConferencingEnabledOnBelt() override;
};

} // namespace Rurezizer::RTC
