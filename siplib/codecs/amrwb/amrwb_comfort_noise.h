#pragma once

// The receive side of AMR-WB discontinuous transmission: per frame it decides between speech and comfort
// noise, decodes SID frames and makes the comfort-noise excitation and ISFs, in the decoder's integer
// arithmetic. One state belongs to each decoder state, which calls it at the start of every frame and
// feeds it every decoded speech frame.

#include <cstdint>

#include "codecs/amrwb/amrwb_frame.h"

namespace Codecs {

inline constexpr int amrwb_order = 16;            // LP order at 12.8 kHz
inline constexpr int amrwb_core_frame = 256;      // samples of a frame at 12.8 kHz
inline constexpr int amrwb_dtx_history = 8;

enum amrwb_dtx_state : std::int16_t { amrwb_dtx_speech = 0, amrwb_dtx_noise = 1, amrwb_dtx_mute = 2 };

struct AmrwbComfortNoiseState {
    std::int16_t isf_history[amrwb_dtx_history][amrwb_order];
    std::int16_t isf[amrwb_order];
    std::int16_t previous_isf[amrwb_order];
    std::int16_t log_energy_history[amrwb_dtx_history];
    std::int16_t inverse_sid_period;
    std::int16_t log_energy;
    std::int16_t previous_log_energy;
    std::int16_t noise_seed;
    std::int16_t history_position;
    std::int16_t dither_seed;
    std::int16_t dithering;
    std::int16_t frames_since_sid;
    std::int16_t elapsed_count;
    std::int16_t global_state;
    std::int16_t data_updated;
    std::int16_t hangover_count;
    std::int16_t sid_frame;
    std::int16_t valid_data;
    std::int16_t hangover_added;
    // Consecutive good speech frames with VAD flag 0 (bad frames extend a run already begun), kept by the
    // decoder; wraps like the 16-bit count it is.
    std::int16_t vad0_count;
};

// Returns -1 without a state, 0 otherwise.
int amrwbComfortNoiseReset(AmrwbComfortNoiseState* state, const std::int16_t* initial_isf);
// The DTX state (speech, noise, mute) of a frame of the given receive type.
std::int16_t amrwbComfortNoiseReceive(AmrwbComfortNoiseState& state, amrwb_rx_type rx_type);
// One frame of comfort-noise excitation (256 samples) and the ISFs to synthesise it with; consumes the
// seven SID parameters from `parameters` when the frame is a SID update.
void amrwbComfortNoiseGenerate(AmrwbComfortNoiseState& state, std::int16_t* excitation, std::int16_t new_state,
                               std::int16_t* isf, const std::int16_t* parameters);
// Records a decoded speech frame (its ISFs and its 256 excitation samples at exponent 0).
void amrwbComfortNoiseUpdate(AmrwbComfortNoiseState& state, const std::int16_t* isf, const std::int16_t* excitation);

} // namespace Codecs
