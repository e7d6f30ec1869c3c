// The iLBC reconstruction routines (RFC 3951 sections 3.2 and 4): LSF dequantisation, stability check,
// interpolation and conversion, gains, codebook vectors and the scalar start state.
#include "codecs/ilbc/detail/ilbc_dsp.h"

#include <cmath>

namespace Codecs::IlbcDetail {

namespace {

// Rebuilds iLBC parameters into signals and filters: it turns indices into LSFs, gains and
// excitation vectors, and LSFs into per-sub-block LPC polynomials. The filters at the top work on
// raw pointers and, apart from the high-pass, expect history samples directly before the pointers
// they are given. Codebook decoding sums gain-scaled vectors cut from a memory or its filtered
// copy, while the start state goes through a time-reversed all-pass filter. The functions hold no
// state of their own; what must survive between calls is passed in by the caller.
constexpr float two_pi = 6.2831855f;

} // namespace

// Second-order section whose memory holds two past inputs, then two past outputs, newer first.
// poles[0] is not read, so the coefficients must be scaled for a leading 1. Each input is read
// before its output is written, so in and out may be the same buffer.
void high_pass(const float* in, float* out, int length, const float* zeros, const float* poles, float* memory) {
    float x1 = memory[0];
    float x2 = memory[1];
    float y1 = memory[2];
    float y2 = memory[3];
    for (int i = 0; i < length; ++i) {
        const float x = in[i];
        float y = zeros[0] * x;
        y += zeros[1] * x1;
        y += zeros[2] * x2;
        x2 = x1;
        x1 = x;
        y -= poles[1] * y1;
        y -= poles[2] * y2;
        y2 = y1;
        y1 = y;
        out[i] = y;
    }
    memory[0] = x1;
    memory[1] = x2;
    memory[2] = y1;
    memory[3] = y2;
}

// Filters in place through 1 / A(z). The ten samples before io must hold the previous outputs, and
// a[0] is taken as 1 without being read.
void all_pole_filter(float* io, const float* a, int length) {
    static_assert(lpc_order == 10);
    // The coefficients and the last outputs stay in registers; the terms are taken in the same order.
    const float a1 = a[1], a2 = a[2], a3 = a[3], a4 = a[4], a5 = a[5], a6 = a[6], a7 = a[7], a8 = a[8],
                a9 = a[9], a10 = a[10];
    float y1 = io[-1], y2 = io[-2], y3 = io[-3], y4 = io[-4], y5 = io[-5], y6 = io[-6], y7 = io[-7],
          y8 = io[-8], y9 = io[-9], y10 = io[-10];
    for (int n = 0; n < length; ++n) {
        float y = io[n];
        y -= a1 * y1;
        y -= a2 * y2;
        y -= a3 * y3;
        y -= a4 * y4;
        y -= a5 * y5;
        y -= a6 * y6;
        y -= a7 * y7;
        y -= a8 * y8;
        y -= a9 * y9;
        y -= a10 * y10;
        io[n] = y;
        // Shifts from the oldest to the newest, so each value moves on before it is overwritten.
        y10 = y9;
        y9 = y8;
        y8 = y7;
        y7 = y6;
        y6 = y5;
        y5 = y4;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
    }
}

// Runs the zeros over the whole block first, then the poles in place on the result. Both in and
// out need lpc_order samples of history before them. They must be separate buffers, because
// earlier inputs are read again after later outputs are written.
void zero_pole_filter(const float* in, const float* b, const float* a, int length, float* out) {
    for (int n = 0; n < length; ++n) {
        float y = b[0] * in[n];
        for (int k = 1; k <= lpc_order; ++k) y += b[k] * in[n - k];
        out[n] = y;
    }
    all_pole_filter(out, a, length);
}

// Scales coefficient k by factor to the power k, which pulls the filter's roots towards the origin
// for factors below 1. A factor of 0.9 gives 0.9, 0.81, 0.729 and so on; a[0] stays as it is.
void bandwidth_expand(float* out, const float* in, float factor) {
    float power = factor;
    out[0] = in[0];
    for (int k = 1; k < lpc_length; ++k) {
        out[k] = power * in[k];
        power *= factor;
    }
}

void lsf_dequantise(const std::int32_t* indices, float* lsf, int sets) {
    for (int set = 0; set < sets; ++set) {
        int offset = 0;
        int position = 0;
        for (int split = 0; split < 3; ++split) {
            const int dimension = lsf_split_dimension[split];
            // The codebook stores the three split tables one after another: offset skips the
            // earlier tables, and the index counts whole vectors in the current one. With
            // dimension 3, index 2 starts 6 values into its table.
            const float* vector = lsf_codebook + offset + indices[set * 3 + split] * dimension;
            for (int j = 0; j < dimension; ++j) lsf[set * lpc_order + position + j] = vector[j];
            offset += lsf_split_size[split] * dimension;
            position += dimension;
        }
    }
}

bool lsf_check(float* lsf, int sets) {
    constexpr float min_distance = 0.039f;
    constexpr float step = 0.0195f;
    constexpr float lowest = 0.01f;
    constexpr float highest = 3.14f;
    bool changed = false;
    // Moving one pair apart can push its lower value towards the value below it, so a second pass
    // looks at the pairs again.
    for (int pass = 0; pass < 2; ++pass) {
        for (int set = 0; set < sets; ++set) {
            float* v = lsf + set * lpc_order;
            for (int k = 0; k < lpc_order - 1; ++k) {
                if (v[k + 1] - v[k] < min_distance) {
                    if (v[k + 1] < v[k]) {
                        v[k + 1] = v[k] + step;
                        v[k] = v[k + 1] - step;
                    } else {
                        // Each value moves by half the minimum distance, so two values 0.01 apart
                        // end up 0.049 apart.
                        v[k] -= step;
                        v[k + 1] += step;
                    }
                    changed = true;
                }
                if (v[k] < lowest) {
                    v[k] = lowest;
                    changed = true;
                }
                if (v[k] > highest) {
                    v[k] = highest;
                    changed = true;
                }
            }
        }
    }
    return changed;
}

// weight applies to the first set: 1 returns first, 0 returns second.
void lsf_interpolate(float* out, const float* first, const float* second, float weight) {
    for (int i = 0; i < lpc_order; ++i) out[i] = weight * first[i] + (1.0f - weight) * second[i];
}

// Builds A(z) from ten line spectral frequencies by sending pulses through two chains of
// second-order sections, one for the even-numbered frequencies and one for the odd, and adding
// their outputs.
void lsf_to_lpc(float* a, const float* lsf_in) {
    float f[lpc_order];
    // Converts radians to fractions of the sampling rate, so half the rate is 0.5.
    for (int i = 0; i < lpc_order; ++i) f[i] = lsf_in[i] * 0.15915494f;
    // An ill-conditioned set (first frequency not above 0, last at half the rate or above) is respaced
    // evenly between safe ends.
    if (f[0] <= 0.0f || f[lpc_order - 1] >= 0.5f) {
        if (f[0] <= 0.0f) f[0] = 0.022f;
        if (f[lpc_order - 1] >= 0.5f) f[lpc_order - 1] = 0.499f;
        // The whole set is replaced, not just the bad end. With ends at 0.022 and 0.499 the
        // spacing is 0.053.
        const float spacing = (f[lpc_order - 1] - f[0]) / float(lpc_order - 1);
        for (int i = 1; i < lpc_order; ++i) f[i] = f[i - 1] + spacing;
    }
    constexpr int half = lpc_order / 2;
    float p[half];
    float q[half];
    for (int i = 0; i < half; ++i) {
        p[i] = static_cast<float>(std::cos(double(two_pi * f[2 * i])));
        q[i] = static_cast<float>(std::cos(double(two_pi * f[2 * i + 1])));
    }
    float pa[half + 1] = {};
    float pb[half + 1] = {};
    float a1[half] = {};
    float a2[half] = {};
    float b1[half] = {};
    float b2[half] = {};
    // Sends one sample through both chains. Section i computes 1 - 2 cos(w) z^-1 + z^-2 from its
    // two delayed inputs, then shifts them; the shift must come after the output.
    auto run = [&] {
        for (int i = 0; i < half; ++i) {
            pa[i + 1] = pa[i] - 2 * p[i] * a1[i] + a2[i];
            pb[i + 1] = pb[i] - 2 * q[i] * b1[i] + b2[i];
            a2[i] = a1[i];
            a1[i] = pa[i];
            b2[i] = b1[i];
            b1[i] = pb[i];
        }
    };
    pa[0] = 0.25f;
    pb[0] = 0.25f;
    // The output of this first run is the leading coefficient: 2 * (0.25 + 0.25) = 1. It is not
    // stored here, since a[0] is set directly at the end.
    run();
    for (int j = 0; j < lpc_order; ++j) {
        // Together with the first run, the inputs are 0.25, 0.25, 0... and 0.25, -0.25, 0...,
        // which supplies the factors 1 + z^-1 and 1 - z^-1 of the two polynomials.
        pa[0] = j == 0 ? 0.25f : 0.0f;
        pb[0] = j == 0 ? -0.25f : 0.0f;
        run();
        a[j + 1] = 2 * (pa[half] + pb[half]);
    }
    a[0] = 1.0f;
}

// Gains are coded relative to the magnitude of the previous stage's gain. The floor of 0.1 keeps a
// tiny earlier gain from forcing all later ones to nearly zero. The table is chosen by size, and a
// size other than 8, 16 or 32 gives 0.
float gain_dequantise(int index, float previous, int size) {
    float scale = std::fabs(previous);
    if (scale < 0.1f) scale = 0.1f;
    if (size == 8) return scale * gain_levels3[index];
    if (size == 16) return scale * gain_levels4[index];
    if (size == 32) return scale * gain_levels5[index];
    return 0.0f;
}

namespace {

// Output t of the codebook memory filter with the taps that fall inside the memory.
float codebook_filter_edge(const float* memory, int memory_length, int t) {
    // Tap j reads memory[t - 3 + j], so the limits leave out taps before the start or past the
    // end. For t = 0 the taps run from 3 to 7 and read memory[0] to memory[4].
    const int first = t < 3 ? 3 - t : 0;
    const int last = memory_length + 3 - t < 8 ? memory_length + 3 - t : 8;
    float sum = 0.0f;
    for (int j = first; j < last; ++j) sum += memory[t - 3 + j] * codebook_filter[7 - j];
    return sum;
}

} // namespace

// Writes outputs from `from` up to the memory's end and leaves earlier entries of out untouched,
// so the caller must not read those.
void filter_codebook_memory(const float* memory, int memory_length, float* out, int from) {
    // Away from the memory's ends all eight taps apply: that stretch is written out tap by tap (in the
    // edge code's order) so that the compiler can run several outputs at once.
    const int inner_first = from > 3 ? from : 3;
    // The last tap reads memory[t + 4], which must not pass memory_length - 1.
    const int inner_last = memory_length - 5;
    int t = from;
    for (; t < inner_first && t < memory_length; ++t) out[t] = codebook_filter_edge(memory, memory_length, t);
    if (t <= inner_last) {
        float reversed[8];
        for (int j = 0; j < 8; ++j) reversed[j] = codebook_filter[7 - j];
        forward_fir<8>(memory + t - 3, reversed, inner_last - t + 1, out + t);
        t = inner_last + 1;
    }
    for (; t < memory_length; ++t) out[t] = codebook_filter_edge(memory, memory_length, t);
}

// Makes a sub-block from a lag shorter than itself by repeating the last lag samples. The five
// samples before the seam fade from the first copy into the run-up to the second, with weights 0,
// 0.2, 0.4, 0.6 and 0.8. The lag must be more than half the sub-block, or the final loop would
// read past the memory.
void augmented_vector(const float* memory_end, int lag, float* out) {
    for (int j = 0; j < lag - 5; ++j) out[j] = memory_end[j - lag];
    float alpha = 0.0f;
    for (int j = lag - 5; j < lag; ++j) {
        out[j] = (1.0f - alpha) * memory_end[j - lag] + alpha * memory_end[j - 2 * lag];
        alpha += 0.2f;
    }
    for (int j = lag; j < sub_block_length; ++j) out[j] = memory_end[j - 2 * lag];
}

void codebook_vector(const float* memory, const float* filtered, int memory_length, int index, int length, float* out) {
    const int plain = memory_length - length + 1;
    // The index covers plain vectors first, then 20 augmented ones for full sub-blocks, then the
    // same layout again over the filtered memory. With memory_length 147 and a full sub-block of
    // 40, plain is 108 and base 128, so index 130 means filtered vector 2.
    const int base = plain + (length == sub_block_length ? 20 : 0);
    const float* source = memory;
    if (index >= base) {
        source = filtered;
        index -= base;
    }
    if (index < plain) {
        // Index 0 takes the newest samples, and each step starts one sample earlier.
        const float* from = source + memory_length - length - index;
        for (int j = 0; j < length; ++j) out[j] = from[j];
    } else {
        // The 20 augmented entries stand for lags 20 to 39.
        augmented_vector(source + memory_length, index - plain + 20, out);
    }
}

void codebook_vector(const float* memory, int memory_length, int index, int length, float* out) {
    const int base = memory_length - length + 1 + (length == sub_block_length ? 20 : 0);
    // Stays unset when the index points into the plain memory, since the vector is then cut from
    // memory itself. memory_length must not exceed codebook_memory_length.
    float filtered[codebook_memory_length];
    if (index >= base) {
        // A decoder needs only the filtered samples the vector is cut from.
        const int plain = memory_length - length + 1;
        const int at = index - base;
        // Plain vectors need the filter from their first sample on. Augmented ones start two lags
        // before the end, which covers the fade's reach of lag + 5 samples.
        const int from = at < plain ? memory_length - length - at : memory_length - 2 * (at - plain + 20);
        filter_codebook_memory(memory, memory_length, filtered, from);
    }
    codebook_vector(memory, filtered, memory_length, index, length, out);
}

void codebook_decode(const std::int32_t* indices, const std::int32_t* gains, const float* memory, int memory_length,
                     int length, float* out) {
    float gain[codebook_stages];
    // Each gain is scaled by the one before it, so they must be decoded in stage order, with 1.0
    // standing in before the first.
    gain[0] = gain_dequantise(gains[0], 1.0f, 32);
    gain[1] = gain_dequantise(gains[1], gain[0], 16);
    gain[2] = gain_dequantise(gains[2], gain[1], 8);
    float vector[sub_block_length];
    for (int stage = 0; stage < codebook_stages; ++stage) {
        codebook_vector(memory, memory_length, indices[stage], length, vector);
        // Stage 0 assigns and later stages add, so out need not be cleared beforehand.
        for (int j = 0; j < length; ++j) out[j] = stage == 0 ? gain[0] * vector[j] : out[j] + gain[stage] * vector[j];
    }
}

// Filters with the coefficients reversed in the numerator, which changes phase but not magnitude.
// The block is followed by an equal run of zeros, so the output is twice as long and includes the
// filter's ringing. Histories start at zero, and length may be at most 58.
void all_pass_doubled(const float* in, const float* a, int length, float* out) {
    float reversed_a[lpc_length];
    for (int k = 0; k < lpc_order; ++k) reversed_a[k] = a[lpc_order - k];
    reversed_a[lpc_order] = a[0];
    float in_buffer[lpc_order + 2 * 58] = {};
    float out_buffer[lpc_order + 2 * 58] = {};
    for (int k = 0; k < length; ++k) in_buffer[lpc_order + k] = in[k];
    zero_pole_filter(in_buffer + lpc_order, reversed_a, a, 2 * length, out_buffer + lpc_order);
    for (int k = 0; k < 2 * length; ++k) out[k] = out_buffer[lpc_order + k];
}

void start_state_decode(int scale_index, const std::int32_t* samples, const float* a, int length, float* out) {
    const float scale = static_cast<float>(std::pow(10.0, double(state_scale_levels[scale_index]))) / 4.5f;
    float in[58] = {};
    // Samples enter in reverse time order and are reversed again on output, so the filter's phase
    // shift acts backwards in time.
    for (int k = 0; k < length; ++k) in[k] = scale * state_levels[samples[length - 1 - k]];
    float filtered[2 * 58];
    all_pass_doubled(in, a, length, filtered);
    // The filtering is circular: the tail of the doubled buffer folds back onto its start.
    for (int k = 0; k < length; ++k) out[k] = filtered[length - 1 - k] + filtered[2 * length - 1 - k];
}

// Produces one expanded polynomial per sub-block by sliding from the previous frame's LSFs to the
// new ones, so the filter does not jump at frame borders.
void interpolate_polynomials(const ilbc_mode_parameters& mode, const float* lsf, float* previous, float* polynomials,
                             float expansion) {
    float interpolated[lpc_order];
    float lpc[lpc_length];
    auto emit = [&](int sub_block) { bandwidth_expand(polynomials + sub_block * lpc_length, lpc, expansion); };
    // In the 30 ms mode lsf holds two sets: sub-block 0 blends the previous frame with the first
    // set, and the other five blend the first set with the second.
    if (mode.mode == 30) {
        lsf_interpolate(interpolated, previous, lsf, lsf_weights_30ms[0]);
        lsf_to_lpc(lpc, interpolated);
        emit(0);
        for (int i = 1; i < 6; ++i) {
            lsf_interpolate(interpolated, lsf, lsf + lpc_order, lsf_weights_30ms[i]);
            lsf_to_lpc(lpc, interpolated);
            emit(i);
        }
    } else {
        for (int i = 0; i < mode.sub_blocks; ++i) {
            lsf_interpolate(interpolated, previous, lsf, lsf_weights_20ms[i]);
            lsf_to_lpc(lpc, interpolated);
            emit(i);
        }
    }
    // The newest set becomes the starting point for the next frame. This has to wait until the
    // loops above have finished reading previous.
    const float* last = lsf + (mode.lsf_sets - 1) * lpc_order;
    for (int i = 0; i < lpc_order; ++i) previous[i] = last[i];
}

} // namespace Codecs::IlbcDetail
