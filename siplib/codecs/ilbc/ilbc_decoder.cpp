// The decoding half of the iLBC coder (RFC 3951 section 4): frame decoding, concealment, the enhancer
// with its delayed synthesis, and the output high-pass filter.
#include <cmath>
#include <cstring>

#include "codecs/ilbc/detail/ilbc_dsp.h"
#include "codecs/ilbc/detail/ilbc_enhancer.h"
#include "codecs/ilbc/ilbc_core.h"
#include "krel_exception.h"

namespace Codecs {

namespace {

using namespace IlbcDetail;

// Without the enhancer there is no delay: each sub-block goes through its own polynomial, and the lag for
// the next concealment is estimated from the end of this frame.
int direct_synthesis(ilbc_decoder_state& state, const float* residual, const float* polynomials, float* out) {
    const int length = state.mode.frame_length;
    float buffer[lpc_order + max_frame_length];
    std::memcpy(buffer, state.synthesis_memory, sizeof state.synthesis_memory);
    std::memcpy(buffer + lpc_order, residual, sizeof(float) * std::size_t(length));
    for (int i = 0; i < state.mode.sub_blocks; ++i) {
        all_pole_filter(buffer + lpc_order + i * sub_block_length, polynomials + i * lpc_length, sub_block_length);
    }
    std::memcpy(out, buffer + lpc_order, sizeof(float) * std::size_t(length));
    std::memcpy(state.synthesis_memory, buffer + length, sizeof state.synthesis_memory);

    // The frame's last 80 residual samples against the residual `lag` samples earlier; a 20 ms frame holds
    // only 80 samples before them, so its lags stop at 80.
    const float* target = residual + length - 80;
    if (length == 160) return best_positive_lag<20, 80 - 20 + 1, 80>(target);
    return best_positive_lag<20, 119 - 20 + 1, 80>(target);
}

// The enhancer delays the residual by 40 or 80 samples, so the first sub-blocks of its output still belong
// to the previous frame and take its polynomials.
void delayed_synthesis(ilbc_decoder_state& state, float* io, const float* polynomials) {
    const int delayed = state.mode.mode == 20 ? 1 : 2;
    float buffer[lpc_order + max_frame_length];
    std::memcpy(buffer, state.synthesis_memory, sizeof state.synthesis_memory);
    std::memcpy(buffer + lpc_order, io, sizeof(float) * std::size_t(state.mode.frame_length));
    for (int i = 0; i < state.mode.sub_blocks; ++i) {
        const float* a = i < delayed ? state.previous_synthesis[state.mode.sub_blocks - delayed + i]
                                     : polynomials + (i - delayed) * lpc_length;
        all_pole_filter(buffer + lpc_order + i * sub_block_length, a, sub_block_length);
    }
    std::memcpy(io, buffer + lpc_order, sizeof(float) * std::size_t(state.mode.frame_length));
    std::memcpy(state.synthesis_memory, buffer + state.mode.frame_length, sizeof state.synthesis_memory);
}

} // namespace

std::int16_t ilbc_decoder_init(ilbc_decoder_state& state, std::int32_t mode, std::int32_t enhancer) {
    state = {};
    state.mode = ilbc_mode(mode);
    std::memcpy(state.previous_lsf, lsf_mean, sizeof state.previous_lsf);
    state.last_pitch_lag = 20;
    state.concealment_lag = 120;
    state.previous_lpc[0] = 1.0f;
    state.seed = 777;
    for (auto& polynomial : state.previous_synthesis) polynomial[0] = 1.0f;
    state.enhancer_enabled = enhancer;
    for (float& period : state.enhancer_periods) period = 40.0f;
    return static_cast<std::int16_t>(state.mode.frame_length);
}

void ilbc_decode_frame(std::span<std::int16_t> samples, std::span<const std::uint8_t> bytes, ilbc_decoder_state& state,
                       ilbc_frame_kind kind) {
    const ilbc_mode_parameters& mode = state.mode;
    if (samples.size() < static_cast<std::size_t>(mode.frame_length)) {
        krel::raise(krel::general_exception("iLBC sample buffer shorter than a frame"), KREL_LOCATION);
    }
    ilbc_frame_parameters parameters;
    const bool decodable = kind == ilbc_frame_kind::received && ilbc_unpack_frame(bytes, mode, parameters);

    float polynomials[max_sub_blocks * lpc_length];
    float residual[max_frame_length];
    if (decodable) {
        float lsf[2 * lpc_order];
        lsf_dequantise(parameters.lsf, lsf, mode.lsf_sets);
        (void)lsf_check(lsf, mode.lsf_sets);
        interpolate_polynomials(mode, lsf, state.previous_lsf, polynomials);
        build_residual(mode, parameters, polynomials, nullptr, residual,
                       [](const float*, const float*, int, int, int, int, std::int32_t*, std::int32_t*) {});
        float last[lpc_length];
        std::memcpy(last, polynomials + (mode.sub_blocks - 1) * lpc_length, sizeof last);
        conceal(state, false, residual, last);
    } else {
        float lpc[lpc_length];
        conceal(state, true, residual, lpc);
        for (int i = 0; i < mode.sub_blocks; ++i) std::memcpy(polynomials + i * lpc_length, lpc, sizeof lpc);
    }

    float speech[max_frame_length];
    if (state.enhancer_enabled == 1) {
        state.last_pitch_lag = enhance(state, residual, speech);
        delayed_synthesis(state, speech, polynomials);
    } else {
        state.last_pitch_lag = direct_synthesis(state, residual, polynomials, speech);
    }

    high_pass(speech, speech, mode.frame_length, hp_output_zeros, hp_output_poles, state.output_filter_memory);
    for (int i = 0; i < mode.frame_length; ++i) samples[std::size_t(i)] = to_sample(speech[i]);

    std::memcpy(state.previous_synthesis, polynomials, sizeof(float) * std::size_t(mode.sub_blocks * lpc_length));
    state.enhancer_after_concealment = decodable ? 0 : 1;
}

} // namespace Codecs
