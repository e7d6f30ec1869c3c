#pragma once

// The AMR-WB speech encoder: 320 samples of 16 kHz speech become the parameters of one 20 ms frame in
// any of the nine speech modes, or a SID frame when DTX is on. Analysis and searches run in single
// precision; everything the decoder must reproduce (quantised filters, excitation, gains, code
// filters, voicing) runs in the decoder's own 16/32-bit arithmetic so that both stay in step.
//
// A state belongs to one holder and is used by one thread at a time; nothing here locks, logs or
// allocates per frame, and the searches keep their scratch on the caller's stack, so encoders on
// different threads share only read-only tables. No call reports an error: any input is encoded.

#include <cstdint>
#include <memory>

#include "codecs/amrwb/amrwb_comfort_noise.h"
#include "codecs/amrwb/amrwb_decoder.h"
#include "codecs/amrwb/amrwb_frame.h"
#include "codecs/amrwb/amrwb_vad.h"

namespace Codecs {

// Transmit frame types of the encoder.
enum class amrwb_tx_type : std::int16_t { speech = 0, sid_first = 1, sid_update = 2, no_data = 3 };

inline constexpr int amrwb_encoder_history = 128; // analysis samples kept from one frame to the next
inline constexpr int amrwb_open_loop_max = 115;   // longest open-loop lag at 6.4 kHz

struct AmrwbEncoderState {
    float speech_history[amrwb_encoder_history];
    float weighted_history[amrwb_open_loop_max];
    float decimation_memory[30];
    float high_pass_memory[4];
    float preemphasis_memory;
    float deemphasis_memory;
    float decimation2_memory[3];
    float high_passed_weighted[amrwb_open_loop_max + amrwb_core_frame / 2];
    float high_pass_weighted_memory[6];
    float open_loop_gain;
    float adaptive_weight;
    std::uint8_t weighting;
    int lag_history[5];
    int lag_median;
    float isp[amrwb_order];
    std::int16_t isp_q[amrwb_order];
    float previous_isf[amrwb_order];
    std::int16_t isf_residual[amrwb_order];
    std::int16_t past_energy[4];
    std::int16_t subframe_scaling[4];
    std::int16_t excitation_scaling;
    std::int16_t excitation[amrwb_past_excitation];
    float synthesis_memory[amrwb_order];
    float weighted_error;
    std::int16_t code_tilt;
    std::uint8_t first_frame;
    float isf_distance;
    float pitch_gain;
    float gain_threshold;
    float high_synthesis_memory[amrwb_order];
    float high_weighting_memory[amrwb_order];
    float high_deemphasis_memory;
    float high_pass50_memory[4];
    float high_pass400_memory[4];
    float band_pass_excitation[30];
    float band_pass_input[30];
    std::int16_t noise_seed;
    std::uint8_t noise_flag;
    AmrwbVadState vad;
    AmrwbDtxState dtx;
};

// Full reset (every field, VAD and DTX included) or the partial reset after a SID or no-data frame.
void amrwbEncoderReset(AmrwbEncoderState& state, bool full);

// Encodes 320 samples into `parameters`; `mode` (0-8 in) becomes 9 when DTX turns the frame into a
// SID. Returns 0, or -1 for a mode the subframe search does not know.
int amrwbEncodeParameters(std::int16_t& mode, const std::int16_t* input, std::int16_t* parameters,
                          AmrwbEncoderState& state, int dtx);

// The encoder as its holder keeps it: the SID schedule around the encoder state.
struct AmrwbEncoderHandle {
    std::int16_t sid_update_counter = 3; // frames until the next SID update
    std::int16_t sid_handover_debt = 0;  // extra SID updates still owed (none are scheduled yet)
    amrwb_tx_type previous_tx_type = amrwb_tx_type::speech;
    std::unique_ptr<AmrwbEncoderState> state;
};

// Encodes one frame of 320 samples (their two low bits cleared in place, unless the frame is the
// encoder homing frame) in `requested_mode` 0-8 and writes the coded frame; returns its size.
int amrwbEncodeFrame(AmrwbEncoderHandle& handle, int requested_mode, std::int16_t* input,
                     std::uint8_t* output, int dtx);

// Writes the coded frame of `mode` (0-8 speech, 9 SID, 15 no data) and returns its size in bytes.
int amrwbPackFrame(int mode, const std::int16_t* parameters, std::uint8_t* output, amrwb_tx_type type,
                   int mode_indication);

} // namespace Codecs
