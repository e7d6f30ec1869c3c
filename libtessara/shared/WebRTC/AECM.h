// The mobile echo canceller ("AECM") of the audio-processing library, at 8000 or 16000 Hz: comfort
// noise on, echo mode 3 (speakerphone) until configureEchoMode.
//
// Failures: the constructor and configureEchoMode raise WebRTC::LibraryException (see its codes): at
// another rate "Failed to initialize WebRTC AECM instance: Bad parameter", for an echo mode outside
// 0..4 "Failed to set echo mode: Bad parameter". Inside `process` a delay outside 0..500 ms is clamped
// by the canceller and logged once at Warning (the block is cancelled as usual); any other failure
// passes the block through (see WebRTC::AEC).
//
// Thread: see WebRTC::AEC; configureEchoMode belongs to the same one caller at a time.
#pragma once

#include "shared/WebRTC/AEC.h"

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
class AudioFrame;
} // namespace webrtc

namespace WebRTC {

class AECM final : public AEC {
public:
    static constexpr int defaultEchoMode = 3;

    AECM(int samplingRate, bool useNoiseSuppression);
    ~AECM() override;

    // Base reset and a new instance. Raises (and leaves no instance) when none can be made.
    void reset() override;

    // 0 (quiet earpiece or headset) .. 4 (loud speakerphone); comfort noise stays on.
    void configureEchoMode(std::int16_t mode);

    bool hasInstance() const noexcept { return _instance != nullptr; }

private:
    void bufferSpeakerData(const Block& block) override;
    void processMikeData(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) override;
    void setEchoMode(int mode);

    std::unique_ptr<webrtc::AudioFrame> _render;
    std::unique_ptr<webrtc::AudioFrame> _capture;
    std::unique_ptr<webrtc::AudioProcessing> _instance;
    bool _delayWarningLogged = false;
};

} // namespace WebRTC
