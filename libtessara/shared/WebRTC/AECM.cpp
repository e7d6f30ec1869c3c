/*
 * Runs the library's mobile echo canceller behind the block interface of the base class. reset
 * builds and configures a fresh instance and the constructor relies on it, so an object that
 * finishes construction has one. Library results are turned into canceller codes and raised as
 * LibraryException; from the block methods these reach the base, which passes the block through. A
 * clamped delay is the one result that is logged instead of raised.
 */
#include "shared/WebRTC/AECM.h"

#include "krel_incident.h"
#include "shared/WebRTC/LibraryException.h"
#include "shared/WebRTC/detail/AudioProcessingGlue.h"

#include <cstring>

namespace WebRTC {

AECM::AECM(int samplingRate, bool useNoiseSuppression)
    : AEC(samplingRate, useNoiseSuppression), _render(std::make_unique<webrtc::AudioFrame>()),
      _capture(std::make_unique<webrtc::AudioFrame>()) {
    // If this raises, construction fails and the destructor body does not run, so neither of the
    // two Debug lines appears.
    reset();
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AECM::AECM");
        addStatistics(s);
    }
}

AECM::~AECM() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AECM::~AECM");
        addStatistics(s);
    }
    _instance.reset();
}

void AECM::reset() {
    AEC::reset();
    // The old instance goes first, so a raise below leaves none. Blocks that arrive afterwards
    // raise uninitializedInstance until a later reset succeeds.
    _instance.reset();
    std::unique_ptr<webrtc::AudioProcessing> fresh = detail::createProcessing();
    if (!fresh)
        krel::raise(
            LibraryException("Failed to allocate WebRTC AECM instance", LibraryException::unspecifiedError),
            KREL_LOCATION);
    // The mobile canceller works on 8 and 16 kHz blocks only; the library would otherwise resample
    // behind our back or refuse later, on the audio thread.
    int code = (samplingRate() == 8000 || samplingRate() == 16000) ? 0 : LibraryException::badParameter;
    // Each step runs only while code is still 0, so the first failure is the one reported. At
    // 44100 Hz code is already 12004, and neither Initialize nor Enable is called.
    if (code == 0)
        code = detail::cancellerCode(fresh->Initialize(detail::monoConfig(samplingRate(), 1)));
    if (code == 0)
        code = detail::cancellerCode(fresh->echo_control_mobile()->Enable(true));
    if (code != 0)
        krel::raise(LibraryException("Failed to initialize WebRTC AECM instance", code), KREL_LOCATION);
    // setEchoMode works on _instance, so the move has to come first. Every reset returns to mode
    // 3; a mode chosen through configureEchoMode must be set again afterwards.
    _instance = std::move(fresh);
    setEchoMode(defaultEchoMode);
}

void AECM::setEchoMode(int mode) {
    using Mobile = webrtc::EchoControlMobile;
    // The range is tested before the instance, so mode 7 gives badParameter (12004) even when
    // there is no instance. It also keeps the cast to RoutingMode below within the enum's values.
    int code = (mode >= Mobile::kQuietEarpieceOrHeadset && mode <= Mobile::kLoudSpeakerphone)
                   ? 0
                   : LibraryException::badParameter;
    if (code == 0 && !_instance)
        code = LibraryException::uninitializedInstance;
    // Comfort noise is switched on with every mode change. If set_routing_mode then fails, this
    // setting has already been applied.
    if (code == 0)
        code = detail::cancellerCode(_instance->echo_control_mobile()->enable_comfort_noise(true));
    if (code == 0)
        code = detail::cancellerCode(
            _instance->echo_control_mobile()->set_routing_mode(static_cast<Mobile::RoutingMode>(mode)));
    if (code != 0)
        krel::raise(LibraryException("Failed to set echo mode", code), KREL_LOCATION);
}

void AECM::configureEchoMode(std::int16_t mode) {
    // Logged before the attempt, so the requested mode is on record even when setEchoMode raises.
    if (auto s = krel::incident::log_debug(KREL_LOCATION)) {
        s.message("WebRTC::AECM::configureEchoMode");
        addStatistics(s);
        s.add_field("---", krel::string_ref("---"));
        s.add_field("Echo Mode", static_cast<int>(mode));
    }
    setEchoMode(mode);
}

void AECM::bufferSpeakerData(const Block& block) {
    if (!_instance)
        krel::raise(
            LibraryException("Failed to buffer speaker data", LibraryException::uninitializedInstance),
            KREL_LOCATION);
    detail::loadFrame(*_render, block.data(), blockSize(), samplingRate());
    const int r = _instance->AnalyzeReverseStream(_render.get());
    if (r != webrtc::AudioProcessing::kNoError)
        krel::raise(LibraryException("Failed to buffer speaker data", detail::cancellerCode(r)),
                    KREL_LOCATION);
}

void AECM::processMikeData(const Block& noisy, const Block* clean, int delayMs, std::int16_t* out) {
    if (!_instance)
        krel::raise(
            LibraryException("Failed to process microphone data", LibraryException::uninitializedInstance),
            KREL_LOCATION);
    // The delay must be set before each ProcessStream. For example, 620 ms comes back as 12100,
    // takes the warning branch and goes on to the canceller; other nonzero codes raise before the
    // frame is loaded.
    const int code = detail::cancellerCode(_instance->set_stream_delay_ms(delayMs));
    if (code == LibraryException::delayClampedWarning) {
        // The canceller still runs with the clamped delay, so the block's output is good: a
        // warning, not a failure of the capture path.
        if (!_delayWarningLogged) {
            // Set before logging and not cleared by reset, so the warning comes at most once in
            // the object's lifetime.
            _delayWarningLogged = true;
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("WebRTC::AECM::processMikeData - delay outside 0 to 500 ms, clamped");
                s.add_field("State", krel::string_ref("delay clamped"));
                s.add_field("Delay", delayMs);
                s.add_field("Code", code);
            }
        }
    } else if (code != 0) {
        krel::raise(LibraryException("Failed to process microphone data", code), KREL_LOCATION);
    }
    detail::loadFrame(*_capture, (clean ? *clean : noisy).data(), blockSize(), samplingRate());
    const int r = _instance->ProcessStream(_capture.get());
    if (r != webrtc::AudioProcessing::kNoError)
        krel::raise(LibraryException("Failed to process microphone data", detail::cancellerCode(r)),
                    KREL_LOCATION);
    // Reached only on success; after a raise out is still unwritten and the base fills it.
    std::memcpy(out, _capture->data_, static_cast<std::size_t>(blockSize()) * sizeof(std::int16_t));
}

} // namespace WebRTC
