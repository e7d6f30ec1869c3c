#pragma once

// The AMR-WB speech decoder: the parameters of one 20 ms frame become 320 samples at 16 kHz, with
// bad-frame concealment and comfort noise, in the standard's 16/32-bit integer arithmetic so that the
// output is bit-exact with the standard's fixed-point decoder. The core runs at 12.8 kHz (four subframes
// of 64 samples); the band above 6.4 kHz is generated per subframe at 16 kHz.

#include <cstdint>

#include "codecs/amrwb/amrwb_comfort_noise.h"
#include "codecs/amrwb/amrwb_frame.h"

namespace Codecs {

inline constexpr int amrwb_max_pitch_lag = 231;
inline constexpr int amrwb_interpolation_reach = 17;
inline constexpr int amrwb_past_excitation = amrwb_max_pitch_lag + amrwb_interpolation_reach;

struct AmrwbDecoderState {
    std::int32_t gain_threshold;                       // noise enhancer's smoothed code gain
    std::int16_t past_excitation[amrwb_past_excitation];
    std::int16_t isf_history[3][amrwb_order];          // last three decoded ISF vectors, newest first
    std::int16_t band_pass_memory[30];
    std::int16_t low_pass_memory[30];
    std::int16_t upsampling_memory[24];
    std::int16_t gain_memory[23];                      // energies, gains, then three histories of 5, then a seed
    std::int16_t high_band_memory[20];
    std::int16_t previous_isp[amrwb_order];
    std::int16_t previous_isf[amrwb_order];
    std::int16_t isf_residual[amrwb_order];
    std::int16_t synthesis_high[amrwb_order];
    std::int16_t synthesis_low[amrwb_order];
    std::int16_t dispersion_memory[8];
    std::int16_t high_pass50_memory[6];
    std::int16_t high_pass400_memory[6];
    std::int16_t lag_history[5];
    std::int16_t subframe_scaling[4];
    std::int16_t code_tilt;
    std::int16_t excitation_scaling;
    std::int16_t deemphasis_memory;
    std::int16_t code_seed;
    std::int16_t noise_seed;
    std::int16_t lag_seed;
    std::int16_t previous_lag;
    std::int16_t previous_lag_fraction;
    std::int16_t vad_history;
    std::int16_t previous_bad_frame;
    std::int16_t bad_frame_state;
    std::int16_t first_frame;
    AmrwbComfortNoiseState comfort_noise;
};

// Partial reset when `full` is false, full reset otherwise (the comfort-noise state included).
void amrwbDecoderReset(AmrwbDecoderState& state, bool full);

// Decodes one frame of `mode` (0-8, or a SID's mode indication) from its parameters into 320 samples.
void amrwbDecodeFrame(AmrwbDecoderState& state, std::int16_t mode, const std::int16_t* parameters,
                      amrwb_rx_type rx_type, std::int16_t* output);

} // namespace Codecs
