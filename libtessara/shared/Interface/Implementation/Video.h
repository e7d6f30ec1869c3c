// The SDK's video area behind the facade. The media bridge has no video part to reach, so every
// operation answers the value for its absence and nothing is relayed to the observer.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Video.h"

namespace Rurezizer {

class Implementation::Video final : public Instance::Video {
public:
    explicit Video(Implementation& facade);
    ~Video() override;

    krel::string getVideoSourceName() override;
    SourceInfo getVideoSourceInfo() override;
    bool selectVideoSource(const krel::string& source) override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
