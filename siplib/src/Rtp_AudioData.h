#pragma once

// The entries through which the media platform hands captured audio and locally generated DTMF key
// presses to the media stack, and pulls received audio from it.
//
// Thread: the platform's audio thread; an implementation says which lock it takes.

#include <cstdint>
#include <span>

#include "krel_time_common.h"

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

// Audio pulled by the voice unit, one block at a time, on its audio thread.
class IAudioDataSource {
public:
    virtual ~IAudioDataSource() = default;
    // Writes up to `capacity` samples at `bandwidth` Hz into `buffer` and returns how many. At least
    // `required` are written when the source can make them up (concealment or silence); beyond that
    // only real audio. `readTime` is the wall-clock time of the read.
    virtual std::int32_t audioDataSourceRead(std::int32_t bandwidth, std::int16_t* buffer,
                                             std::int32_t capacity, std::int32_t required,
                                             krel::time::ntp_timestamp readTime) = 0;
    virtual void audioDataSourceReset() = 0;
};

} // namespace Rtp::Bridge
