// What an echo canceller's `process` shows of the audio it handles, for the voice unit's diagnostic
// recordings. Every call gets a read-only view of one 10 ms block that is valid only during the call.
//
// Thread: the caller of `process` (the capture thread), under the echo-canceller manager's lock; an
// implementation must not block, and must not call back into the canceller.
#pragma once

#include <cstdint>

namespace WebRTC {

class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    // A far-end block, as it went to the canceller.
    virtual void onSpeakerData(const std::int16_t* samples, std::int32_t count) = 0;
    // A raw microphone block.
    virtual void onNoisyMikeData(const std::int16_t* samples, std::int32_t count) = 0;
    // The noise-suppressed block paired with it, or a fixed idle pattern when none was used.
    virtual void onCleanMikeData(const std::int16_t* samples, std::int32_t count) = 0;
    // The echo-cancelled block that `process` returns.
    virtual void onProcessedMikeData(const std::int16_t* samples, std::int32_t count) = 0;
};

} // namespace WebRTC
