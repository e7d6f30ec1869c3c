/*
 * Sets up the codec state for either direction and converts between the 11 parameter words and the
 * 80-bit frame. Each init operation resets the shared fields through init_shared and then the
 * fields of its own direction, leaving the other direction's untouched. Packing and unpacking walk
 * the same width table with one running bit position, so they stay inverses as long as both use
 * it.
 */
#include "codecs/g729a/g729a_core.h"

#include <cstring>

#include "codecs/g729a/detail/g729a_dsp.h"

namespace Codecs {

namespace {

using namespace G729aDetail;

// The cosines of i * pi / 11 for i = 1..10, matching the evenly spaced LSFs set below; such
// spacing describes a flat spectrum.
constexpr float initial_lsp[10] = {0.9595f, 0.8413f, 0.6549f, 0.4154f, 0.1423f,
                                   -0.1423f, -0.4154f, -0.6549f, -0.8413f, -0.9595f};

// The widths add up to 80, exactly the 10 bytes of a frame; a changed width would shift every
// later field.
constexpr int field_bits[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};

void init_shared(g729a_core_state& state) {
    std::memset(state.excitation, 0, sizeof state.excitation);
    state.sharpening = 0.2f;
    for (auto& row : state.lsf_predictor_memory) {
        for (int i = 0; i < order; ++i) row[i] = static_cast<float>(i + 1) * pi / 11.0f;
    }
    // -14 dB is also the floor that the decoder's concealment applies to this memory.
    for (float& energy : state.gain_predictor_memory) energy = -14.0f;
}

} // namespace

void g729a_core_init_encoder(g729a_core_state& state) {
    std::memset(state.input_filter_memory, 0, sizeof state.input_filter_memory);
    std::memset(state.speech, 0, sizeof state.speech);
    std::memset(state.weighted_speech, 0, sizeof state.weighted_speech);
    std::memcpy(state.previous_lsp, initial_lsp, sizeof initial_lsp);
    std::memcpy(state.previous_quantised_lsp, initial_lsp, sizeof initial_lsp);
    std::memset(state.error_filter_memory, 0, sizeof state.error_filter_memory);
    std::memset(state.weighting_filter_memory, 0, sizeof state.weighting_filter_memory);
    std::memset(state.zero_filter_memory, 0, sizeof state.zero_filter_memory);
    for (float& error : state.excitation_error) error = 1.0f;
    init_shared(state);
}

void g729a_core_init_decoder(g729a_core_state& state) {
    init_shared(state);
    std::memset(state.output_filter_memory, 0, sizeof state.output_filter_memory);
    std::memcpy(state.decoder_previous_lsp, initial_lsp, sizeof initial_lsp);
    std::memset(state.synthesis_filter_memory, 0, sizeof state.synthesis_filter_memory);
    state.previous_pitch_delay = 60;
    // With both gains at zero and an empty excitation, a stream that starts with lost frames
    // decodes to silence.
    state.previous_fixed_gain = 0.0f;
    state.previous_pitch_gain = 0.0f;
    state.previous_ma_predictor = 0;
    for (int i = 0; i < order; ++i) state.previous_lsf[i] = static_cast<float>(i + 1) * pi / 11.0f;
    std::memset(state.postfilter_residual, 0, sizeof state.postfilter_residual);
    std::memset(state.postfilter_synthesis_memory, 0, sizeof state.postfilter_synthesis_memory);
    state.tilt_filter_memory = 0.0f;
    state.gain_control_factor = 1.0f;
    std::memset(state.synthesis, 0, sizeof state.synthesis);
    state.random_seed = 21845;
}

void g729a_core_pack(const g729a_parameters& words, std::span<std::uint8_t, g729a_frame_bytes> frame) {
    // Only one bits are written below, so the frame has to start cleared.
    std::memset(frame.data(), 0, frame.size());
    int position = 0;
    for (int field = 0; field < 11; ++field) {
        for (int bit = field_bits[field] - 1; bit >= 0; --bit, ++position) {
            // Position 8, the first bit of the second field, goes to byte 1 with mask 0x80.
            if ((words[field] >> bit) & 1) frame[position >> 3] |= static_cast<std::uint8_t>(0x80 >> (position & 7));
        }
    }
}

g729a_parameters g729a_core_unpack(std::span<const std::uint8_t, g729a_frame_bytes> frame) {
    g729a_parameters words{};
    int position = 0;
    for (int field = 0; field < 11; ++field) {
        std::int32_t value = 0;
        for (int bit = 0; bit < field_bits[field]; ++bit, ++position) {
            // Position 26, the single bit of the fourth field, is read from byte 3 with a shift of
            // 5. Each value is non-negative and below 2 to the power of its width, which keeps the
            // decoder's table indices in range.
            value = (value << 1) | ((frame[position >> 3] >> (7 - (position & 7))) & 1);
        }
        words[field] = value;
    }
    return words;
}

} // namespace Codecs
