/*
 * Float building blocks for the codec: LP synthesis and residual filters, the way from codebook
 * indices to LSFs and from LSPs to LP coefficients, excitation interpolation and gain prediction.
 * The functions keep no state of their own; the caller passes in the filter, LSF and gain
 * memories, which they read and shift. Order matters with the predictors: the old memory has to be
 * read before the new entry is pushed, and each frame or subframe pushes one entry, or later
 * predictions drift.
 */
#include "codecs/g729a/detail/g729a_dsp.h"

#include <cmath>

#include "codecs/g729a/detail/g729a_tables.h"

namespace Codecs::G729aDetail {

void synthesis_filter(const float* a, const float* x, float* y, int length, float* memory, bool update) {
    // The filter runs over a scratch copy that starts with the memory, so x and y may alias.
    float buffer[order + frame_length];
    // The memory is oldest first, so memory[9] lands just before out[0] and serves as y(-1).
    for (int i = 0; i < order; ++i) buffer[i] = memory[i];
    float* out = buffer + order;
    // The oldest output is subtracted first, so that the newest one, which the next sample waits for,
    // ends the chain of dependent additions after one multiply and one subtraction.
    for (int n = 0; n < length; ++n) {
        float s = x[n];
        for (int i = order; i >= 1; --i) s -= a[i] * out[n - i];
        out[n] = s;
    }
    for (int n = 0; n < length; ++n) y[n] = out[n];
    if (update) {
        // A length below 10 works too: out[length - order + i] then reaches back into the copied
        // memory and keeps its newest part.
        for (int i = 0; i < order; ++i) memory[i] = out[length - order + i];
    }
}

void residual_filter(const float* a, const float* x, float* y, int length) {
    for (int n = 0; n < length; ++n) {
        float s = x[n];
        // x[n - i] is read after y[n - i] was written, so y must not overlap x.
        for (int i = 1; i <= order; ++i) s += a[i] * x[n - i];
        y[n] = s;
    }
}

void weight_coefficients(const float* a, float gamma, float* ap) {
    ap[0] = a[0];
    float factor = gamma;
    for (int i = 1; i <= order; ++i) {
        ap[i] = a[i] * factor;
        factor *= gamma;
    }
}

namespace {

// Coefficients of the polynomial whose roots are the five LSPs lsp[0], lsp[2], ... (every second one).
void lsp_polynomial(const float* lsp, float* f) {
    f[0] = 1.0f;
    f[1] = -2.0f * lsp[0];
    for (int i = 2; i <= 5; ++i) {
        const float b = -2.0f * lsp[2 * i - 2];
        // Each step multiplies by 1 + b z^-1 + z^-2. The product is symmetric, so the coefficient
        // not stored yet equals f[i - 2], which gives the factor 2.
        f[i] = b * f[i - 1] + 2.0f * f[i - 2];
        // Runs downwards so that f[j - 1] and f[j - 2] still hold the values from before this
        // factor.
        for (int j = i - 1; j > 1; --j) f[j] += b * f[j - 1] + f[j - 2];
        f[1] += b;
    }
}

} // namespace

void lsp_to_lp(const float* lsp, float* a) {
    float f1[6];
    float f2[6];
    lsp_polynomial(lsp, f1);
    lsp_polynomial(lsp + 1, f2);
    // Multiplies f1 by 1 + z^-1 and f2 by 1 - z^-1, downwards for the same reason as above. One
    // product is then symmetric and the other antisymmetric, so half their sum gives a[i] and half
    // their difference a[11 - i].
    for (int i = 5; i > 0; --i) {
        f1[i] += f1[i - 1];
        f2[i] -= f2[i - 1];
    }
    a[0] = 1.0f;
    for (int i = 1, j = order; i <= 5; ++i, --j) {
        a[i] = 0.5f * (f1[i] + f2[i]);
        a[j] = 0.5f * (f1[i] - f2[i]);
    }
}

void respace(float* lsf, int first, int last, float gap) {
    for (int j = first; j <= last; ++j) {
        // With a gap of 0.0012, neighbours 1.0000 and 1.0004 give half = 0.0004 and become 0.9996
        // and 1.0008. Lowering lsf[j - 1] can narrow the pair before it, which this pass has
        // already left.
        const float half = (lsf[j - 1] - lsf[j] + gap) * 0.5f;
        if (half > 0.0f) {
            lsf[j - 1] -= half;
            lsf[j] += half;
        }
    }
}

namespace {

void push_predictor_row(const float* row, float (*predictor_memory)[10]) {
    // Oldest row first, so no row is overwritten before it has been copied.
    for (int k = 3; k > 0; --k) {
        for (int j = 0; j < order; ++j) predictor_memory[k][j] = predictor_memory[k - 1][j];
    }
    for (int j = 0; j < order; ++j) predictor_memory[0][j] = row[j];
}

} // namespace

void rebuild_lsf(int first, int second_low, int second_high, int mode, float (*predictor_memory)[10], float* lsf) {
    float sum[order];
    for (int j = 0; j < 5; ++j) sum[j] = lsp_codebook1[first][j] + lsp_codebook2[second_low][j];
    for (int j = 5; j < order; ++j) sum[j] = lsp_codebook1[first][j] + lsp_codebook2[second_high][j];
    respace(sum, 1, order - 1, 0.0012f);
    respace(sum, 1, order - 1, 0.0006f);
    for (int j = 0; j < order; ++j) {
        float value = sum[j] * ma_predictor_sum[mode][j];
        for (int k = 0; k < 4; ++k) value += ma_predictor[mode][k][j] * predictor_memory[k][j];
        lsf[j] = value;
    }
    // The memory takes the codebook sum, not the finished LSFs, and only after the prediction
    // above has read the old rows.
    push_predictor_row(sum, predictor_memory);

    // Stabilise: order the LSFs, keep them off 0 and pi and at least 0.0392 apart.
    for (int j = 0; j < order - 1; ++j) {
        if (lsf[j + 1] - lsf[j] < 0.0f) {
            const float t = lsf[j + 1];
            lsf[j + 1] = lsf[j];
            lsf[j] = t;
        }
    }
    if (lsf[0] < 0.005f) lsf[0] = 0.005f;
    for (int j = 0; j < order - 1; ++j) {
        // Works upwards, so a raised value is the base for the next: from 0.005 the second LSF is
        // at least 0.0442.
        if (lsf[j + 1] - lsf[j] < 0.0392f) lsf[j + 1] = lsf[j] + 0.0392f;
    }
    if (lsf[order - 1] > 3.135f) lsf[order - 1] = 3.135f;
}

void push_lsf_residual(const float* lsf, int mode, float (*predictor_memory)[10]) {
    float residual[order];
    for (int j = 0; j < order; ++j) {
        float value = lsf[j];
        // Reverses rebuild_lsf: takes off the same prediction, then scales by the inverse table
        // where rebuild_lsf scales by ma_predictor_sum.
        for (int k = 0; k < 4; ++k) value -= ma_predictor[mode][k][j] * predictor_memory[k][j];
        residual[j] = value * ma_predictor_sum_inverse[mode][j];
    }
    push_predictor_row(residual, predictor_memory);
}

void adaptive_vector(float* excitation, int t0, int frac) {
    const float* x0 = excitation - t0;
    // The fraction is turned into a filter phase of 0..2: frac 1 becomes phase 2 from one sample
    // further back, frac -1 becomes phase 1.
    frac = -frac;
    if (frac < 0) {
        frac += 3;
        --x0;
    }
    for (int n = 0; n < 40; ++n) {
        const float* x1 = x0++;
        const float* x2 = x0;
        const float* c1 = &interpolation_filter[frac];
        const float* c2 = &interpolation_filter[3 - frac];
        float s = 0.0f;
        for (int i = 0, k = 0; i < interpolation_reach; ++i, k += 3) s += x1[-i] * c1[k] + x2[i] * c2[k];
        // For delays under 40 later samples read the ones written here, so the order of n matters.
        excitation[n] = s;
    }
}

float predicted_fixed_gain(const float* gain_predictor_memory, const float* code) {
    static constexpr float prediction[4] = {0.68f, 0.58f, 0.34f, 0.19f};
    // The 0.01 keeps the logarithm finite for an all-zero vector. Four unit pulses and a memory of
    // -14 throughout give about 20.9 dB, a gain of about 11.1.
    float energy = 0.01f;
    for (int i = 0; i < subframe_length; ++i) energy += code[i] * code[i];
    double predicted = 36.0 - 10.0 * std::log10(static_cast<double>(energy) / subframe_length);
    for (int i = 0; i < 4; ++i) predicted += static_cast<double>(prediction[i] * gain_predictor_memory[i]);
    return static_cast<float>(std::pow(10.0, predicted / 20.0));
}

void push_gain_energy(float* gain_predictor_memory, float energy_db) {
    for (int i = 3; i > 0; --i) gain_predictor_memory[i] = gain_predictor_memory[i - 1];
    gain_predictor_memory[0] = energy_db;
}

std::int32_t pitch_parity(std::int32_t index) {
    std::int32_t sum = 1;
    // Bits 0 and 1 are left out, so damage to them goes unnoticed. Index 4 gives 1 + 1, hence
    // parity 0.
    for (int bit = 2; bit <= 7; ++bit) sum += (index >> bit) & 1;
    return sum & 1;
}

std::int32_t encode_first_delay(int delay, int frac) {
    // Delay 20 with frac 0 gives 2, and 85 gives 197. From there on only whole delays have an
    // index, up to 143 at 255.
    if (delay <= 85) return 3 * delay - 58 + frac;
    return delay + 112;
}

std::int16_t to_sample(float value) {
    // NaN fails both range tests below, and converting it to an integer is undefined.
    if (std::isnan(value)) return 0;
    float rounded = value < 0.0f ? value - 0.5f : value + 0.5f;
    if (rounded >= 32767.0f) return 32767;
    if (rounded <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(rounded);
}

} // namespace Codecs::G729aDetail
