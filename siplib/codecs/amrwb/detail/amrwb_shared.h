#pragma once

// Integer procedures the encoder must run exactly as the decoder does, so that both sides rebuild the
// same filters and the same excitation from a frame's parameters.

#include <cstdint>

namespace Codecs::AmrwbDetail {

// The quantised ISFs (Hz x 2.56, not yet spaced apart) of the 46-bit or 36-bit indices; `residual` is
// the predictor's past residual in and the new one out.
void dequantise_isf(const std::int16_t* index, bool bits36, std::int16_t* residual, std::int16_t* isf);
// Quantised ISFs (Hz x 2.56) to ISPs in Q15 through the cosine table; the last one is doubled first.
void isf_to_isp(const std::int16_t* isf, std::int16_t* isp, int m);
// ISPs (Q15) to LP coefficients in Q12 (m + 1 of them, a0 = 4096).
void isp_to_lp(const std::int16_t* isp, std::int16_t* a, int m, bool adaptive_scaling);
// The four subframe filters (Q12, 17 coefficients each) between the previous and the current ISPs.
void interpolate_isp(const std::int16_t* previous, const std::int16_t* current, std::int16_t* a);
// The adaptive codebook vector at lag + fraction / 4 into excitation[0 .. length), read from behind it.
void predict_long_term(std::int16_t* excitation, std::int16_t lag, std::int16_t fraction, int length);
// The voicing of a subframe in Q15 (-1 unvoiced .. 1 voiced) from its two gained contributions.
std::int16_t voicing_factor(const std::int16_t* excitation, std::int16_t excitation_q,
                            std::int16_t gain_pitch, const std::int16_t* code, std::int16_t gain_code);
// Shifts a signal left (saturating) or right (rounding) by `exp`.
void scale_signal(std::int16_t* x, int length, std::int16_t exp);

} // namespace Codecs::AmrwbDetail
