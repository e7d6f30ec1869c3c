/*
 * Turns each screen layout notification from the navigation history into an interruption request,
 * which the base class handles. The history is resolved first and observed once services have
 * started.
 */
#include "Services/Media/Impl/PlaybackControlServiceImpl_Desktop.h"

#include "Services/Navigation/NavigationHistory.h"

namespace Rurezizer::Media {

void PlaybackControlServiceImpl_Desktop::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PlaybackControlServiceImpl_Desktop, PlaybackControlService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PlaybackControlServiceImpl_Desktop>()); }));
}

void PlaybackControlServiceImpl_Desktop::acquire_dependencies(const krel::service_resolver* resolver) {
    _navigation = resolver->resolve<Navigation::NavigationHistory>();
}

void PlaybackControlServiceImpl_Desktop::services_started() {
    // The callback captures a bare this, so the subscription must not outlive the object; its
    // handle goes to add() for that reason.
    if (const auto navigation = _navigation.lock())
        add(navigation->observeScreenLayout(
            [this](const Navigation::ScreenLayout&) { requestInterruption(InterruptionReason::Navigation()); }));
}

} // namespace Rurezizer::Media
