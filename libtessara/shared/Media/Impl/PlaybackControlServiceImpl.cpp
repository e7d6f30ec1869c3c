#include "shared/Media/Impl/PlaybackControlServiceImpl.h"

#include "krel_incident.h"

namespace Rurezizer::Media {

void PlaybackControlServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PlaybackControlServiceImpl, PlaybackControlService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PlaybackControlServiceImpl>()); }));
}

krel::handle2 PlaybackControlServiceImpl::subscribeToInterruptions(krel::callback<void(InterruptionReason)> callback) {
    auto subscriber = krel::make_shared<Subscriber>();
    subscriber->callback = std::move(callback);
    // Released subscribers are dropped here, so the list stays as long as the live ones.
    krel::array<krel::weak_ptr<Subscriber>> live;
    for (const auto& weak : _subscribers)
        if (weak.lock())
            live.push_back(weak);
    live.push_back(krel::weak_ptr<Subscriber>(subscriber));
    _subscribers = std::move(live);
    return krel::handle2(subscriber);
}

void PlaybackControlServiceImpl::requestInterruption(InterruptionReason reason) {
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Playback interruption requested");
        s.add_field("Reason", reason.to_string());
    }
    // A subscriber may subscribe or let go while it is told: the walk is over a copy.
    const krel::array<krel::weak_ptr<Subscriber>> snapshot = _subscribers;
    for (const auto& weak : snapshot)
        if (const auto subscriber = weak.lock(); subscriber && subscriber->callback)
            subscriber->callback(reason);
}

} // namespace Rurezizer::Media
