// Conferences of the web-view calling layer: the controller that runs a conference registers here,
// and the rest of the application asks whether one is in progress, leaves it and watches whether
// conferencing is enabled. The SDK's stand-by service (Impl/RTCConferenceServiceImpl_Empty.h) knows
// no controller: nothing is ever in progress and conferencing is never enabled.
//
// Thread: the main thread.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::RTC {

// What a conference controller answers to the service.
class ConferenceController {
public:
    virtual ~ConferenceController() = default;
    virtual bool isConferenceInProgress() = 0;
    virtual void leaveConference() = 0;
    virtual bool isScreenSharing() = 0;
};

class ConferenceService : public virtual krel::service_base {
public:
    // Registers the controller for as long as the handle is held.
    virtual krel::handle2 registerController(const krel::shared_ptr<ConferenceController>& controller) = 0;
    // The registered controller reports a conference in progress.
    virtual bool isConferenceInProgress() = 0;
    // Asks the registered controller to leave its conference, when one is in progress.
    virtual void leaveConference() = 0;
    // The registered controller is sharing the screen.
    virtual bool isScreenSharing() = 0;
    // Whether conferencing is enabled, now and on every change.
    virtual krel::belts::belt<bool> isConferencingEnabledOnBelt() = 0;
};

} // namespace Rurezizer::RTC
