// The facade's playback area: one audio file at a time played to the loudspeaker through the media
// bridge (voice messages, recordings), with its speed, direction and position. Times are
// milliseconds; without a player the queries answer 0 or false and the controls do nothing.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_serializer.h"
#include "krel_shared_ptr.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::Playback {
public:
    virtual ~Playback();

    // Replaces a running playback. `loop` starts the file again at its end. False, with nothing left
    // playing, for a source whose type is unknown or that cannot be opened.
    virtual bool play(krel::shared_ptr<krel::deserializer> source, bool loop) = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Negative plays backwards; the magnitude is the speed, at most 32; 0 pauses.
    virtual void setSpeed(std::int32_t speed) = 0;
    // True when a playback was stopped.
    virtual bool stop() = 0;
    virtual void seek(std::uint32_t positionMs) = 0;
    virtual std::int32_t position() = 0;
    // As the file's own header gives it.
    virtual std::int32_t duration() = 0;
    // From the player's sample count.
    virtual std::int32_t length() = 0;
    virtual bool isPlaying() = 0;
    virtual bool isPaused() = 0;
};

} // namespace Rurezizer
