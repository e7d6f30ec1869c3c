#pragma once

// The entry through which the media platform hands captured audio and locally generated DTMF key
// presses to the media stack.
//
// Thread: the platform's audio thread; an implementation says which lock it takes.

#include <cstdint>
#include <span>

namespace Rtp::Bridge {

class IAudioDataSink {
public:
    virtual ~IAudioDataSink() = default;

    // A block of captured 16-bit mono samples at `bandwidth` Hz; blocks may have any length.
    virtual void audioDataSinkWrite(std::int32_t bandwidth, std::span<const std::int16_t> samples) = 0;
    // A DTMF key press: `code` is the RFC 4733 event code; `sampleCount` samples at `bandwidth` Hz of
    // captured audio are replaced by the event, and `isEnd` reports the key's release.
    virtual void audioDataSinkWriteDTMF(std::int32_t bandwidth, std::int8_t code, bool isEnd,
                                        std::int32_t sampleCount) = 0;
};

} // namespace Rtp::Bridge
