// What sees every capture and render block of the voice unit (the call repository, the calls, the
// call recorder) and may ask for it to be muted.
//
// Thread: called on the capture or the render audio thread, under the voice unit's monitors lock;
// an implementation must return quickly, must not throw, and must not add or remove monitors.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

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

    // How the one that shows this monitor blocks stops doing so. A monitor that may go before its
    // voice unit runs `detach` first in its destructor (the unit's removal waits out a block in
    // progress); a unit that goes first clears it. Both on the main thread.
    void setDetach(std::function<void()> detach) { _detach = std::move(detach); }
    void detach() {
        if (auto stop = std::exchange(_detach, {}))
            stop();
    }

private:
    std::function<void()> _detach;
};

} // namespace Rurezizer::VU
