/*
 * Declares the constant arrays that the decoder's parsing, dequantising, filtering and fixed-point
 * code index directly. Each bound is part of the array's type, so a resized table needs its
 * declaration and definition changed together. The lookups do no range checks of their own: the
 * callers' normalisation and index widths keep them inside these bounds.
 */
#pragma once

// Read-only data of the AMR-WB decoder: payload bit orders, decoder homing frames, quantiser codebooks,
// filters and the lookup tables of the integer arithmetic. Codebooks are flat, row after row.

#include <cstdint>

namespace Codecs::AmrwbDetail {

// One payload bit: the parameter it belongs to and the power of two it carries.
struct amrwb_bit_position {
    std::uint8_t parameter;
    // Unsigned, so it can hold 32768, the top bit of a 16-bit parameter.
    std::uint16_t weight;
};

// One entry per speech bit of a 20 ms frame: 132 bits at 50 frames a second make 6.6 kbit/s.
extern const amrwb_bit_position bit_order_mode0[132];
extern const std::int16_t homing_mode0[18];
extern const amrwb_bit_position bit_order_mode1[177];
extern const std::int16_t homing_mode1[32];
extern const amrwb_bit_position bit_order_mode2[253];
extern const std::int16_t homing_mode2[36];
extern const amrwb_bit_position bit_order_mode3[285];
extern const std::int16_t homing_mode3[36];
extern const amrwb_bit_position bit_order_mode4[317];
extern const std::int16_t homing_mode4[36];
extern const amrwb_bit_position bit_order_mode5[365];
extern const std::int16_t homing_mode5[52];
extern const amrwb_bit_position bit_order_mode6[397];
extern const std::int16_t homing_mode6[52];
extern const amrwb_bit_position bit_order_mode7[461];
extern const std::int16_t homing_mode7[52];
// Sixteen bits longer than mode 7: a 4-bit high-band gain index for each of the four subframes.
extern const amrwb_bit_position bit_order_mode8[477];
extern const std::int16_t homing_mode8[56];
extern const std::int16_t cosine_table[129];
extern const std::int16_t fir_6k_7k[30];
extern const std::int16_t fir_7k[31];
extern const std::int16_t pitch_down_usable[7];
extern const std::int16_t pitch_down_unusable[7];
extern const std::int16_t code_down_usable[7];
extern const std::int16_t code_down_unusable[7];
extern const std::int16_t gain_prediction[4];
extern const std::int16_t dispersion_low[64];
extern const std::int16_t dispersion_mid[64];
// 32 intervals plus an end point, because log2_of reads entries i and i + 1 with i up to 31.
extern const std::int16_t log2_table[33];
// inverse_sqrt_norm's index runs from 0 to 47 and it also reads the next entry, hence 49.
extern const std::int16_t inverse_sqrt_table[49];
extern const std::int16_t pow2_table[33];
extern const std::int16_t initial_isf[16];
extern const std::int16_t interpolation_weights[4];
extern const std::int16_t gain_codebook6[128];
extern const std::int16_t gain_codebook7[256];
extern const std::int16_t sid_isf_codebook1[128];
extern const std::int16_t sid_isf_codebook2[192];
extern const std::int16_t sid_isf_codebook3[192];
extern const std::int16_t sid_isf_codebook4[128];
extern const std::int16_t sid_isf_codebook5[128];
extern const std::int16_t sid_mean_isf[16];
// The first stage splits the 16 ISFs into 9 + 7, with 256 rows each: 256 x 9 = 2304 and 256 x 7 =
// 1792.
extern const std::int16_t isf_codebook1[2304];
extern const std::int16_t isf_codebook2[1792];
// The 46-bit second stage splits them 3 + 3 + 3 + 3 + 4, with 64, 128, 128, 32 and 32 rows, so 8 +
// 8 + 6 + 7 + 7 + 5 + 5 = 46 bits.
extern const std::int16_t isf_codebook21[192];
extern const std::int16_t isf_codebook22[384];
extern const std::int16_t isf_codebook23[384];
extern const std::int16_t isf_codebook24[96];
extern const std::int16_t isf_codebook25[128];
extern const std::int16_t isf_codebook21_36b[640];
extern const std::int16_t isf_codebook22_36b[512];
extern const std::int16_t isf_codebook23_36b[448];
extern const std::int16_t mean_isf[16];
extern const std::int16_t high_band_gain[16];
extern const std::int16_t pitch_interpolation[128];
extern const std::int16_t upsampling_filter[96];
extern const std::int16_t initial_isp[16];

} // namespace Codecs::AmrwbDetail
