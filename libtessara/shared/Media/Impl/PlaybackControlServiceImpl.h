// The playback-control service: a list of subscribers held weakly through their handles.
//
// Thread: the core message loop's.
#pragma once

#include "shared/Media/PlaybackControlService.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Media {

class PlaybackControlServiceImpl : public PlaybackControlService {
public:
    static void registerService(krel::service_collection& bundle);

    // PlaybackControlService
    krel::handle2 subscribeToInterruptions(krel::callback<void(InterruptionReason)> callback) override;
    void requestInterruption(InterruptionReason reason) override;

private:
    struct Subscriber {
        krel::callback<void(InterruptionReason)> callback;
    };
    krel::array<krel::weak_ptr<Subscriber>> _subscribers;
};

} // namespace Rurezizer::Media
