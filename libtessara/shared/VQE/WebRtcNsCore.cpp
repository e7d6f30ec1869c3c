#include "shared/VQE/WebRtcNsCore.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/WebRTC/detail/AudioProcessingGlue.h"

#include <cstring>

namespace Rurezizer::VQE {

namespace {

[[noreturn]] void fail(const char* message) {
    krel::raise(krel::runtime_exception(message), KREL_LOCATION);
}

bool initialise(webrtc::AudioProcessing& apm, std::int32_t rate) {
    return apm.Initialize(WebRTC::detail::monoConfig(rate, 1)) == webrtc::AudioProcessing::kNoError;
}

bool applyPolicy(webrtc::AudioProcessing& apm, std::int32_t policy) {
    webrtc::NoiseSuppression* ns = apm.noise_suppression();
    return ns != nullptr &&
           ns->set_level(static_cast<webrtc::NoiseSuppression::Level>(policy)) == webrtc::AudioProcessing::kNoError &&
           ns->Enable(true) == webrtc::AudioProcessing::kNoError;
}

} // namespace

WebRtcNsCore::WebRtcNsCore(std::int32_t sampleRate, std::int32_t policy) : _sampleRate(sampleRate), _policy(policy) {
    if (sampleRate != 8000 && sampleRate != 16000)
        fail("Unsupported WebRTC NS sample rate");
    if (static_cast<std::uint32_t>(policy) > 3)
        fail("Unsupported WebRTC NS policy level");
    // The library's suppressor is reached through its processing module with every other component
    // left off (they start off), which at these rates runs exactly its analysis and suppression of
    // one band per frame.
    std::unique_ptr<webrtc::AudioProcessing> apm = WebRTC::detail::createProcessing();
    if (!apm)
        fail("Failed to allocate WebRTC NS instance");
    if (!initialise(*apm, sampleRate))
        fail("Failed to initialize WebRTC NS instance");
    if (!applyPolicy(*apm, policy))
        fail("Failed to set WebRTC NS policy");
    _frame = std::make_unique<webrtc::AudioFrame>();
    _frameSamples = sampleRate / 100;
    _instance = std::move(apm);
}

WebRtcNsCore::~WebRtcNsCore() = default;

void WebRtcNsCore::reset() {
    if (!_instance)
        fail("WebRTC NS instance is not initialized");
    if (!initialise(*_instance, _sampleRate))
        fail("Failed to reinitialize WebRTC NS instance");
    if (!applyPolicy(*_instance, _policy))
        fail("Failed to restore WebRTC NS policy");
}

bool WebRtcNsCore::processFrame(const std::int16_t* in, std::int16_t* out) noexcept {
    const auto bytes = static_cast<std::size_t>(_frameSamples) * sizeof(std::int16_t);
    WebRTC::detail::loadFrame(*_frame, in, _frameSamples, _sampleRate);
    const int result = _instance->ProcessStream(_frame.get());
    const bool done = result == webrtc::AudioProcessing::kNoError;
    std::memmove(out, done ? _frame->data_ : in, bytes);
    if (!done && !_failureLogged) {
        // Once per instance: a library that refuses one frame refuses them all, and the audio thread
        // must not log at frame rate.
        _failureLogged = true;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("WebRTC NS refused a frame; passing audio through");
            s.add_field("Sample rate", _sampleRate);
            s.add_field("Result", result);
        }
    }
    return done;
}

} // namespace Rurezizer::VQE
