// The SDK's playback area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Playback.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Playback final : public Instance::Playback {
public:
    Playback();
    ~Playback() override;
};

} // namespace Rurezizer
