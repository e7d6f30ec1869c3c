// The media bridge's microphone mute as the layers above the SDK reach it: they do not see the
// bridge controller's own header, which brings in the media engine's.
//
// Thread: the main thread, as the bridge controller's other callers.
#pragma once

#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include <cstdint>

namespace Rtp::Bridge {

class Controller;

// The bridge controller of the resolver's locator, as a dependency of the asking service; empty
// when the locator has none. Only from a service's acquire_dependencies.
krel::weak_ptr<Controller> resolveController(const krel::service_resolver* resolver);

// Whether any of the masked microphone kinds (Rurezizer::Microphone::Type bits) is muted.
bool isMicrophoneMuted(const Controller& bridge, std::int32_t kinds);

} // namespace Rtp::Bridge
