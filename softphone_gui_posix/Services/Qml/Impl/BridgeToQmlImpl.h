// The QML bridge service over the bridge object (Gui/Qml/BridgeToQml.h), made once the services run
// and released with the service.
//
// Thread: the main thread.
#pragma once

#include "Services/Qml/BridgeToQml.h"

#include "krel_shared_ptr.h"

#include <memory>

class BridgeToQml;

namespace Rurezizer::Media {
class PlaybackControlService;
}

namespace Qml {

class BridgeToQmlImpl final : public BridgeToQml {
public:
    BridgeToQmlImpl();
    ~BridgeToQmlImpl() override;

    static void registerService(krel::service_collection& bundle);
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::weak_ptr<Rurezizer::Media::PlaybackControlService> _playback;
    std::unique_ptr<::BridgeToQml> _bridge;
};

} // namespace Qml
