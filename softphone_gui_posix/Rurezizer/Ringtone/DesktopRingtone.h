// The ringtone the SDK delegate hands the SDK for every incoming call: the SDK's ringing starts and
// stops it, and it plays through the desktop's tone player (Services/Tone/TonePlayer.h) rather than
// as audio of the SDK's own. Each call looks the tone player up; without one it does nothing.
//
// Thread: the main thread.
#pragma once

#include "shared/ToneManager/Ringtone.h"

#include <memory>

class DesktopRingtone final : public Ringtone::Base {
public:
    static constexpr char ringtoneName[] = "desktopRingtone";

    DesktopRingtone() noexcept : Base(ringtoneName) {}

    // Ringtone::Base. Starting gives no generator: the tone player sounds the ringtone.
    std::unique_ptr<ToneGenerator::Base> createGenerator(std::int32_t sampleRate) override;
    void stop() override;
    bool isPlaying() const override;
    std::unique_ptr<Ringtone::Base> clone() const override;
};
