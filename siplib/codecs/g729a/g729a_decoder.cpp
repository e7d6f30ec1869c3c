// The decoding half of the G.729 Annex A coder: frame decoding, frame-erasure concealment, the adaptive
// post-filter and the high-pass post-processing.
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/g729a/detail/g729a_dsp.h"
#include "codecs/g729a/detail/g729a_tables.h"
#include "codecs/g729a/g729a_core.h"

namespace Codecs {

namespace {

using namespace G729aDetail;

// Linear congruential generator modulo 65536, computed unsigned so that nothing overflows a signed
// type. The initial seed 21845 yields 3242 first.
std::int16_t next_random(std::int16_t& seed) {
    seed = static_cast<std::int16_t>(static_cast<std::uint16_t>(seed) * 31821u + 13849u);
    return seed;
}

void decode_pulses(std::int32_t index, std::int32_t signs, float* code) {
    std::memset(code, 0, sizeof(float) * subframe_length);
    // Three pulses take 3 bits each; the fourth takes 4, of which bit 9 chooses between two
    // neighbouring tracks. The positions differ modulo 5, so pulses cannot coincide, and the
    // highest is 7 * 5 + 4 = 39.
    const int positions[4] = {
        (index & 7) * 5,
        ((index >> 3) & 7) * 5 + 1,
        ((index >> 6) & 7) * 5 + 2,
        ((index >> 10) & 7) * 5 + 3 + ((index >> 9) & 1),
    };
    for (int k = 0; k < 4; ++k) code[positions[k]] = ((signs >> k) & 1) ? 1.0f : -1.0f;
}

// Long-term post-filter: emphasises the residual's periodicity around the decoded delay.
void long_term_postfilter(const float* residual, int delay, float* out) {
    int t_min = delay - 3;
    int t_max = delay + 3;
    // The residual history holds pitch_max samples, so the window slides down instead of
    // shrinking: delay 142 searches 137..143.
    if (t_max > pitch_max) {
        t_max = pitch_max;
        t_min = pitch_max - 6;
    }
    // Starting at the lowest float lets a negative correlation still select a lag.
    float max = std::numeric_limits<float>::lowest();
    int best = t_min;
    for (int t = t_min; t <= t_max; ++t) {
        float c = 0.0f;
        for (int j = 0; j < subframe_length; ++j) c += residual[j] * residual[j - t];
        if (c > max) {
            max = c;
            best = t;
        }
    }
    // The 0.5 offsets keep both energies above zero, so silence causes no division by zero below.
    float delayed_energy = 0.5f;
    float energy = 0.5f;
    for (int j = 0; j < subframe_length; ++j) {
        delayed_energy += residual[j - best] * residual[j - best];
        energy += residual[j] * residual[j];
    }
    if (max < 0.0f) max = 0.0f;
    // Compares the squared normalised correlation with one half without dividing. Weakly periodic
    // residuals pass through unchanged.
    if (max * max < 0.5f * delayed_energy * energy) {
        std::memcpy(out, residual, sizeof(float) * subframe_length);
        return;
    }
    float g0;
    float g1;
    // The weights sum to 1, and a pitch gain above 1 is treated as 1, which gives 2/3 and 1/3.
    // With max = 60 and delayed_energy = 120, half is 30, so g1 = 30 / 150 = 0.2 and g0 = 0.8.
    if (max > delayed_energy) {
        g0 = 2.0f / 3.0f;
        g1 = 1.0f / 3.0f;
    } else {
        const float half = 0.5f * max;
        g1 = half / (half + delayed_energy);
        g0 = 1.0f - g1;
    }
    for (int j = 0; j < subframe_length; ++j) out[j] = g0 * residual[j] + g1 * residual[j - best];
}

// Post-filters one subframe: the residual of the weighted numerator, long-term emphasis, tilt
// compensation, synthesis through the weighted denominator, then gain control. The 10 samples
// before synthesis must be valid and still unfiltered, which is why the result goes to a separate
// array. Subframes have to come in order, since every stage hands memory to the next call.
void postfilter_subframe(g729a_core_state& state, const float* a, int delay, const float* synthesis, float* out) {
    float numerator[order + 1];
    float denominator[order + 1];
    weight_coefficients(a, 0.55f, numerator);
    weight_coefficients(a, 0.7f, denominator);

    float* residual = state.postfilter_residual + pitch_max;
    residual_filter(numerator, synthesis, residual, subframe_length);
    float filtered[subframe_length];
    long_term_postfilter(residual, delay, filtered);

    // Tilt compensation from the first-order correlation of the short-term filter's impulse response.
    float h[22] = {};
    // The numerator followed by zeros, run through the denominator filter, is the combined impulse
    // response cut to 22 samples. h[0] is 1, so r0 cannot be zero.
    std::memcpy(h, numerator, sizeof numerator);
    float zero[order] = {};
    synthesis_filter(denominator, h, h, 22, zero, false);
    float r0 = 0.0f;
    float r1 = 0.0f;
    for (int i = 0; i < 22; ++i) r0 += h[i] * h[i];
    for (int i = 0; i < 21; ++i) r1 += h[i] * h[i + 1];
    const float k = r1 <= 0.0f ? 0.0f : 0.8f * r1 / r0;
    const float last = filtered[subframe_length - 1];
    // Runs backwards so that filtered[i - 1] is still the uncompensated sample; for the same
    // reason the last one was saved first for the next subframe.
    for (int i = subframe_length - 1; i > 0; --i) filtered[i] -= k * filtered[i - 1];
    filtered[0] -= k * state.tilt_filter_memory;
    state.tilt_filter_memory = last;

    synthesis_filter(denominator, filtered, out, subframe_length, state.postfilter_synthesis_memory, true);

    // Adaptive gain control towards the energy of the unfiltered synthesis.
    float out_energy = 0.0f;
    for (int i = 0; i < subframe_length; ++i) out_energy += out[i] * out[i];
    if (out_energy == 0.0f) {
        state.gain_control_factor = 0.0f;
    } else {
        float in_energy = 0.0f;
        for (int i = 0; i < subframe_length; ++i) in_energy += synthesis[i] * synthesis[i];
        const float g = in_energy == 0.0f
                            ? 0.0f
                            : 0.1f * static_cast<float>(std::sqrt(static_cast<double>(in_energy / out_energy)));
        float factor = state.gain_control_factor;
        for (int i = 0; i < subframe_length; ++i) {
            // Smooths towards the amplitude ratio sample by sample: from 1.0 with a ratio of 0.5
            // the factor goes 0.95, 0.905 and so on. The scaling comes after the synthesis memory
            // was stored, so it does not feed back into the filter.
            factor = 0.9f * factor + g;
            out[i] *= factor;
        }
        state.gain_control_factor = factor;
    }

    // Keeps the newest 143 residual samples as history for the next lag search; the ranges
    // overlap, hence memmove.
    std::memmove(state.postfilter_residual, state.postfilter_residual + subframe_length, sizeof(float) * pitch_max);
}

// Decodes a received or a lost frame along one path, so that every memory advances in both cases.
// Spectrum first, then for each subframe the excitation and its synthesis, then the post-filter
// and the output high-pass over the whole frame. When lost is set, the words are not read;
// otherwise words[3] must already hold the parity verdict instead of the received bit.
void decode_frame(const g729a_parameters& words, bool lost, std::span<std::int16_t, g729a_frame_samples> samples,
                  g729a_core_state& state) {
    float lsf[order];
    if (!lost) {
        const int mode = (words[0] >> 7) & 1;
        rebuild_lsf(words[0] & 127, (words[1] >> 5) & 31, words[1] & 31, mode, state.lsf_predictor_memory, lsf);
        std::memcpy(state.previous_lsf, lsf, sizeof lsf);
        state.previous_ma_predictor = mode;
    } else {
        std::memcpy(lsf, state.previous_lsf, sizeof lsf);
        // The LSFs are repeated, but the predictor memory still has to move on by a frame, with
        // the residual that would have produced them.
        push_lsf_residual(state.previous_lsf, state.previous_ma_predictor, state.lsf_predictor_memory);
    }
    float lsp[order];
    for (int i = 0; i < order; ++i) lsp[i] = static_cast<float>(std::cos(static_cast<double>(lsf[i])));
    float aq[2][order + 1];
    {
        float middle[order];
        // The first subframe uses the midpoint between the last frame's LSPs and the new ones, the
        // second the new ones alone. The previous LSPs may therefore be replaced only after this.
        for (int i = 0; i < order; ++i) middle[i] = 0.5f * state.decoder_previous_lsp[i] + 0.5f * lsp[i];
        lsp_to_lp(middle, aq[0]);
        lsp_to_lp(lsp, aq[1]);
    }
    std::memcpy(state.decoder_previous_lsp, lsp, sizeof lsp);

    float* exc = state.excitation + 154;
    float* synthesis = state.synthesis + order;
    int delays[2] = {0, 0};
    int first_delay = state.previous_pitch_delay;
    for (int s = 0; s < 2; ++s) {
        float* e = exc + s * subframe_length;
        // A parity error discards only the first delay; the second subframe still uses its own
        // index, relative to the substitute.
        const bool bad_delay = s == 0 ? lost || words[3] != 0 : lost;
        int delay;
        int frac = 0;
        if (!bad_delay && s == 0) {
            const std::int32_t index = words[2];
            // Inverse of encode_first_delay. Index 0 is delay 19 with frac 1, 196 is 85 with frac
            // -1, 197 is 85 exactly and 255 is 143.
            if (index < 197) {
                delay = (index + 2) / 3 + 19;
                frac = (index + 2) % 3 - 1;
            } else {
                delay = index - 112;
            }
            state.previous_pitch_delay = delay;
        } else if (!bad_delay) {
            // The second delay is coded relative to the first, within a window kept inside the
            // pitch range. A first delay of 60 gives t_min = 55, so index 0 means 54 with frac 1
            // and index 31 means 65 with frac -1.
            int t_min = first_delay - 5;
            if (t_min < pitch_min) t_min = pitch_min;
            if (t_min + 9 > pitch_max) t_min = pitch_max - 9;
            const std::int32_t index = words[7];
            delay = (index + 2) / 3 - 1 + t_min;
            frac = (index + 2) % 3 - 1;
            state.previous_pitch_delay = delay;
        } else {
            delay = state.previous_pitch_delay;
            // The substitute delay grows by one for each further use, up to pitch_max: after 60
            // come 61, 62 and so on.
            if (++state.previous_pitch_delay > pitch_max) state.previous_pitch_delay = pitch_max;
        }
        if (s == 0) first_delay = delay;
        // Writes the adaptive vector into the excitation buffer itself, where the gains are
        // applied to it further down.
        adaptive_vector(e, delay, frac);

        float code[subframe_length];
        if (lost) {
            // Random pulses of the same 13-bit and 4-bit layout as received ones stand in for the
            // lost code vector.
            const std::int32_t index = next_random(state.random_seed) & 0x1fff;
            const std::int32_t signs = next_random(state.random_seed) & 0xf;
            decode_pulses(index, signs, code);
        } else {
            decode_pulses(words[s == 0 ? 4 : 8], words[s == 0 ? 5 : 9], code);
        }
        if (delay < subframe_length) {
            // Adds a scaled copy of the pulses one pitch delay later, using the sharpening of the
            // previous subframe. It must precede the gain prediction, which measures the energy of
            // the finished vector.
            for (int i = delay; i < subframe_length; ++i) code[i] += state.sharpening * code[i - delay];
        }

        float gain_pitch;
        float gain_code;
        if (!lost) {
            const std::int32_t word = words[s == 0 ? 6 : 10];
            const int row1 = gain_inverse_map1[(word >> 4) & 7];
            const int row2 = gain_inverse_map2[word & 15];
            gain_pitch = gain_codebook1[row1][0] + gain_codebook2[row2][0];
            const float correction = gain_codebook1[row1][1] + gain_codebook2[row2][1];
            // The prediction reads the gain memory before this subframe's entry is pushed. That
            // entry is the correction alone in dB, so a correction of 1 enters 0.
            gain_code = predicted_fixed_gain(state.gain_predictor_memory, code) * correction;
            push_gain_energy(state.gain_predictor_memory,
                             static_cast<float>(20.0 * std::log10(static_cast<double>(correction))));
        } else {
            // Each lost subframe fades both gains. A previous pitch gain of 1.2 gives 1.08 and is
            // capped at 0.9; the next one is 0.81.
            gain_pitch = 0.9f * state.previous_pitch_gain;
            if (gain_pitch > 0.9f) gain_pitch = 0.9f;
            gain_code = 0.98f * state.previous_fixed_gain;
            float mean = 0.0f;
            for (float energy : state.gain_predictor_memory) mean += energy;
            // The average energy less 4 dB, but at least -14, so prediction restarts cautiously
            // after a loss.
            mean = mean * 0.25f - 4.0f;
            if (mean < -14.0f) mean = -14.0f;
            push_gain_energy(state.gain_predictor_memory, mean);
        }
        state.previous_pitch_gain = gain_pitch;
        state.previous_fixed_gain = gain_code;
        // Takes effect in the next subframe, as this one's code vector is already sharpened.
        state.sharpening = gain_pitch < 0.2f ? 0.2f : gain_pitch > 0.7945f ? 0.7945f : gain_pitch;

        // Frames come from the network: pitch gains above 1 in a damaged or hostile stream would make the
        // excitation grow without end and leave the state at infinity for the rest of the call. The 16-bit
        // range of the fixed-point description bounds it; speech never comes near that bound.
        for (int n = 0; n < subframe_length; ++n) {
            float value = gain_pitch * e[n] + gain_code * code[n];
            if (value > 32767.0f) value = 32767.0f;
            if (value < -32768.0f) value = -32768.0f;
            e[n] = value;
        }
        synthesis_filter(aq[s], e, synthesis + s * subframe_length, subframe_length, state.synthesis_filter_memory,
                         true);
        delays[s] = delay;
    }

    float out[frame_length];
    for (int s = 0; s < 2; ++s) {
        postfilter_subframe(state, aq[s], delays[s], synthesis + s * subframe_length, out + s * subframe_length);
    }
    // Moves the frame's last 10 unfiltered samples to the front, where the next frame's first
    // residual looks for them.
    std::memmove(state.synthesis, state.synthesis + frame_length, sizeof(float) * order);

    float* m = state.output_filter_memory;
    for (int n = 0; n < frame_length; ++n) {
        const float x = out[n];
        // High-pass: the input coefficients sum to 0.000029, so a constant offset comes out at
        // about one hundredth. The history keeps the unrounded y, so rounding and clamping do not
        // enter the recursion.
        const float y = 0.939806f * x - 1.879583f * m[0] + 0.939806f * m[1] + 1.933074f * m[2] - 0.935892f * m[3];
        m[1] = m[0];
        m[0] = x;
        m[3] = m[2];
        m[2] = y;
        samples[n] = to_sample(y);
    }
    // Keeps the newest 154 samples, enough for the longest delay plus the reach of the
    // interpolation filter.
    std::memmove(state.excitation, state.excitation + frame_length, sizeof(float) * 154);
}

} // namespace

void g729a_core_decode(std::span<const std::uint8_t> frame, std::span<std::int16_t, g729a_frame_samples> samples,
                       g729a_core_state& state) {
    if (frame.size() != g729a_frame_bytes) {
        g729a_core_decode_lost(samples, state);
        return;
    }
    g729a_parameters words = g729a_core_unpack(frame.first<g729a_frame_bytes>());
    // P0 becomes the parity check's verdict: 1 when the first delay arrived damaged.
    words[3] = pitch_parity(words[2]) != words[3] ? 1 : 0;
    decode_frame(words, false, samples, state);
}

void g729a_core_decode_lost(std::span<std::int16_t, g729a_frame_samples> samples, g729a_core_state& state) {
    // The zero words are placeholders, as decode_frame reads none of them for a lost frame.
    const g729a_parameters words{};
    decode_frame(words, true, samples, state);
}

} // namespace Codecs
