// The encoding half of the G.729 Annex A coder.
#include <cmath>
#include <cstring>
#include <limits>

#include "codecs/g729a/detail/g729a_dsp.h"
#include "codecs/g729a/detail/g729a_tables.h"
#include "codecs/g729a/g729a_core.h"

namespace Codecs {

namespace {

using namespace G729aDetail;

// Turns one frame of 16-bit speech into a packed G.729 Annex A frame, with filter memories, past
// excitation and predictor memories kept in a state that the caller owns. Each call high-pass
// filters the input, derives and quantises the LP filters for the frame, and takes one open-loop
// pitch estimate from the weighted speech. Two subframes then run in turn: adaptive codebook,
// fixed codebook, gains, excitation update. The second subframe reads the excitation, sharpening
// and error memories left by the first, so their order is fixed. The history buffers slide by one
// frame at the end, so calls that share a state must follow stream order.
constexpr float lowest = std::numeric_limits<float>::lowest();

// Second-order recursive filter. m holds the two previous inputs (m[0] the newer) and the two
// previous outputs (m[2] the newer) and carries them into the next frame. The input weights
// 0.927274, -1.854494 and 0.927274 add up to almost zero, so a constant offset in the input dies
// away.
void high_pass_input(std::span<const std::int16_t, g729a_frame_samples> samples, float* out, float* m) {
    for (int n = 0; n < frame_length; ++n) {
        const float x = static_cast<float>(samples[n]);
        const float y = 0.927274f * x - 1.854494f * m[0] + 0.927274f * m[1] + 1.905946f * m[2] - 0.911402f * m[3];
        // The older slot is filled before the newer one is overwritten; the other order would lose
        // a sample of history.
        m[1] = m[0];
        m[0] = x;
        m[3] = m[2];
        m[2] = y;
        out[n] = y;
    }
}

// Windows 240 samples, forms autocorrelations for lags 0 to order and solves them recursively for
// the predictor. The result has a[0] = 1, with signs such that the sum of a[k] s(n - k) is the
// prediction error.
void lp_analysis(const float* speech, float* a) {
    float windowed[240];
    for (int i = 0; i < 240; ++i) windowed[i] = speech[i] * lp_window[i];
    // All eleven lags advance together (each still summed in sample order), so their additions overlap.
    float r[order + 1] = {};
    for (int i = 0; i < 240; ++i) {
        // Early samples have fewer than order predecessors: sample 3 feeds lags 0 to 3, and a
        // higher lag would read before the start of windowed.
        const int lags = i < order ? i : order;
        for (int k = 0; k <= lags; ++k) r[k] += windowed[i] * windowed[i - k];
    }
    // Digital silence gives r[0] = 0, which the first reflection coefficient would divide by.
    if (r[0] < 1.0f) r[0] = 1.0f;
    for (int k = 0; k <= order; ++k) r[k] *= lag_window[k];

    // Levinson-Durbin; a floor on the prediction error keeps silence and pure tones from dividing by zero.
    a[0] = 1.0f;
    float rc = -r[1] / r[0];
    a[1] = rc;
    float error = r[0] + r[1] * rc;
    if (error <= 0.0f) error = 0.001f;
    for (int i = 2; i <= order; ++i) {
        float s = 0.0f;
        // s is the correlation at lag i that the predictor of order i - 1 leaves unexplained; rc
        // is chosen to cancel it.
        for (int j = 0; j < i; ++j) s += r[i - j] * a[j];
        rc = -s / error;
        // Coefficients j and i - j depend on each other's old values, so both are updated in one
        // step through `at`. For even i the middle step has j = l, and both writes then give the
        // same value.
        for (int j = 1; j <= i / 2; ++j) {
            const int l = i - j;
            const float at = a[j] + rc * a[l];
            a[l] += rc * a[j];
            a[j] = at;
        }
        a[i] = rc;
        // Since s = -rc * error, this scales the error by 1 - rc * rc.
        error += rc * s;
        if (error <= 0.0f) error = 0.001f;
    }
}

// Evaluates a polynomial in x = cos(w) as a Chebyshev series by backward recurrence, so no cosines
// of multiples of w are needed. f[0] is not read but taken as 1, which is how lp_to_lsp sets it,
// and f[5] counts half.
float chebyshev(float x, const float* f) {
    const float x2 = 2.0f * x;
    float b2 = 1.0f;
    float b1 = x2 + f[1];
    for (int i = 2; i < 5; ++i) {
        const float b0 = x2 * b1 - b2 + f[i];
        b2 = b1;
        b1 = b0;
    }
    return x * b1 - b2 + 0.5f * f[5];
}

// Roots of the symmetric and antisymmetric polynomials on the cosine grid; false when fewer than 10.
bool lp_to_lsp(const float* a, float* lsp) {
    float f1[6];
    float f2[6];
    f1[0] = 1.0f;
    f2[0] = 1.0f;
    // Pairs coefficients from both ends of a into the sum and difference polynomials. Carrying the
    // previous term along divides out their fixed roots, at z = -1 for f1 and z = 1 for f2, so
    // five roots remain to be found in each.
    for (int i = 0; i < 5; ++i) {
        f1[i + 1] = a[i + 1] + a[order - i] - f1[i];
        f2[i + 1] = a[i + 1] - a[order - i] + f2[i];
    }
    int found = 0;
    const float* f = f1;
    bool second = false;
    float x_low = cosine_grid[0];
    float y_low = chebyshev(x_low, f);
    int j = 0;
    while (found < order && j < 50) {
        ++j;
        float x_high = x_low;
        float y_high = y_low;
        x_low = cosine_grid[j];
        y_low = chebyshev(x_low, f);
        // A sign change between neighbouring points brackets a root; the product test also accepts
        // a value of exactly zero.
        if (y_low * y_high <= 0.0f) {
            // Two halvings cut the bracket to a quarter, each keeping the half where the sign
            // changes. A straight line between its ends then places the root.
            for (int i = 0; i < 2; ++i) {
                const float x_mid = 0.5f * (x_low + x_high);
                const float y_mid = chebyshev(x_mid, f);
                if (y_low * y_mid <= 0.0f) {
                    y_high = y_mid;
                    x_high = x_mid;
                } else {
                    y_low = y_mid;
                    x_low = x_mid;
                }
            }
            const float denominator = y_high - y_low;
            // Equal end values can pass the sign test if both are zero; x_low is then itself a
            // root.
            const float x = denominator != 0.0f ? x_low - y_low * (x_high - x_low) / denominator : x_low;
            lsp[found++] = x;
            // The roots of the two polynomials alternate for a stable filter, so the search
            // switches polynomial after each root.
            second = !second;
            f = second ? f2 : f1;
            // The scan resumes from the root, not from the grid point beyond it, so a root of the
            // other polynomial in the rest of this interval is still met.
            x_low = x;
            y_low = chebyshev(x_low, f);
        }
    }
    return found == order;
}

// Converts the LSPs to frequencies, quantises them under both moving-average predictors and keeps
// the closer result. Both modes are tried against the same predictor memory, and the winner is
// then rebuilt from its indices, so that lsp_q comes from what the words describe.
void quantise_lsp(g729a_core_state& state, const float* lsp, float* lsp_q, g729a_parameters& words) {
    float lsf[order];
    for (int i = 0; i < order; ++i) lsf[i] = static_cast<float>(std::acos(static_cast<double>(lsp[i])));

    float weight[order];
    for (int i = 0; i < order; ++i) {
        const float below = i == 0 ? 0.04f * pi : lsf[i - 1];
        const float above = i == order - 1 ? 0.92f * pi : lsf[i + 1];
        // Closely spaced neighbours mark a spectral peak, where errors matter more. A gap of 1
        // radian or more between the two neighbours gives weight 1, while a gap of 0.5 gives d =
        // -0.5 and weight 3.5. Fixed edges stand in for the missing neighbours at both ends.
        const float d = above - below - 1.0f;
        weight[i] = d > 0.0f ? 1.0f : d * d * 10.0f + 1.0f;
    }
    weight[4] *= 1.2f;
    weight[5] *= 1.2f;

    int first[2];
    int low[2];
    int high[2];
    float distortion[2];
    for (int mode = 0; mode < 2; ++mode) {
        float target[order];
        for (int j = 0; j < order; ++j) {
            float value = lsf[j];
            // Takes away what the four past vectors predict, then undoes the scaling of the
            // current one, so that the target can be compared with codebook entries directly.
            for (int k = 0; k < 4; ++k) value -= ma_predictor[mode][k][j] * state.lsf_predictor_memory[k][j];
            target[j] = value * ma_predictor_sum_inverse[mode][j];
        }
        float best = std::numeric_limits<float>::max();
        int cand = 0;
        // The first stage uses plain squared error over all ten values; the weights enter from the
        // second stage on.
        for (int c = 0; c < 128; ++c) {
            float d = 0.0f;
            for (int j = 0; j < order; ++j) {
                const float e = target[j] - lsp_codebook1[c][j];
                d += e * e;
            }
            if (d < best) {
                best = d;
                cand = c;
            }
        }
        float rest[order];
        for (int j = 0; j < order; ++j) rest[j] = target[j] - lsp_codebook1[cand][j];
        // Finds the second-stage entry that best matches the first-stage remainder over one range
        // of coefficients. The two halves are searched independently, which costs 2 x 32
        // comparisons instead of 32 x 32.
        auto second_stage = [&](int from, int to) {
            float min = std::numeric_limits<float>::max();
            int index = 0;
            for (int c = 0; c < 32; ++c) {
                float d = 0.0f;
                for (int j = from; j < to; ++j) {
                    const float e = rest[j] - lsp_codebook2[c][j];
                    d += e * e * weight[j];
                }
                if (d < min) {
                    min = d;
                    index = c;
                }
            }
            return index;
        };
        float q[order];
        low[mode] = second_stage(0, 5);
        for (int j = 0; j < 5; ++j) q[j] = lsp_codebook1[cand][j] + lsp_codebook2[low[mode]][j];
        // The upper half of q has not been written yet, so this range stops at 4. The whole vector
        // is spaced again once both halves are present.
        respace(q, 1, 4, 0.0012f);
        high[mode] = second_stage(5, order);
        for (int j = 5; j < order; ++j) q[j] = lsp_codebook1[cand][j] + lsp_codebook2[high[mode]][j];
        respace(q, 5, order - 1, 0.0012f);
        respace(q, 1, order - 1, 0.0006f);
        float d = 0.0f;
        for (int j = 0; j < order; ++j) {
            // Multiplying by the predictor sum takes the error back to the LSF scale. Without it
            // the two modes could not be compared, since each divides its target by different
            // factors.
            const float e = (q[j] - target[j]) * ma_predictor_sum[mode][j];
            d += e * e * weight[j];
        }
        first[mode] = cand;
        distortion[mode] = d;
    }
    const int mode = distortion[1] < distortion[0] ? 1 : 0;
    // The mode sits above seven index bits: mode 1 with entry 5 gives 133. In the next word the
    // low index sits above five bits, so low 3 and high 7 give 103.
    words[0] = (mode << 7) | first[mode];
    words[1] = (low[mode] << 5) | high[mode];
    float lsf_q[order];
    rebuild_lsf(first[mode], low[mode], high[mode], mode, state.lsf_predictor_memory, lsf_q);
    for (int i = 0; i < order; ++i) lsp_q[i] = static_cast<float>(std::cos(static_cast<double>(lsf_q[i])));
}

// Correlation of the weighted speech with its delayed copy over every second sample, normalised by the
// delayed energy.
float inverse_delayed_norm(const float* wsp, int delay) {
    // The small start value keeps a silent history from dividing by zero; the result is then 10 at
    // most.
    float energy = 0.01f;
    for (int j = 0; j < frame_length; j += 2) energy += wsp[j - delay] * wsp[j - delay];
    return static_cast<float>(1.0 / std::sqrt(static_cast<double>(energy)));
}

float open_loop_correlation(const float* wsp, int delay) {
    float s = 0.0f;
    for (int j = 0; j < frame_length; j += 2) s += wsp[j] * wsp[j - delay];
    return s;
}

// Picks the strongest correlation in each of three delay ranges, normalises the three winners and
// chooses between them with a bias towards short delays. The longest delay tried is 143, so wsp
// needs that many samples of history before it.
int open_loop_pitch(const float* wsp) {
    auto search = [&](int from, int to, int step, int& best) {
        // Four delays at a time, each summed in sample order, so their additions overlap.
        float max = lowest;
        best = from;
        for (int t = from; t < to; t += 4 * step) {
            float c[4] = {};
            // Limits the group to the delays left before `to`, so a range whose length is not a
            // multiple of four would still end in the right place.
            const int count = (to - t + step - 1) / step < 4 ? (to - t + step - 1) / step : 4;
            for (int j = 0; j < frame_length; j += 2) {
                for (int q = 0; q < count; ++q) c[q] += wsp[j] * wsp[j - t - q * step];
            }
            for (int q = 0; q < count; ++q) {
                // The strict comparison keeps the shorter of two equally good delays.
                if (c[q] > max) {
                    max = c[q];
                    best = t + q * step;
                }
            }
        }
        return max;
    };
    int t1 = 0;
    int t2 = 0;
    int t3 = 0;
    float max1 = search(20, 40, 1, t1);
    max1 *= inverse_delayed_norm(wsp, t1);
    float max2 = search(40, 80, 1, t2);
    max2 *= inverse_delayed_norm(wsp, t2);
    // Long delays are first tried at even values, 80 to 142; the two odd neighbours of the winner
    // are checked afterwards.
    float max3 = search(80, 144, 2, t3);
    {
        // t3 may change inside the loop, so the centre is fixed beforehand; otherwise the second
        // neighbour could be taken from a moved position.
        const int centre = t3;
        for (int t : {centre - 1, centre + 1}) {
            const float c = open_loop_correlation(wsp, t);
            if (c > max3) {
                max3 = c;
                t3 = t;
            }
        }
    }
    max3 *= inverse_delayed_norm(wsp, t3);

    // Favour the shorter delays so that pitch multiples do not win.
    int i = 2 * t2 - t3;
    if (std::abs(i) < 5) max2 += max3 * 0.25f;
    i += t2;
    if (std::abs(i) < 7) max2 += max3 * 0.25f;
    // The same test for t1 against t2, using max2 after its own increase, so support from the
    // longest range can pass down to the shortest.
    i = 2 * t1 - t2;
    if (std::abs(i) < 5) max1 += max2 * 0.2f;
    i += t1;
    if (std::abs(i) < 7) max1 += max2 * 0.2f;

    // max1 takes over the larger score before the third range is compared, so t3 wins only if it
    // beats both others.
    if (max1 < max2) {
        max1 = max2;
        t1 = t2;
    }
    if (max1 < max3) t1 = t3;
    return t1;
}

float dot(const float* x, const float* y, int length) {
    float s = 0.0f;
    for (int i = 0; i < length; ++i) s += x[i] * y[i];
    return s;
}

// Backward filtering: d(n) = sum over i >= n of x(i) h(i - n).
// Both filters run over i outside and n inside: every output is still summed in ascending i, while the
// forty outputs' additions overlap.
void backward_filter(const float* x, const float* h, float* d) {
    for (int n = 0; n < subframe_length; ++n) d[n] = 0.0f;
    for (int i = 0; i < subframe_length; ++i) {
        for (int n = 0; n <= i; ++n) d[n] += x[i] * h[i - n];
    }
}

// Filters x through h from a zero state and drops the tail beyond the subframe. y is cleared
// first, so it must not share storage with x or h.
void convolve(const float* x, const float* h, float* y) {
    for (int n = 0; n < subframe_length; ++n) y[n] = 0.0f;
    for (int i = 0; i < subframe_length; ++i) {
        for (int n = i; n < subframe_length; ++n) y[n] += x[i] * h[n - i];
    }
}

struct pitch_choice {
    int delay;
    int frac;
};

// Finds the delay whose past excitation correlates best with the backward-filtered target, then
// refines it by thirds of a sample. The winning adaptive vector is left in exc, where the caller
// reads it. The window may span ten delays at most, the size of correlation.
pitch_choice closed_loop_pitch(const float* target, const float* h, float* exc, int t_min, int t_max, bool first) {
    float d[subframe_length];
    backward_filter(target, h, d);
    float correlation[10] = {};
    const int count = t_max - t_min + 1;
    for (int n = 0; n < subframe_length; ++n) {
        // For delays shorter than the subframe, exc[n - delay] reaches into the current subframe.
        // The caller has put the LP residual there, and it serves in place of excitation that does
        // not exist yet.
        for (int q = 0; q < count; ++q) correlation[q] += d[n] * exc[n - t_min - q];
    }
    float max = lowest;
    int t0 = t_min;
    for (int q = 0; q < count; ++q) {
        if (correlation[q] > max) {
            max = correlation[q];
            t0 = t_min + q;
        }
    }
    // This overwrites the residual in exc, so the integer search above has to be finished first.
    adaptive_vector(exc, t0, 0);
    max = dot(d, exc, subframe_length);
    int frac = 0;
    // Fractions are not searched for first-subframe delays above 84; exc already holds the vector
    // for fraction 0.
    if (first && t0 > 84) return {t0, 0};

    // Each trial overwrites exc, so the best vector so far is kept aside and copied back if the
    // last trial does not win.
    float kept[subframe_length];
    std::memcpy(kept, exc, sizeof kept);
    adaptive_vector(exc, t0, -1);
    float c = dot(d, exc, subframe_length);
    if (c > max) {
        max = c;
        frac = -1;
        std::memcpy(kept, exc, sizeof kept);
    }
    adaptive_vector(exc, t0, 1);
    c = dot(d, exc, subframe_length);
    if (c > max) {
        frac = 1;
    } else {
        std::memcpy(exc, kept, sizeof kept);
    }
    return {t0, frac};
}

// Reports whether the tracked error growth is too large in the stretch of past excitation that
// this delay draws on. The stretch is widened at both ends, and it is measured in zones of 40
// samples, newest first. Delay 60 with fraction 0 checks zones 0 and 1.
bool taming_needed(const float* excitation_error, int delay, int frac) {
    // A positive fraction reaches further back, so the delay is rounded up.
    const int d = frac > 0 ? delay + 1 : delay;
    int first = d - 50;
    if (first < 0) first = 0;
    float worst = -1.0f;
    for (int i = (d + 8) / 40; i >= first / 40; --i) {
        if (excitation_error[i] > worst) worst = excitation_error[i];
    }
    return worst > 60000.0f;
}

// Records the worst error growth that the new subframe can inherit, with the quantised pitch gain
// as the growth factor. It must run after the gains are quantised and once per subframe, because
// the four zones shift by one each time.
void update_excitation_error(float* excitation_error, float gain_pitch, int delay) {
    float worst = -1.0f;
    // A delay below the subframe length makes the vector repeat its own output, so the gain is
    // applied twice: once to the newest zone and once to that result.
    if (delay < subframe_length) {
        const float t1 = 1.0f + gain_pitch * excitation_error[0];
        if (t1 > worst) worst = t1;
        const float t2 = 1.0f + gain_pitch * t1;
        if (t2 > worst) worst = t2;
    } else {
        // Takes the zones that the delayed subframe overlaps. Delay 60 covers samples 21 to 60
        // back, which gives zones 0 to 1.
        for (int i = (delay - subframe_length) / 40; i <= (delay - 1) / 40; ++i) {
            const float t = 1.0f + gain_pitch * excitation_error[i];
            if (t > worst) worst = t;
        }
    }
    for (int i = 3; i > 0; --i) excitation_error[i] = excitation_error[i - 1];
    excitation_error[0] = worst;
}

// The 17-bit algebraic codebook: four signed pulses on the tracks {0,5..35}, {1,6..36}, {2,7..37} and
// {3,8..38} or {4,9..39}, found by the reduced depth-first search.
struct fixed_choice {
    std::int32_t index;
    std::int32_t signs;
};

// Sharpens h in place, searches for the four pulses, and returns their position and sign bits.
// code receives the sharpened pulse vector and y its filtered form. The caller must pass a copy of
// h if it still needs the original.
fixed_choice fixed_codebook(const float* target, float* h, int delay, float sharpening, float* code, float* y) {
    if (delay < subframe_length) {
        // Building the pitch repetition into h lets the search treat each pulse as a single
        // position while still counting its echoes. Runs forward, so an echo is itself repeated
        // after another delay.
        for (int i = delay; i < subframe_length; ++i) h[i] += sharpening * h[i - delay];
    }
    float d[subframe_length];
    backward_filter(target, h, d);
    float sign[subframe_length];
    float magnitude[subframe_length];
    for (int n = 0; n < subframe_length; ++n) {
        // Each pulse takes the sign of d at its position. With the signs folded into rr as well,
        // the search works on magnitudes alone.
        sign[n] = d[n] >= 0.0f ? 1.0f : -1.0f;
        magnitude[n] = d[n] >= 0.0f ? d[n] : -d[n];
    }

    // rr(i, j) = sum over n >= max(i, j) of h(n - i) h(n - j) depends on |i - j| and max(i, j): running
    // sums of h(k) h(k + lag) give every entry.
    float running[subframe_length][subframe_length];  // [k][lag]
    for (int lag = 0; lag < subframe_length; ++lag) running[0][lag] = h[0] * h[lag];
    for (int k = 1; k < subframe_length; ++k) {
        for (int lag = 0; lag + k < subframe_length; ++lag) running[k][lag] = running[k - 1][lag] + h[k] * h[k + lag];
    }
    float rr[subframe_length][subframe_length];
    for (int i = 0; i < subframe_length; ++i) {
        // The diagonal is halved, so the energies summed below are half the true ones. That lets
        // each cross term be added once instead of twice, and the common factor does not affect
        // the comparison.
        rr[i][i] = 0.5f * running[subframe_length - 1 - i][0];
        for (int j = i + 1; j < subframe_length; ++j) {
            const float value = running[subframe_length - 1 - j][j - i] * sign[i] * sign[j];
            rr[i][j] = value;
            rr[j][i] = value;
        }
    }

    // A candidate set is better when (sum |d|)^2 / energy is larger, compared by cross-multiplication.
    float best_num = -1.0f;
    float best_den = 1.0f;
    int best[4] = {0, 1, 2, 3};
    // Compares num / den with ref_num / ref_den without dividing, which holds as long as both
    // denominators are positive.
    auto better = [](float num, float den, float ref_num, float ref_den) { return num * ref_den > ref_num * den; };
    auto top_two = [&](int track, int out[2]) {
        int first = track;
        for (int p = track + 5; p < subframe_length; p += 5) {
            if (magnitude[p] > magnitude[first]) first = p;
        }
        // Starts from a position other than the winner, so the two candidates are distinct even
        // when all magnitudes are equal.
        int second = first == track ? track + 5 : track;
        for (int p = track; p < subframe_length; p += 5) {
            if (p != first && magnitude[p] > magnitude[second]) second = p;
        }
        out[0] = first;
        out[1] = second;
    };
    // Best pulse in `track` next to a fixed pulse p, by the two-pulse criterion; returns the pair's score.
    auto pair_search = [&](int p, int track, int& q, float& num, float& den) {
        num = -1.0f;
        den = 1.0f;
        for (int c = track; c < subframe_length; c += 5) {
            const float s = magnitude[p] + magnitude[c];
            const float n = s * s;
            const float e = rr[p][p] + rr[c][c] + rr[p][c];
            if (better(n, e, num, den)) {
                num = n;
                den = e;
                q = c;
            }
        }
    };
    // Completes a fixed pair (a, b) with the best pair on tracks ta and tb, over all 64 combinations.
    auto complete = [&](int a, int b, int ta, int tb, int order_out[4], int slot_a, int slot_b, int slot_c,
                        int slot_d) {
        const float base_magnitude = magnitude[a] + magnitude[b];
        const float base_energy = rr[a][a] + rr[b][b] + rr[a][b];
        for (int c = ta; c < subframe_length; c += 5) {
            const float mag_c = base_magnitude + magnitude[c];
            const float energy_c = base_energy + rr[c][c] + rr[a][c] + rr[b][c];
            for (int e = tb; e < subframe_length; e += 5) {
                const float s = mag_c + magnitude[e];
                const float n = s * s;
                const float en = energy_c + rr[e][e] + rr[a][e] + rr[b][e] + rr[c][e];
                if (better(n, en, best_num, best_den)) {
                    best_num = n;
                    best_den = en;
                    order_out[slot_a] = a;
                    order_out[slot_b] = b;
                    order_out[slot_c] = c;
                    order_out[slot_d] = e;
                }
            }
        }
    };

    // The fourth pulse may lie on either of two tracks, so both searches run once for each.
    for (int track3 = 3; track3 <= 4; ++track3) {
        int candidates[2];
        // Search A: pulse 2 from its two strongest positions, pulse 3 next to it, then pulses 0 and 1.
        top_two(2, candidates);
        {
            float pair_num = -1.0f;
            float pair_den = 1.0f;
            int p2 = candidates[0];
            int p3 = track3;
            for (int candidate : candidates) {
                int q = track3;
                float num = 0.0f;
                float den = 1.0f;
                pair_search(candidate, track3, q, num, den);
                if (better(num, den, pair_num, pair_den)) {
                    pair_num = num;
                    pair_den = den;
                    p2 = candidate;
                    p3 = q;
                }
            }
            complete(p2, p3, 0, 1, best, 2, 3, 0, 1);
        }
        // Search B: pulse 3 from its two strongest positions, pulse 0 next to it, then pulses 1 and 2.
        top_two(track3, candidates);
        {
            float pair_num = -1.0f;
            float pair_den = 1.0f;
            int p3 = candidates[0];
            int p0 = 0;
            for (int candidate : candidates) {
                int q = 0;
                float num = 0.0f;
                float den = 1.0f;
                pair_search(candidate, 0, q, num, den);
                if (better(num, den, pair_num, pair_den)) {
                    pair_num = num;
                    pair_den = den;
                    p3 = candidate;
                    p0 = q;
                }
            }
            complete(p3, p0, 1, 2, best, 3, 0, 1, 2);
        }
    }

    std::memset(code, 0, sizeof(float) * subframe_length);
    std::memset(y, 0, sizeof(float) * subframe_length);
    std::int32_t signs = 0;
    for (int k = 0; k < 4; ++k) {
        const int p = best[k];
        code[p] = sign[p];
        // Bit k is set for a positive pulse k.
        if (sign[p] > 0.0f) signs |= 1 << k;
        // h already contains the sharpening, so y matches the sharpened code although code itself
        // is sharpened further down.
        for (int n = p; n < subframe_length; ++n) y[n] += sign[p] * h[n - p];
    }
    const int track = best[3] % 5 == 4 ? 1 : 0;
    // Three bits for each position and one for the fourth pulse's track. Positions 5, 11, 2 and 9
    // give 1, 2, 0 and 1 with the track bit set, so the index is 1 + 16 + 0 + 512 + 1024 = 1553.
    const std::int32_t index =
        best[0] / 5 | (best[1] / 5) << 3 | (best[2] / 5) << 6 | track << 9 | (best[3] / 5) << 10;
    if (delay < subframe_length) {
        for (int i = delay; i < subframe_length; ++i) code[i] += sharpening * code[i - delay];
    }
    return {index, signs};
}

// Two-stage conjugate gain codebook: pre-selection around the optimal pair, then the smallest weighted
// error among 4 x 8 pairs. Returns the gain word and sets the quantised gains.
std::int32_t quantise_gains(g729a_core_state& state, const float* code, const float* coeff, bool taming,
                            float& gain_pitch, float& gain_code) {
    const float g0 = predicted_fixed_gain(state.gain_predictor_memory, code);
    // Sets both derivatives of the quadratic error to zero and solves for the unquantised gain
    // pair; tmp is the negated inverse of the determinant.
    const float tmp = -1.0f / (4.0f * coeff[0] * coeff[2] - coeff[4] * coeff[4]);
    float best_pitch = (2.0f * coeff[2] * coeff[1] - coeff[3] * coeff[4]) * tmp;
    const float best_code = (2.0f * coeff[0] * coeff[3] - coeff[1] * coeff[4]) * tmp;
    if (taming && best_pitch > 0.94f) best_pitch = 0.94f;

    constexpr float inverse_coef = -0.032623f;
    const auto& c = gain_preselect_coef;
    const float x = (best_code - (c[0][0] * best_pitch + c[1][1]) * g0) * inverse_coef;
    const float y = (c[1][0] * (-c[0][1] + best_pitch * c[0][0]) * g0 - c[0][0] * best_code) * inverse_coef;
    int cand1 = 0;
    while (cand1 < 4 && y > gain_threshold1[cand1] * g0) ++cand1;
    // Each count stops at the first threshold not exceeded and marks the start of a window of 4 or
    // 8 entries. The limits 4 and 8 keep the last index searched at 7 and 15.
    int cand2 = 0;
    while (cand2 < 8 && x > gain_threshold2[cand2] * g0) ++cand2;

    float min = std::numeric_limits<float>::max();
    // The start of the windows is the fallback if taming rejects every pair.
    int index1 = cand1;
    int index2 = cand2;
    for (int i = cand1; i < cand1 + 4; ++i) {
        for (int j = cand2; j < cand2 + 8; ++j) {
            const float gp = gain_codebook1[i][0] + gain_codebook2[j][0];
            if (taming && gp >= 0.9999f) continue;
            const float gc = g0 * (gain_codebook1[i][1] + gain_codebook2[j][1]);
            // The squared error without the target's own energy, which is the same for each pair
            // and so cannot change the choice.
            const float dist =
                gp * gp * coeff[0] + gp * coeff[1] + gc * gc * coeff[2] + gc * coeff[3] + gp * gc * coeff[4];
            if (dist < min) {
                min = dist;
                index1 = i;
                index2 = j;
            }
        }
    }
    gain_pitch = gain_codebook1[index1][0] + gain_codebook2[index2][0];
    const float correction = gain_codebook1[index1][1] + gain_codebook2[index2][1];
    gain_code = g0 * correction;
    // The predictor memory takes the quantised correction in decibels, not the ideal gain, since
    // that is what the transmitted word yields.
    push_gain_energy(state.gain_predictor_memory, static_cast<float>(20.0 * std::log10(static_cast<double>(correction))));
    return gain_map1[index1] * 16 + gain_map2[index2];
}

} // namespace

void g729a_core_encode(std::span<const std::int16_t, g729a_frame_samples> samples,
                       std::span<std::uint8_t, g729a_frame_bytes> frame, g729a_core_state& state) {
    g729a_parameters words{};
    // New samples go in at 160, while the coded frame starts at 120. The frame is therefore 40
    // samples behind the input, and the last 40 samples serve as look-ahead for the LP analysis.
    high_pass_input(samples, state.speech + 160, state.input_filter_memory);

    float a[order + 1];
    lp_analysis(state.speech, a);
    float lsp[order];
    // If the root search misses any of the ten values, the previous frame's set is used, so the
    // quantiser never sees a partly filled array.
    if (!lp_to_lsp(a, lsp)) std::memcpy(lsp, state.previous_lsp, sizeof lsp);

    float lsp_q[order];
    quantise_lsp(state, lsp, lsp_q, words);

    float aq[2][order + 1];
    {
        float middle[order];
        // The first subframe uses the midpoint between the previous and the current quantised
        // LSPs, the second the current ones.
        for (int i = 0; i < order; ++i) middle[i] = 0.5f * state.previous_quantised_lsp[i] + 0.5f * lsp_q[i];
        lsp_to_lp(middle, aq[0]);
        lsp_to_lp(lsp_q, aq[1]);
    }

    const float* speech = state.speech + 120;
    float* exc = state.excitation + 154;
    float* wsp = state.weighted_speech + 143;
    // The residual of both subframes is written before the pitch search, which reads it for short
    // delays.
    for (int s = 0; s < 2; ++s) residual_filter(aq[s], speech + s * subframe_length, exc + s * subframe_length, subframe_length);
    for (int s = 0; s < 2; ++s) {
        float weighted[order + 1];
        weight_coefficients(aq[s], 0.75f, weighted);
        float ap[order + 1];
        ap[0] = 1.0f;
        // Multiplies the weighted polynomial by 1 - 0.7 z^-1, cut off at the filter order. The
        // extra pole damps high frequencies, so the open-loop search works on smoother speech.
        for (int i = 1; i <= order; ++i) ap[i] = weighted[i] - 0.7f * weighted[i - 1];
        synthesis_filter(ap, exc + s * subframe_length, wsp + s * subframe_length, subframe_length,
                         state.weighting_filter_memory, true);
    }

    const int open_loop = open_loop_pitch(wsp);
    int t_min = open_loop - 3;
    if (t_min < pitch_min) t_min = pitch_min;
    // Seven delays centred on the estimate; near either limit the window moves inwards and keeps
    // its width.
    int t_max = t_min + 6;
    if (t_max > pitch_max) {
        t_max = pitch_max;
        t_min = t_max - 6;
    }

    for (int s = 0; s < 2; ++s) {
        float* e = exc + s * subframe_length;
        float ap[order + 1];
        weight_coefficients(aq[s], 0.75f, ap);
        // A unit pulse filtered in place becomes the impulse response of the weighted synthesis
        // filter.
        float h[subframe_length] = {1.0f};
        synthesis_filter(ap, h, h, subframe_length, state.zero_filter_memory, false);
        float target[subframe_length];
        synthesis_filter(ap, e, target, subframe_length, state.error_filter_memory, false);

        const pitch_choice pitch = closed_loop_pitch(target, h, e, t_min, t_max, s == 0);
        if (s == 0) {
            words[2] = encode_first_delay(pitch.delay, pitch.frac);
            words[3] = pitch_parity(words[2]);
            // The second subframe searches ten delays around the first one's result. Again the
            // window shifts at the limits, so its relative index keeps the same range.
            t_min = pitch.delay - 5;
            if (t_min < pitch_min) t_min = pitch_min;
            t_max = t_min + 9;
            if (t_max > pitch_max) {
                t_max = pitch_max;
                t_min = t_max - 9;
            }
        } else {
            // Counts thirds of a sample from the window start: the first delay with fraction -1
            // gives 1, and the last, nine higher, with fraction 1 gives 30.
            words[7] = 3 * (pitch.delay - t_min) + 2 + pitch.frac;
        }

        float y1[subframe_length];
        convolve(e, h, y1);
        float coeff[5];
        // The small offset keeps the pitch gain division finite when the adaptive vector is
        // silent.
        coeff[0] = dot(y1, y1, subframe_length) + 0.01f;
        const float xy = dot(target, y1, subframe_length);
        coeff[1] = -2.0f * xy;
        float gain_pitch = xy / coeff[0];
        if (gain_pitch < 0.0f) gain_pitch = 0.0f;
        if (gain_pitch > 1.2f) gain_pitch = 1.2f;
        const bool taming = taming_needed(state.excitation_error, pitch.delay, pitch.frac);
        if (taming && gain_pitch > 0.95f) gain_pitch = 0.95f;

        float target2[subframe_length];
        // The fixed codebook has to match what the adaptive part leaves over. It uses the
        // unquantised gain, because the gains are quantised jointly afterwards.
        for (int n = 0; n < subframe_length; ++n) target2[n] = target[n] - gain_pitch * y1[n];
        float code[subframe_length];
        float y2[subframe_length];
        float h_sharp[subframe_length];
        std::memcpy(h_sharp, h, sizeof h);
        const fixed_choice fixed = fixed_codebook(target2, h_sharp, pitch.delay, state.sharpening, code, y2);
        words[s == 0 ? 4 : 8] = fixed.index;
        words[s == 0 ? 5 : 9] = fixed.signs;

        coeff[2] = dot(y2, y2, subframe_length) + 0.01f;
        // coeff holds the factors of gp^2, gp, gc^2, gc and gp * gc in the error, in the order
        // quantise_gains expects.
        coeff[3] = -2.0f * (dot(target, y2, subframe_length) + 0.01f);
        coeff[4] = 2.0f * (dot(y1, y2, subframe_length) + 0.01f);
        float gain_code = 0.0f;
        words[s == 0 ? 6 : 10] = quantise_gains(state, code, coeff, taming, gain_pitch, gain_code);

        // The quantised pitch gain, held between 0.2 and 0.7945, sharpens the next subframe's
        // fixed codebook, so it is set after this subframe's search.
        state.sharpening = gain_pitch < 0.2f ? 0.2f : gain_pitch > 0.7945f ? 0.7945f : gain_pitch;
        // Replaces the adaptive vector with the full excitation, which later pitch searches read
        // as history.
        for (int n = 0; n < subframe_length; ++n) e[n] = gain_pitch * e[n] + gain_code * code[n];
        update_excitation_error(state.excitation_error, gain_pitch, pitch.delay);
        for (int n = 0; n < order; ++n) {
            const int j = subframe_length - order + n;
            // The last order samples of the weighted error become the filter memory for the next
            // target. Taking them from the vectors at hand avoids running the synthesis filter
            // again.
            state.error_filter_memory[n] = target[j] - gain_pitch * y1[j] - gain_code * y2[j];
        }
    }

    // Keeps the newest 160 samples at the front, so the next frame again lands at 160. The regions
    // overlap, hence memmove.
    std::memmove(state.speech, state.speech + frame_length, sizeof(float) * (240 - frame_length));
    std::memmove(state.weighted_speech, state.weighted_speech + frame_length, sizeof(float) * 143);
    std::memmove(state.excitation, state.excitation + frame_length, sizeof(float) * 154);
    std::memcpy(state.previous_lsp, lsp, sizeof lsp);
    std::memcpy(state.previous_quantised_lsp, lsp_q, sizeof lsp_q);
    g729a_core_pack(words, frame);
}

} // namespace Codecs
