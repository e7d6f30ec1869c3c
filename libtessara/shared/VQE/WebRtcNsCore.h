// One instance of the audio-processing library's noise suppressor, with nothing else of the
// library switched on: mono 16-bit frames of 10 ms at 8000 or 16000 Hz, policy level 0 (mild) to
// 3 (strongest).
//
// Errors: construction and reset raise krel::runtime_exception ("Unsupported WebRTC NS sample
// rate", "Unsupported WebRTC NS policy level", "Failed to allocate WebRTC NS instance", "Failed to
// initialize WebRTC NS instance", "Failed to set WebRTC NS policy"; on reset "WebRTC NS instance
// is not initialized", "Failed to reinitialize WebRTC NS instance", "Failed to restore WebRTC NS
// policy"). Processing never raises: it runs on audio threads, and a frame the library refuses is
// passed through as it came (the first refusal logged, Warning).
//
// Thread: one thread at a time; no lock.
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioProcessing;
class AudioFrame;
} // namespace webrtc

namespace Rurezizer::VQE {

class WebRtcNsCore {
public:
    WebRtcNsCore(std::int32_t sampleRate, std::int32_t policy);
    ~WebRtcNsCore();
    WebRtcNsCore(const WebRtcNsCore&) = delete;
    WebRtcNsCore& operator=(const WebRtcNsCore&) = delete;

    // `in` and `out` hold frameSamples() samples each; they may be the same buffer. False when the
    // library refused the frame (`out` then holds the input).
    bool processFrame(const std::int16_t* in, std::int16_t* out) noexcept;
    void reset();

    std::int32_t sampleRate() const noexcept { return _sampleRate; }
    std::int32_t policy() const noexcept { return _policy; }
    std::int32_t frameSamples() const noexcept { return _frameSamples; }

private:
    std::unique_ptr<webrtc::AudioProcessing> _instance;
    std::unique_ptr<webrtc::AudioFrame> _frame;
    std::int32_t _sampleRate;
    std::int32_t _policy;
    std::int32_t _frameSamples = 0;
    bool _failureLogged = false;
};

} // namespace Rurezizer::VQE
