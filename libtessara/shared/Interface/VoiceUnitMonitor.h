// The facade's voice-unit monitor area.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::VoiceUnitMonitor {
public:
    virtual ~VoiceUnitMonitor();
};

} // namespace Rurezizer
