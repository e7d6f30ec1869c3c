#include "shared/RTC/Impl/RTCConferenceServiceImpl_Empty.h"

namespace Rurezizer::RTC {

void RTCConferenceServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<RTCConferenceServiceImpl_Empty, ConferenceService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<RTCConferenceServiceImpl_Empty>()); }));
}

krel::handle2 RTCConferenceServiceImpl_Empty::registerController(const krel::shared_ptr<ConferenceController>&) {
    return {};
}

bool RTCConferenceServiceImpl_Empty::isConferenceInProgress() {
    return false;
}

void RTCConferenceServiceImpl_Empty::leaveConference() {}

bool RTCConferenceServiceImpl_Empty::isScreenSharing() {
    return false;
}

krel::belts::belt<bool> RTCConferenceServiceImpl_Empty::isConferencingEnabledOnBelt() {
    return krel::belts::just<bool>(false);
}

} // namespace Rurezizer::RTC
