#pragma once

// Read-only tables of the G.729 Annex A coder, shared by the encoder and the decoder.

namespace Codecs::G729aDetail {

extern const float lp_window[240];
extern const float lag_window[11];
extern const float cosine_grid[51];
extern const float lsp_codebook1[128][10];
extern const float lsp_codebook2[32][10];
extern const float ma_predictor[2][4][10];
extern const float ma_predictor_sum[2][10];
extern const float ma_predictor_sum_inverse[2][10];
extern const float interpolation_filter[31];
extern const float gain_codebook1[8][2];
extern const float gain_codebook2[16][2];
extern const float gain_threshold1[4];
extern const float gain_threshold2[8];
extern const int gain_map1[8];
extern const int gain_map2[16];
extern const int gain_inverse_map1[8];
extern const int gain_inverse_map2[16];
extern const float gain_preselect_coef[2][2];

} // namespace Codecs::G729aDetail
