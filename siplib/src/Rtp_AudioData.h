#pragma once

// The entries through which the media platform exchanges audio with the media stack: the sink takes
// captured audio and locally generated DTMF key presses, the source gives the playback mix.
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

// The entry through which the media platform reads the playback mix from the media stack.
class IAudioDataSource {
public:
    virtual ~IAudioDataSource() = default;

    // Writes at most block.size() samples at `bandwidth` Hz for playback at `ntpTime` and returns the
    // number written; `minimumCount` is the least the device can use.
    virtual std::int32_t audioDataSourceRead(std::int32_t bandwidth, std::span<std::int16_t> block,
                                             std::int32_t minimumCount, std::uint64_t ntpTime) = 0;
    // Playback restarts: what was queued for the device is dropped.
    virtual void audioDataSourceReset() = 0;
};

} // namespace Rtp::Bridge
