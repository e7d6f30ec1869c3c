// The SDK's recording area behind the facade: a forwarder over the media bridge controller's recording
// component, looked up at every call; it keeps nothing itself.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Recording.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Recording final : public Instance::Recording {
public:
    Recording();
    ~Recording() override;

    bool startRecording(std::int32_t format, krel::string_ref path) override;
    void stopRecording() override;
    std::int32_t recordedDuration() override;
    bool isRecording() override;
};

} // namespace Rurezizer
