#pragma once

// Read-only data of the AMR-WB encoder that the decoder does not share: the 16 kHz to 12.8 kHz
// decimation filter, the open-loop correlation weighting and the interpolation filter of the
// closed-loop correlation.

#include <cstdint>

namespace Codecs::AmrwbDetail {

// Four phases of 30 taps in Q14, the 4/5 scaling folded in (the centre tap of phase 0 is 0.8).
extern const std::int16_t decimation_filter[4][30];
// Weights of the open-loop correlation by lag, Q14; entry 198 belongs to the longest lag (115).
extern const std::int16_t correlation_weights[199];
// The quarter-sample interpolation filter of the normalised correlation, one side of it.
extern const float correlation_interpolation[17];

} // namespace Codecs::AmrwbDetail
