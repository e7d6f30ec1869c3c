// The wrappers' side of the audio-processing library: its result codes in the cancellers' codes, and
// 10 ms frames in and out. Included only by the wrappers' sources.
#pragma once

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstdint>
#include <vector>

namespace WebRTC::detail {

// The library's result (its Error values, warnings included) as a canceller code: 0 stays 0, the
// clamped-delay warning is 12100, failures are 12000..12004.
int cancellerCode(int libraryResult) noexcept;

// Whether the library takes 16-bit frames at this rate without resampling.
bool isNativeRate(int samplingRate) noexcept;

// Fills `frame` with one mono block of `count` samples at `samplingRate`.
void loadFrame(webrtc::AudioFrame& frame, const std::int16_t* samples, int count, int samplingRate) noexcept;

webrtc::ProcessingConfig monoConfig(int samplingRate, int channels);

} // namespace WebRTC::detail
