// Rurezizer::Media::PlaybackControlService: how parts of the program ask whatever is playing media
// (the call-log player, a voice message) to pause: an incoming or outgoing call, the window hidden, a
// conference joined, a navigation. Each request goes to every current subscriber with its reason, at
// once and in subscription order; releasing the subscription's handle ends it.
//
// Thread: the core message loop's (the main thread); no lock.
#pragma once

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::Media {

class PlaybackControlService : public virtual krel::service_base {
public:
    KREL_STRING_ENUM(InterruptionReason, (OutgoingCall, 0, "OutgoingCall"), (IncomingCall, 1, "IncomingCall"),
                     (AppHidden, 2, "AppHidden"), (ConferenceJoined, 3, "ConferenceJoined"),
                     (Navigation, 4, "Navigation"), (Other, 5, "Other"));

    ~PlaybackControlService() override = default;

    [[nodiscard]] virtual krel::handle2 subscribeToInterruptions(krel::callback<void(InterruptionReason)> callback) = 0;
    // Logs "Playback interruption requested" with the reason's name, then tells every subscriber.
    virtual void requestInterruption(InterruptionReason reason) = 0;
};

} // namespace Rurezizer::Media
