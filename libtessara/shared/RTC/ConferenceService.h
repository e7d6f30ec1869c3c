// Conferences of the web-view calling layer: the page's controller registers here while it is in a
// conference room, and the rest of the application asks whether a conference runs, leaves it and
// watches whether conferencing is enabled. The SDK's stand-by service
// (Impl/RTCConferenceServiceImpl_Empty.h) keeps no controller: nothing runs and conferencing is never
// enabled; the GUI logic registers the full service ahead of it.
//
// Thread: the main thread.
#pragma once

#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::RTC {

// What the controller of a conference page answers to the service.
class ControllerInterface {
public:
    virtual ~ControllerInterface() = default;
    // The page is in a conference room now.
    virtual bool isInRoom() = 0;
    // Asks the page to leave the room it is in.
    virtual void leaveRoom() = 0;
};

// A registration: the service never owns the controller; its owner decides how long it lives.
struct ConferenceController {
    krel::weak_ptr<ControllerInterface> controller;
};

class ConferenceService : public virtual krel::service_base {
public:
    // Keeps the controller until the handle is released (the only way to unregister). A second
    // registration while one is kept raises krel::runtime_exception "Cannot register more than one
    // controller", also when the first controller object is already gone. The caller's record is
    // left empty.
    virtual krel::handle2 registerController(ConferenceController&& controller) = 0;
    // The registered controller exists and reports a room.
    virtual bool isInConference() = 0;
    // Asks the registered controller to leave, when it reports a room.
    virtual void leaveConference() = 0;
    // Whether conferencing is enabled, now and as a belt (the value on subscription, then changes).
    virtual bool isConferencingEnabled() = 0;
    virtual krel::belts::belt<bool> isConferencingEnabledOnBelt() = 0;
};

} // namespace Rurezizer::RTC
