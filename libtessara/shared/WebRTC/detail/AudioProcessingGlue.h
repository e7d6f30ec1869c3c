// The wrappers' side of the audio-processing library: its result codes in the cancellers' codes, and
// 10 ms frames in and out. Included only by the wrappers' sources.
#pragma once

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace WebRTC::detail {

// A new processing module, with the library's default configuration or with `config`. The library
// is opened at the first call rather than named to the program's loader, which would map and
// relocate it (2,000 symbol look-ups) at every start, where most runs process no call's audio. Null
// when the library or its factory cannot be found (logged once), as when the library refuses.
std::unique_ptr<webrtc::AudioProcessing> createProcessing();
std::unique_ptr<webrtc::AudioProcessing> createProcessing(const webrtc::Config& config);

// The library's result (its Error values, warnings included) as a canceller code: 0 stays 0, the
// clamped-delay warning is 12100, failures are 12000..12004.
int cancellerCode(int libraryResult) noexcept;

// Whether the library takes 16-bit frames at this rate without resampling.
bool isNativeRate(int samplingRate) noexcept;

// Fills `frame` with one mono block of `count` samples at `samplingRate`.
void loadFrame(webrtc::AudioFrame& frame, const std::int16_t* samples, int count, int samplingRate) noexcept;

webrtc::ProcessingConfig monoConfig(int samplingRate, int channels);

} // namespace WebRTC::detail
