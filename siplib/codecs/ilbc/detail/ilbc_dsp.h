#pragma once

// Reconstruction routines of the iLBC coder. The encoder codes by analysis by synthesis, so it decodes
// every part it codes with these same routines and stays identical to any decoder.

#include "codecs/ilbc/detail/ilbc_tables.h"
#include "codecs/ilbc/ilbc_core.h"

#include <cstdint>

namespace Codecs::IlbcDetail {

inline constexpr int lpc_length = lpc_order + 1;

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], memory x(n-1), x(n-2), y(n-1), y(n-2).
void high_pass(const float* in, float* out, int length, const float* zeros, const float* poles, float* memory);

// A decoded value as a 16-bit sample: clipped to the 16-bit range, then truncated toward zero. Inline: the
// decoder calls it for every sample.
inline std::int16_t to_sample(float value) {
    if (value >= 32767.0f) return 32767;
    if (value <= -32768.0f) return -32768;
    // A non-finite value can only come from a state already broken; it must still not reach the cast.
    if (value != value) return 0;
    return static_cast<std::int16_t>(value);
}

// The lag from First to First + Count - 1 whose span of Length samples that far before `target` best
// predicts the Length samples from it, by c^2/e when the correlation c is positive (else 0); the first lag
// wins ties. Each lag's sums run over the span in order, with the lags in the inner loop so that the
// compiler can run them side by side.
template <int First, int Count, int Length>
int best_positive_lag(const float* target) {
    // Slot m holds lag First + Count - 1 - m, so that the samples of successive slots are read forward.
    float c[Count] = {};
    float e[Count] = {};
    for (int i = 0; i < Length; ++i) {
        const float x = target[i];
        const float* earliest = target + i - First - (Count - 1);
        float* __restrict cs = c;
        float* __restrict es = e;
        for (int m = 0; m < Count; ++m) {
            const float r = earliest[m];
            cs[m] += x * r;
            es[m] += r * r;
        }
    }
    int best_lag = First;
    float best = 0.0f;
    for (int l = 0; l < Count; ++l) {
        const int m = Count - 1 - l;
        const float measure = c[m] > 0.0f ? c[m] * c[m] / e[m] : 0.0f;
        if (l == 0 || measure > best) {
            best = measure;
            best_lag = First + l;
        }
    }
    return best_lag;
}

// out[i] = in[i] taps[0] + ... + in[i + Taps - 1] taps[Taps - 1], summed in that order, for `count` outputs.
template <int Taps>
void forward_fir(const float* __restrict in, const float* __restrict taps, int count, float* __restrict out) {
    float t[Taps];
    for (int j = 0; j < Taps; ++j) t[j] = taps[j];
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < Taps; ++j) sum += in[i + j] * t[j];
        out[i] = sum;
    }
}

// Filters in place through 1/A(z); io[-10] to io[-1] hold the filter's past.
void all_pole_filter(float* io, const float* a, int length);

// out = B(z)/A(z) applied to in, both with their pasts at in[-10..-1] and out[-10..-1].
void zero_pole_filter(const float* in, const float* b, const float* a, int length, float* out);

// Coefficient k multiplied by factor to the power k.
void bandwidth_expand(float* out, const float* in, float factor);

void lsf_dequantise(const std::int32_t* indices, float* lsf, int sets);

// Spreads LSFs closer than 0.039 apart and clamps them into 0.01 to 3.14; returns whether anything changed.
bool lsf_check(float* lsf, int sets);

void lsf_interpolate(float* out, const float* first, const float* second, float weight);

// Converts 10 LSFs in radians to 11 LPC coefficients, the first 1.0.
void lsf_to_lpc(float* a, const float* lsf);

// Stage 1 gains pass previous 1.0 and table size 32, stage 2 the stage-1 gain and 16, stage 3 the
// stage-2 gain and 8; any other size gives 0.
float gain_dequantise(int index, float previous, int size);

// The 8-tap smoothing of a codebook memory, delay compensated, zeros outside the memory; samples before
// `from` are left unwritten.
void filter_codebook_memory(const float* memory, int memory_length, float* out, int from = 0);

// The vector of an augmented lag (20 to 39) from a memory ending at memory_end: the last `lag` samples
// repeated, cross-faded over five samples at the seam.
void augmented_vector(const float* memory_end, int lag, float* out);

// Codebook vector `index` of a memory (indices of the filtered half built from filter_codebook_memory).
void codebook_vector(const float* memory, int memory_length, int index, int length, float* out);
// The same with the filtered memory already made.
void codebook_vector(const float* memory, const float* filtered, int memory_length, int index, int length, float* out);

// g1 v(i1) + g2 v(i2) + g3 v(i3) with the gains dequantised in order.
void codebook_decode(const std::int32_t* indices, const std::int32_t* gains, const float* memory, int memory_length,
                     int length, float* out);

// The first `length` samples of `in` (58 at most) followed by as many zeros, through the all-pass filter whose
// numerator is A(z) reversed and whose denominator is A(z), from zero state: 2 * length samples out.
void all_pass_doubled(const float* in, const float* a, int length, float* out);

// The scalar-coded start state of `length` samples from its scale index, sample indices and the start
// block's synthesis polynomial.
void start_state_decode(int scale, const std::int32_t* samples, const float* a, int length, float* out);

