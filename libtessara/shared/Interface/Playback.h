// The facade's playback area: playing audio files through the media bridge.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Playback {
public:
    virtual ~Playback();
};

} // namespace Rurezizer
