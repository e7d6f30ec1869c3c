// The desktop's playback interruptions: the SDK's list of subscribers (PlaybackControlService.h),
// and a request with the reason "Navigation" at every change of the window's page layout, also when
// the layout stays the same. Calls that start to ring reach it from the application's call-state
// handler (DesktopApplication::onCallStateChanged), which asks for "IncomingCall" and "OutgoingCall".
//
// Registration (desktop module, ContextFree platform slot): under Media::PlaybackControlService, in
// place of the SDK's, in the same step as the QML bridge (Services/Qml/BridgeToQml.h).
//
// Thread: the main thread.
#pragma once

#include "shared/Media/Impl/PlaybackControlServiceImpl.h"

#include "krel_handle.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::Navigation {
class NavigationHistory;
}

namespace Rurezizer::Media {

class PlaybackControlServiceImpl_Desktop final : public PlaybackControlServiceImpl, public krel::enable_handle2_disposer {
public:
    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::weak_ptr<Navigation::NavigationHistory> _navigation;
};

} // namespace Rurezizer::Media
