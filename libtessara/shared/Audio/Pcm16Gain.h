#pragma once

// The voice unit's gain: scales signed 16-bit samples in place by one of seventeen fixed steps. Steps
// −8 to 0 attenuate by sums of truncating power-of-two divisions of the unchanged sample (no
// multiplication: 0.21875 to 0.875), step 1 is unity, steps 2 to 8 multiply with saturation to
// −32,768…32,767, and any other step leaves the samples unchanged.
//
// Runs on the audio thread for every block; where the processor and the operating system allow AVX2
// (CPUID and XGETBV), 16 samples at a time, with exactly the results of the sample-by-sample rule.
// Any thread; no state.

#include <cstdint>

namespace Rurezizer {

// A count of 0 or less changes nothing.
void apply_pcm16_gain(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept;

namespace hidden {
// The two paths, for the tests that hold them against each other. The AVX2 one may only be called
// when avx2Available().
void apply_pcm16_gain_portable(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept;
void apply_pcm16_gain_avx2(std::int16_t* samples, std::int32_t count, std::int32_t step) noexcept;
bool avx2Available() noexcept;
} // namespace hidden

} // namespace Rurezizer
