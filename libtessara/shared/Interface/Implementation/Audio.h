// The SDK's audio area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Audio.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Audio final : public Instance::Audio {
public:
    explicit Audio(Implementation& facade);
    ~Audio() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