// Frame parameters to per-sub-block synthesis polynomials (lsf_sets of LSFs interpolated against the
// previous set); `previous` becomes the last set. Used with the dequantised LSFs of both directions.
void interpolate_polynomials(const ilbc_mode_parameters& mode, const float* lsf, float* previous, float* polynomials,
                             float expansion = 1.0f);

// The decoded residual of a frame in the order it is coded: start state, start-block remainder, forward
// then backward sub-blocks. Before constructing each codebook-coded part it calls
// code(target, memory, memory_length, length, sub_block, range_row, indices, gains), where target is that
// part's `length` residual samples in the part's time direction (or null when residual is null) and
// sub_block names its weighting filter; the encoder searches there, the decoder passes a no-op.
template <class Code>
void build_residual(const ilbc_mode_parameters& mode, ilbc_frame_parameters& p, const float* synthesis,
                    const float* residual, float* decoded, Code&& code) {
    const int n = mode.state_length;
    const int d = start_block_length - n;
    const int s = p.start;
    const int start_pos = p.state_first == 1 ? (s - 1) * sub_block_length : (s - 1) * sub_block_length + d;
    start_state_decode(p.scale, p.state_samples, synthesis + (s - 1) * lpc_length, n, decoded + start_pos);

    float memory[codebook_memory_length];
    float reverse_target[max_frame_length];
    float reverse_decoded[max_frame_length];
    const int L = start_remainder_memory_length;
    float* const remainder_memory = memory + codebook_memory_length - L;
    if (p.state_first == 1) {
        for (int k = 0; k < codebook_memory_length - n; ++k) memory[k] = 0.0f;
        for (int k = 0; k < n; ++k) memory[codebook_memory_length - n + k] = decoded[start_pos + k];
        code(residual ? residual + start_pos + n : nullptr, remainder_memory, L, d, s, 0, p.remainder_index,
             p.remainder_gain);
        codebook_decode(p.remainder_index, p.remainder_gain, remainder_memory, L, d, decoded + start_pos + n);
    } else {
        if (residual) {
            for (int k = 0; k < d; ++k) reverse_target[k] = residual[(s + 1) * sub_block_length - 1 - (k + n)];
        }
        for (int k = 0; k < codebook_memory_length - n; ++k) memory[k] = 0.0f;
        for (int k = 0; k < n; ++k) memory[codebook_memory_length - 1 - k] = decoded[start_pos + k];
        code(residual ? reverse_target : nullptr, remainder_memory, L, d, s - 1, 0, p.remainder_index,
             p.remainder_gain);
        codebook_decode(p.remainder_index, p.remainder_gain, remainder_memory, L, d, reverse_decoded);
        for (int k = 0; k < d; ++k) decoded[start_pos - 1 - k] = reverse_decoded[k];
    }

    auto shift_in = [&](const float* samples) {
        for (int k = 0; k < codebook_memory_length - sub_block_length; ++k) memory[k] = memory[k + sub_block_length];
        for (int k = 0; k < sub_block_length; ++k) {
            memory[codebook_memory_length - sub_block_length + k] = samples[k];
        }
    };

    int coded = 0;
    const int forward = mode.sub_blocks - s - 1;
    if (forward > 0) {
        for (int k = 0; k < codebook_memory_length - start_block_length; ++k) memory[k] = 0.0f;
        for (int k = 0; k < start_block_length; ++k) {
            memory[codebook_memory_length - start_block_length + k] = decoded[(s - 1) * sub_block_length + k];
        }
        for (int f = 0; f < forward; ++f, ++coded) {
            const int sub = s + 1 + f;
            float* out = decoded + sub * sub_block_length;
            code(residual ? residual + sub * sub_block_length : nullptr, memory, codebook_memory_length,
                 sub_block_length, sub, coded + 1, p.sub_block_index[coded], p.sub_block_gain[coded]);
            codebook_decode(p.sub_block_index[coded], p.sub_block_gain[coded], memory, codebook_memory_length,
                            sub_block_length, out);
            shift_in(out);
        }
    }

    const int backward = s - 1;
    if (backward > 0) {
        const int origin = (s - 1) * sub_block_length;
        if (residual) {
            for (int k = 0; k < sub_block_length * backward; ++k) reverse_target[k] = residual[origin - 1 - k];
        }
        int gotten = sub_block_length * (mode.sub_blocks + 1 - s);
        if (gotten > codebook_memory_length) gotten = codebook_memory_length;
        for (int k = 0; k < codebook_memory_length - gotten; ++k) memory[k] = 0.0f;
        for (int k = 0; k < gotten; ++k) memory[codebook_memory_length - 1 - k] = decoded[origin + k];
        for (int b = 0; b < backward; ++b, ++coded) {
            float* out = reverse_decoded + b * sub_block_length;
            code(residual ? reverse_target + b * sub_block_length : nullptr, memory, codebook_memory_length,
                 sub_block_length, s - 2 - b, coded + 1, p.sub_block_index[coded], p.sub_block_gain[coded]);
            codebook_decode(p.sub_block_index[coded], p.sub_block_gain[coded], memory, codebook_memory_length,
                            sub_block_length, out);
            shift_in(out);
        }
        for (int k = 0; k < sub_block_length * backward; ++k) decoded[origin - 1 - k] = reverse_decoded[k];
    }
}

} // namespace Codecs::IlbcDetail
