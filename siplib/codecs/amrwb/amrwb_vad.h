#pragma once

// Voice activity detection and the discontinuous-transmission side of the AMR-WB encoder: a
// 12-band filter-bank detector on the pre-processed 12.8 kHz signal, the hangover that decides when
// a pause turns into comfort-noise frames, and the averaged ISFs and energy those SID frames carry.

#include <cstdint>

#include "codecs/amrwb/amrwb_comfort_noise.h"

namespace Codecs {

inline constexpr int amrwb_vad_bands = 12;
inline constexpr int amrwb_dtx_frames = 8;

struct AmrwbVadState {
    double previous_power;
    float noise[amrwb_vad_bands];
    float previous_level[amrwb_vad_bands];
    float average_level[amrwb_vad_bands];
    float sub_level[amrwb_vad_bands];
    float filter_memory[16];
    float speech_maximum;
    float speech_level;
    std::int16_t burst_count;
    std::int16_t hangover_count;
    std::int16_t stationary_count;
    std::int16_t decisions; // bit 14 the newest intermediate decision
    std::int16_t tones;     // bit 14 the newest tone decision
    std::int16_t level_frames;
    std::int16_t level_active;
};

struct AmrwbDtxState {
    float isf_history[amrwb_dtx_frames][amrwb_order];
    float distances[amrwb_dtx_frames][amrwb_dtx_frames]; // by age, 0 the newest entry
    float distance_sums[amrwb_dtx_frames];               // by age
    float log_energy[amrwb_dtx_frames];
    std::int16_t pointer;
    std::int16_t energy_index;
    std::int16_t hangover;
    std::int16_t since_analysis;
};

int amrwbVadReset(AmrwbVadState* state);
int amrwbDtxReset(AmrwbDtxState* state);

// The VAD flag (0 or 1) of 256 pre-processed samples at 12.8 kHz.
int amrwbVad(AmrwbVadState& state, const float* signal);
// Records one open-loop pitch gain with the tone detector.
void amrwbVadTone(AmrwbVadState& state, float open_loop_gain);

// The DTX hangover: keeps `mode` for speech and the hangover, makes it 9 (SID) for a pause.
void amrwbDtxDecide(AmrwbDtxState& state, int vad_flag, std::int16_t& mode);
// Buffers a frame's ISFs (Hz) and the energy of its 256-sample LP residual.
void amrwbDtxBuffer(AmrwbDtxState& state, const float* isf, float energy, int requested_mode);
// The seven SID parameters from the buffered frames.
void amrwbDtxSid(AmrwbDtxState& state, std::int16_t* parameters);

} // namespace Codecs
