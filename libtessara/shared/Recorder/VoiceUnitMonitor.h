// What the voice unit hands its monitors: every captured (microphone) block to monitorFirst and every
// rendered (loudspeaker) block to monitorSecond, on its audio thread under its monitor-list lock.
// Blocks are `count` signed 16-bit mono samples at `sampleRate` Hz. A result of 1 from any monitor
// makes the voice unit silence that block; 0 leaves it as it is.
#pragma once

#include <cstdint>

namespace Rurezizer {

class VoiceUnitMonitor {
public:
    virtual ~VoiceUnitMonitor() = default;
    virtual std::int32_t monitorFirst(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count) = 0;
    virtual std::int32_t monitorSecond(std::int32_t sampleRate, const std::int16_t* samples, std::int32_t count) = 0;
};

} // namespace Rurezizer
