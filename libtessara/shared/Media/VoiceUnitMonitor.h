// What sees every capture and render block of the voice unit (the call repository, the calls, the
// call recorder) and may ask for it to be muted.
//
// Thread: called on the capture or the render audio thread, under the voice unit's monitors lock;
// an implementation must return quickly, must not throw, and must not add or remove monitors.
#pragma once

#include <cstdint>

namespace Rurezizer::VU {

class VoiceUnitMonitor {
public:
    // The verdict that mutes the block; any other value leaves it as it is.
    static constexpr std::int32_t mute = 1;

    virtual ~VoiceUnitMonitor() = default;
    virtual std::int32_t onCapture(std::uint32_t sampleRate, const std::int16_t* samples,
                                   std::int32_t count) = 0;
    virtual std::int32_t onRender(std::uint32_t sampleRate, const std::int16_t* samples,
                                  std::int32_t count) = 0;
};

} // namespace Rurezizer::VU
