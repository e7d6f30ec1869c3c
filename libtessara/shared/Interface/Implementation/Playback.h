// The SDK's playback area behind the facade: a forwarder over the media bridge controller's playback
// component, looked up at every call; it keeps nothing itself.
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

    bool play(krel::shared_ptr<krel::deserializer> source, bool loop) override;
    void pause() override;
    void resume() override;
    void setSpeed(std::int32_t speed) override;
    bool stop() override;
    void seek(std::uint32_t positionMs) override;
    std::int32_t position() override;
    std::int32_t duration() override;
    std::int32_t length() override;
    bool isPlaying() override;
    bool isPaused() override;
};

} // namespace Rurezizer
