/*
 * Answers every conference question with a fixed value: no method here reads or writes a member of
 * the service, so the calls may come in any order and the shared instance carries nothing from one
 * user to another.
 */
#include "shared/RTC/Impl/RTCConferenceServiceImpl_Empty.h"

namespace Rurezizer::RTC {

void RTCConferenceServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<RTCConferenceServiceImpl_Empty, ConferenceService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<RTCConferenceServiceImpl_Empty>());
        }));
}

krel::handle2 RTCConferenceServiceImpl_Empty::registerController(ConferenceController&& controller) {
    // Nothing is kept: the caller's record is emptied as a registration would, without holding on.
    controller.controller = krel::weak_ptr<ControllerInterface>();
    // An empty handle has nothing to undo on release, and since no controller is kept a second
    // registration raises no exception.
    return {};
}

bool RTCConferenceServiceImpl_Empty::isInConference() {
    return false;
}

void RTCConferenceServiceImpl_Empty::leaveConference() {}

bool RTCConferenceServiceImpl_Empty::isConferencingEnabled() {
    return false;
}

krel::belts::belt<bool> RTCConferenceServiceImpl_Empty::isConferencingEnabledOnBelt() {
    return krel::belts::just<bool>(false);
}

} // namespace Rurezizer::RTC
