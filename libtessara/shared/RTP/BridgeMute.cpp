/*
 * Passes the microphone mute query on to the bridge controller and looks that controller up,
 * turning a missing service into an empty pointer.
 */
#include "shared/RTP/BridgeMute.h"

#include "shared/RTP/BridgeController.h"

namespace Rtp::Bridge {

krel::weak_ptr<Controller> resolveController(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<Controller>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

bool isMicrophoneMuted(const Controller& bridge, std::int32_t kinds) {
    return bridge.isMicrophoneMuted(kinds);
}

} // namespace Rtp::Bridge
