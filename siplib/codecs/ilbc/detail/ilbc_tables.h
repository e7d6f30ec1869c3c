#pragma once

// Read-only tables of the iLBC coder, shared by the encoder and the decoder. Their values are RFC 3951's
// (the constants of its reference code, Appendix A.8), kept exactly as published so that frames interoperate.

#include <cstdint>

namespace Codecs::IlbcDetail {

inline constexpr int lpc_order = 10;
inline constexpr int sub_block_length = 40;
inline constexpr int start_block_length = 80;
inline constexpr int codebook_memory_length = 147;
inline constexpr int start_remainder_memory_length = 85;
inline constexpr int codebook_stages = 3;
inline constexpr int max_frame_length = 240;
inline constexpr int max_sub_blocks = 6;
inline constexpr int lpc_lookback = 60;
inline constexpr int enhancer_buffer_length = 640;
inline constexpr int enhancer_block_length = 80;
inline constexpr int enhancer_blocks_total = 8;

extern const float hp_input_zeros[3];
extern const float hp_input_poles[3];
extern const float hp_output_zeros[3];
extern const float hp_output_poles[3];
extern const float decimation_filter[7];
extern const float state_levels[8];
extern const float state_scale_levels[64];
extern const int search_range[5][codebook_stages];
extern const float codebook_filter[8];
extern const float gain_levels3[8];
extern const float gain_levels4[16];
extern const float gain_levels5[32];
extern const float polyphase_filter[4 * 7];
extern const float enhancer_block_centres[enhancer_blocks_total];
extern const float lsf_mean[lpc_order];
extern const float lsf_weights_30ms[6];
extern const float lsf_weights_20ms[4];
extern const float lpc_window[max_frame_length];
extern const float lpc_asymmetric_window[max_frame_length];
extern const float lpc_lag_window[lpc_order + 1];
// The three split codebooks one after the other: 64 vectors of 3, 128 of 3, 128 of 4.
extern const float lsf_codebook[64 * 3 + 128 * 3 + 128 * 4];
inline constexpr int lsf_split_dimension[3] = {3, 3, 4};
inline constexpr int lsf_split_size[3] = {64, 128, 128};

} // namespace Codecs::IlbcDetail
