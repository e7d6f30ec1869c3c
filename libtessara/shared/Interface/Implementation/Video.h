// The SDK's video area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Video.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Video final : public Instance::Video {
public:
    explicit Video(Implementation& facade);
    ~Video() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
