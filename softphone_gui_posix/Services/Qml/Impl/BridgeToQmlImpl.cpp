#include "Services/Qml/Impl/BridgeToQmlImpl.h"

#include "Gui/Qml/BridgeToQml.h"
#include "shared/Media/PlaybackControlService.h"

namespace Qml {

BridgeToQmlImpl::BridgeToQmlImpl() = default;
BridgeToQmlImpl::~BridgeToQmlImpl() = default;

void BridgeToQmlImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BridgeToQmlImpl, BridgeToQml>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BridgeToQmlImpl>()); }));
}

void BridgeToQmlImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _playback = resolver->resolve<Rurezizer::Media::PlaybackControlService>();
}

void BridgeToQmlImpl::services_started() {
    // Subscribes to the interruptions and joins the audio-route delegates while it lives.
    _bridge = std::make_unique<::BridgeToQml>(_playback);
}

} // namespace Qml
