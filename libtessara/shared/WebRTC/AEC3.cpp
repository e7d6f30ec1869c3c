/*
 * Feeds far-end blocks to the library's full echo canceller and runs near-end blocks through it.
 * The constructor gets its frames and instance from reset; after that the base class hands over
 * the waiting far-end blocks before the near-end ones, and each direction reuses its own frame.
 * Without an instance both block methods warn and return normally, so the base does not treat the
 * block as a failure.
 */
#include "shared/WebRTC/AEC3.h"

#include "krel_incident.h"
#include "shared/WebRTC/LibraryException.h"
#include "shared/WebRTC/detail/AudioProcessingGlue.h"

#include <cstring>

namespace WebRTC {

namespace {

// A full-canceller instance as "AEC3" asks for it: one that finds the echo path's delay itself and
// covers long echo tails; none when the library refuses the format.
std::unique_ptr<webrtc::AudioProcessing> makeInstance(int rate, int channels) {
    // A refused format returns before createProcessing, so it does not even open the library:
    // 44100 Hz ends here, and so do two channels.
    if (!detail::isNativeRate(rate) || channels != 1)
        return nullptr;
    webrtc::Config config;
    // The options go in before the module is created from them. Set takes ownership of the raw
    // pointer.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm = detail::createProcessing(config);
    // The null test must come first, as the later operands call through the pointer. On failure
    // the half-built module is freed with apm.
    if (!apm || apm->Initialize(detail::monoConfig(rate, channels)) != webrtc::AudioProcessing::kNoError ||
        apm->echo_cancellation()->Enable(true) != webrtc::AudioProcessing::kNoError)
        return nullptr;
    return apm;
}

} // namespace

AEC3::AEC3(int samplingRate, int channels, bool useNoiseSuppression)
    : AEC(samplingRate, useNoiseSuppression), _channels(channels) {
    // Makes the frames as well as the instance. A missing instance does not raise here; it only
    // leaves hasInstance() false.
    reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AEC3::AEC3");
        addStatistics(s);
    }
}

// Defined in this file because the header only forward-declares the library types that the
// unique_ptr members delete.
AEC3::~AEC3() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AEC3::~AEC3");
        addStatistics(s);
    }
    _capture.reset();
    _render.reset();
    _instance.reset();
}

void AEC3::reset() {
    AEC::reset();
    _capture = std::make_unique<webrtc::AudioFrame>();
    _render = std::make_unique<webrtc::AudioFrame>();
    // The new module stays in a local until it is known to work, so the early return below leaves
    // _instance as it was, although the queues and frames are already renewed.
    std::unique_ptr<webrtc::AudioProcessing> fresh = makeInstance(samplingRate(), _channels);
    if (!fresh) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("WebRTC::AEC3::reset - Failed to create WebRTC AEC3 instance");
            addStatistics(s);
        }
        return;
    }
    _instance = std::move(fresh);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("WebRTC::AEC3::reset - AEC3 runs as the full echo canceller, extended filter and "
                  "delay-agnostic");
        s.add_field("State", krel::string_ref("initialized"));
    }
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AEC3::reset AEC3 initialized");
        addStatistics(s);
    }
}

void AEC3::bufferSpeakerData(const Block& block) {
    if (!_instance) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("WebRTC::AEC3::bufferSpeakerData - AEC3 instance is null");
        return;
    }
    detail::loadFrame(*_render, block.data(), blockSize(), samplingRate());
    const int r = _instance->AnalyzeReverseStream(_render.get());
    if (r != webrtc::AudioProcessing::kNoError)
        krel::raise(LibraryException("Failed to buffer speaker data", detail::cancellerCode(r)),
                    KREL_LOCATION);
}

void AEC3::processMikeData(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) {
    const Block& near = clean ? *clean : noisy;
    if (!_instance) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("WebRTC::AEC3::processMikeData - AEC3 instance is null");
        // The base fills out only after a raise, so this path has to write it: at 16000 Hz that is
        // 160 samples, 320 bytes.
        std::memcpy(out, near.data(), static_cast<std::size_t>(blockSize()) * sizeof(std::int16_t));
        return;
    }
    // A delay outside what the canceller covers is clamped by it; the block is still cancelled.
    const int d = _instance->set_stream_delay_ms(delayMs);
    if (d != webrtc::AudioProcessing::kNoError && d != webrtc::AudioProcessing::kBadStreamParameterWarning)
        krel::raise(LibraryException("Failed to process microphone data", detail::cancellerCode(d)),
                    KREL_LOCATION);
    detail::loadFrame(*_capture, near.data(), blockSize(), samplingRate());
    // The library expects a delay to be set before each ProcessStream call. It rewrites the frame
    // in place, so the result is read back from _capture.
    const int r = _instance->ProcessStream(_capture.get());
    if (r != webrtc::AudioProcessing::kNoError)
        krel::raise(LibraryException("Failed to process microphone data", detail::cancellerCode(r)),
                    KREL_LOCATION);
    std::memcpy(out, _capture->data_, static_cast<std::size_t>(blockSize()) * sizeof(std::int16_t));
}

} // namespace WebRTC
