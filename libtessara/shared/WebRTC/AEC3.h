// The echo canceller named "AEC3": on this platform the audio-processing library's full echo
// canceller with its extended filter and delay-agnostic mode (its reset logs one Info line saying so).
//
// Rates: 8000, 16000, 32000 and 48000 Hz, one channel. At any other rate or channel count, or when the
// library gives no instance, the wrapper runs without one: a Warning per block, and the microphone
// passes through unchanged (the far end never receives an unwritten block).
//
// Thread and failures: see WebRTC::AEC.
#pragma once

#include "shared/WebRTC/AEC.h"

#include <memory>

namespace webrtc {
class AudioProcessing;
class AudioFrame;
} // namespace webrtc

namespace WebRTC {

class AEC3 final : public AEC {
public:
    AEC3(int samplingRate, int channels, bool useNoiseSuppression);
    ~AEC3() override;

    // Base reset, new frames and a new instance; when none can be made the one held so far stays.
    void reset() override;

    bool hasInstance() const noexcept { return _instance != nullptr; }

private:
    void bufferSpeakerData(const Block& block) override;
    void processMikeData(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) override;

    int _channels;
    std::unique_ptr<webrtc::AudioFrame> _render;
    std::unique_ptr<webrtc::AudioFrame> _capture;
    std::unique_ptr<webrtc::AudioProcessing> _instance;
};

} // namespace WebRTC
