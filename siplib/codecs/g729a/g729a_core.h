#pragma once

// G.729 Annex A speech coder core (8 kbit/s CS-ACELP, reduced complexity): 10 ms frames of 80 signed
// 16-bit samples at 8 kHz become 10-byte frames and back. The arithmetic is single-precision floating
// point with the standard's algorithm, constants and bit stream, so frames interoperate with any G.729 or
// G.729 Annex A peer; compiled without contraction into fused multiply-adds, every machine gives the same
// samples. Annex B (silence suppression, 2-byte SID frames) is not supported.
//
// A state serves one direction: initialise it with the init operation of that direction and keep it for
// the lifetime of the stream. One thread at a time per state; the operations allocate nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Codecs {

inline constexpr std::size_t g729a_frame_samples = 80;
inline constexpr std::size_t g729a_frame_bytes = 10;

// The 11 parameter words of a frame: L0*128+L1, L2*32+L3, P1, P0, C1, S1, GA1*16+GB1, P2, C2, S2, GA2*16+GB2.
using g729a_parameters = std::array<std::int32_t, 11>;

struct g729a_core_state {
    // Encoder fields.
    float input_filter_memory[4];       // x(n-1), x(n-2), y(n-1), y(n-2) of the high-pass pre-filter
    float speech[240];                  // 120 past samples, the frame at 120, new samples enter at 160
    float weighted_speech[143 + 80];    // past weighted speech, then the frame
    float previous_lsp[10];             // unquantised LSPs of the last frame
    float previous_quantised_lsp[10];
    float error_filter_memory[10];
    float weighting_filter_memory[10];
    float zero_filter_memory[10];
    float excitation_error[4];          // taming history, newest first

    // Shared by both directions.
    float excitation[154 + 80];         // past excitation (largest delay plus interpolation reach), then the frame
    float sharpening;                   // last pitch gain clamped to 0.2..0.7945
    float lsf_predictor_memory[4][10];  // last four quantised LSF residuals, newest first
    float gain_predictor_memory[4];     // last four quantised fixed-codebook energies in dB, newest first

    // Decoder fields.
    float output_filter_memory[4];      // x(n-1), x(n-2), y(n-1), y(n-2) of the high-pass post-filter
    float decoder_previous_lsp[10];
    float synthesis_filter_memory[10];
    std::int32_t previous_pitch_delay;
    float previous_fixed_gain;
    float previous_pitch_gain;
    std::int32_t previous_ma_predictor;
    float previous_lsf[10];
    float postfilter_residual[143 + 40];
    float postfilter_synthesis_memory[10];
    float tilt_filter_memory;
    float gain_control_factor;
    float synthesis[10 + 80];           // last 10 unfiltered synthesis samples of the previous frame, then the frame
    std::int16_t random_seed;
};

void g729a_core_init_encoder(g729a_core_state& state);
void g729a_core_init_decoder(g729a_core_state& state);

// Codes one 10 ms frame.
void g729a_core_encode(std::span<const std::int16_t, g729a_frame_samples> samples,
                       std::span<std::uint8_t, g729a_frame_bytes> frame, g729a_core_state& state);

// Decodes one frame. The frame comes from the network: anything but exactly 10 bytes (an empty span is an
// absent frame) is concealed as a lost frame, so no input reads outside its span.
void g729a_core_decode(std::span<const std::uint8_t> frame, std::span<std::int16_t, g729a_frame_samples> samples,
                       g729a_core_state& state);

// Fills 80 samples for a frame that never arrived (frame-erasure concealment).
void g729a_core_decode_lost(std::span<std::int16_t, g729a_frame_samples> samples, g729a_core_state& state);

// The frame format: the parameter words, each field most significant bit first from the first bit of
// byte 0. Packing keeps only the bits inside each field's width.
void g729a_core_pack(const g729a_parameters& words, std::span<std::uint8_t, g729a_frame_bytes> frame);
g729a_parameters g729a_core_unpack(std::span<const std::uint8_t, g729a_frame_bytes> frame);

} // namespace Codecs
