#pragma once

// Signal-processing routines shared by the G.729 Annex A encoder and decoder. Filters take the
// coefficients a(0..10) with a(0) = 1; "memory" arrays hold the last 10 samples, oldest first.

#include <cstdint>

namespace Codecs::G729aDetail {

inline constexpr int order = 10;
inline constexpr int frame_length = 80;
inline constexpr int subframe_length = 40;
inline constexpr int pitch_min = 20;
inline constexpr int pitch_max = 143;
inline constexpr int interpolation_reach = 10;
inline constexpr float pi = 3.14159265358979f;

// y(n) = x(n) - sum a(i) y(n-i); keeps the last 10 outputs in memory when update is set. x and y may be
// the same array.
void synthesis_filter(const float* a, const float* x, float* y, int length, float* memory, bool update);

// y(n) = sum a(i) x(n-i) for n = 0..length-1; reads the 10 samples before x.
void residual_filter(const float* a, const float* x, float* y, int length);

// ap(i) = a(i) * gamma^i.
void weight_coefficients(const float* a, float gamma, float* ap);

// LSPs (cosine domain) to the 11 LP coefficients.
void lsp_to_lp(const float* lsp, float* a);

// Quantised LSFs from the codebook indices with the MA predictor `mode`: the re-spaced codebook sum,
// predicted from and then pushed into the predictor memory, and stabilised.
void rebuild_lsf(int first, int second_low, int second_high, int mode, float (*predictor_memory)[10], float* lsf);

// The residual that LSFs give under an MA predictor, pushed into the predictor memory as a decoded frame
// would have pushed it.
void push_lsf_residual(const float* lsf, int mode, float (*predictor_memory)[10]);

// Moves neighbours apart by half their shortfall wherever lsf[j] - lsf[j-1] < gap, for j in first..last.
void respace(float* lsf, int first, int last, float gap);

// Adaptive-codebook vector: the excitation before `excitation` at delay t0 and fraction frac (-1, 0, 1
// thirds) through the 1/3-resolution interpolation filter, written to excitation[0..39].
void adaptive_vector(float* excitation, int t0, int frac);

// 10^(P/20) with P the MA-predicted energy of the fixed codebook in dB for this code vector.
float predicted_fixed_gain(const float* gain_predictor_memory, const float* code);

// Shifts the gain predictor memory and enters a new energy in dB.
void push_gain_energy(float* gain_predictor_memory, float energy_db);

// The parity bit of a subframe-1 pitch index: 1 plus the sum of its bits 7 to 2, modulo 2.
std::int32_t pitch_parity(std::int32_t index);

// Subframe-1 pitch index of a delay and fraction.
std::int32_t encode_first_delay(int delay, int frac);

// Rounds half away from zero and clamps to 16 bits.
std::int16_t to_sample(float value);

} // namespace Codecs::G729aDetail
