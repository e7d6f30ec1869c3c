/*
 * Connects the wrappers to the audio-processing library, whose factories are found at run time
 * instead of being linked. Both createProcessing overloads go through one function table and
 * return null when it is unavailable. The remaining functions translate result codes and prepare
 * the formats and frames that the wrappers pass to the library.
 */
#include "shared/WebRTC/detail/AudioProcessingGlue.h"

#include "shared/Runtime/Posix/SharedLibrary_Posix.h"
#include "shared/WebRTC/LibraryException.h"

#include <cstring>

namespace WebRTC::detail {

namespace {

// The library is C++ only: its two factories are looked up by their mangled names, typed from their
// declarations so that a changed signature fails the build rather than the call.
struct ProcessingFunctions {
    static constexpr const char* soname = "libwebrtc_audio_processing.so.1";

    // The cast selects one Create overload. Inside decltype it is not evaluated, so this use needs
    // no symbol from the library at link time.
    decltype(static_cast<webrtc::AudioProcessing* (*)()>(&webrtc::AudioProcessing::Create)) create = nullptr;
    decltype(static_cast<webrtc::AudioProcessing* (*)(const webrtc::Config&)>(&webrtc::AudioProcessing::Create))
        createWithConfig = nullptr;

    // Both names are looked up before the results are combined, and one missing factory makes the
    // whole table fail. A mangled name encodes the parameter types, so each string must stay with
    // its own overload.
    bool resolve(const Rurezizer::Runtime::posix::SharedLibrary& library) {
        const bool plain = library.resolve(create, "_ZN6webrtc15AudioProcessing6CreateEv");
        const bool configured = library.resolve(createWithConfig, "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE");
        return plain && configured;
    }
};

} // namespace

std::unique_ptr<webrtc::AudioProcessing> createProcessing() {
    const ProcessingFunctions* f = Rurezizer::Runtime::posix::functionTable<ProcessingFunctions>();
    return std::unique_ptr<webrtc::AudioProcessing>(f ? f->create() : nullptr);
}

std::unique_ptr<webrtc::AudioProcessing> createProcessing(const webrtc::Config& config) {
    const ProcessingFunctions* f = Rurezizer::Runtime::posix::functionTable<ProcessingFunctions>();
    return std::unique_ptr<webrtc::AudioProcessing>(f ? f->createWithConfig(config) : nullptr);
}

// Several library errors share a canceller code: a bad sample rate and a bad data length both
// become 12004. Results not listed, whether errors or warnings, become 12000.
int cancellerCode(int r) noexcept {
    using AP = webrtc::AudioProcessing;
    switch (r) {
    case AP::kNoError:
        return 0;
    case AP::kBadStreamParameterWarning:
        return LibraryException::delayClampedWarning;
    case AP::kUnsupportedComponentError:
    case AP::kUnsupportedFunctionError:
        return LibraryException::unsupportedFunction;
    case AP::kStreamParameterNotSetError:
    case AP::kNotEnabledError:
        return LibraryException::uninitializedInstance;
    case AP::kNullPointerError:
        return LibraryException::nullPointer;
    case AP::kBadParameterError:
    case AP::kBadSampleRateError:
    case AP::kBadDataLengthError:
    case AP::kBadNumberChannelsError:
        return LibraryException::badParameter;
    default:
        return LibraryException::unspecifiedError;
    }
}

bool isNativeRate(int rate) noexcept {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// Sets the length, rate and channel count on each call, so a reused frame needs no preparation.
// The caller keeps count within the frame's fixed array; a 10 ms block at 48000 Hz is 480 samples.
void loadFrame(webrtc::AudioFrame& frame, const std::int16_t* samples, int count, int samplingRate) noexcept {
    std::memcpy(frame.data_, samples, static_cast<std::size_t>(count) * sizeof(std::int16_t));
    frame.samples_per_channel_ = static_cast<std::size_t>(count);
    frame.sample_rate_hz_ = samplingRate;
    frame.num_channels_ = 1;
}

webrtc::ProcessingConfig monoConfig(int samplingRate, int channels) {
    webrtc::ProcessingConfig config;
    // Input, output and both reverse streams get the same format, so no conversion is asked for
    // between them. The false means no keyboard channel.
    for (webrtc::StreamConfig& stream : config.streams)
        stream = webrtc::StreamConfig(samplingRate, channels, false);
    return config;
}

} // namespace WebRTC::detail
