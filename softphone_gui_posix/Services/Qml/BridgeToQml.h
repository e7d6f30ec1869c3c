// The QML bridge as a service: while the service registry lives, playback interruptions and the
// calls' output device reach the QML views as signals of their playback-control proxy
// (Gui/Qml/BridgeToQml.h has the rule). It has no operations of its own.
//
// Registration (desktop module, ContextFree platform slot): Qml::BridgeToQmlImpl under this
// interface, beside the desktop's playback-control service.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

namespace Qml {

class BridgeToQml : public virtual krel::service_base {};

} // namespace Qml
