// The iLBC decoder's concealment of lost frames and its enhancer (RFC 3951 sections 4.5 and 4.6).
#include "codecs/ilbc/detail/ilbc_enhancer.h"

#include "codecs/ilbc/detail/ilbc_dsp.h"

#include <cmath>
#include <cstring>

namespace Codecs::IlbcDetail {

namespace {

constexpr int segment_count = 7; // the pitch-synchronous sequence around the centre segment 3
constexpr int half_segments = 3;
constexpr int refine_slop = 2;
constexpr int overhang = 2;
constexpr float smoothing_alpha = 0.05f;

struct correlation {
    float measure;
    float periodicity;
};

// Correlation of the last samples of one frame of residual with the same span `lag` samples earlier.
correlation lag_correlation(const float* x, int frame_length, int lag) {
    int window = 60;
    if (frame_length - window - lag < 0) window = frame_length - lag;
    float c = 0.0f;
    float e_lag = 0.0f;
    float e = 0.0f;
    for (int i = 0; i < window; ++i) {
        const float now = x[frame_length - window + i];
        const float then = x[frame_length - window + i - lag];
        c += now * then;
        e_lag += then * then;
        e += now * now;
    }
    if (!(e_lag > 0.0f)) return {0.0f, 0.0f};
    return {c * c / e_lag, std::fabs(c) / (std::sqrt(e_lag) * std::sqrt(e))};
}

// c^2/e of `length` samples of target against the regressor when they correlate positively, else 0.
float positive_measure(const float* target, const float* regressor, int length) {
    float c = 0.0f;
    float e = 0.0f;
    for (int i = 0; i < length; ++i) {
        c += target[i] * regressor[i];
        e += regressor[i] * regressor[i];
    }
    return c > 0.0f ? c * c / e : 0.0f;
}

int nearest(const float* values, float target, int count) {
    float best = (values[0] - target) * (values[0] - target);
    int at = 0;
    for (int i = 1; i < count; ++i) {
        const float d = (values[i] - target) * (values[i] - target);
        if (d < best) {
            best = d;
            at = i;
        }
    }
    return at;
}

// Correlations of the centre block with the n blocks starting at `from`, each summed over the block in
// order; lags run in the inner loop so that the compiler can keep them side by side.
template <int N>
void correlate_blocks(const float* __restrict from, const float* __restrict centre, float* __restrict corr) {
    float sums[N] = {};
    for (int j = 0; j < enhancer_block_length; ++j) {
        const float c = centre[j];
        for (int u = 0; u < N; ++u) sums[u] += from[u + j] * c;
    }
    for (int u = 0; u < N; ++u) corr[u] = sums[u];
}

void correlate_blocks(const float* from, const float* centre, int n, float* corr) {
    switch (n) {
    case 5: correlate_blocks<5>(from, centre, corr); return;
    case 4: correlate_blocks<4>(from, centre, corr); return;
    case 3: correlate_blocks<3>(from, centre, corr); return;
    case 2: correlate_blocks<2>(from, centre, corr); return;
    case 1: correlate_blocks<1>(from, centre, corr); return;
    default: return;
    }
}

// Two blocks' correlations with the centre block in one pass: each lag's sum is a chain of additions, and
// two independent sets of chains keep the processor busy where one would wait on each addition.
template <int N>
void correlate_two(const float* __restrict a, const float* __restrict b, const float* __restrict centre,
                   float* __restrict corr_a, float* __restrict corr_b) {
    float sums_a[N] = {};
    float sums_b[N] = {};
    for (int j = 0; j < enhancer_block_length; ++j) {
        const float c = centre[j];
        for (int u = 0; u < N; ++u) sums_a[u] += a[u + j] * c;
        for (int u = 0; u < N; ++u) sums_b[u] += b[u + j] * c;
    }
    for (int u = 0; u < N; ++u) corr_a[u] = sums_a[u];
    for (int u = 0; u < N; ++u) corr_b[u] = sums_b[u];
}

// A refinement in the making: the whole-sample starts searched around an estimate and their correlations
// with the centre block.
struct refinement {
    int first = 0;
    int n = 0;
    float corr[2 * refine_slop + 1];

    explicit refinement(float estimate) {
        const int rounded = static_cast<int>(estimate - 0.5f);
        first = rounded - refine_slop;
        if (first < 0) first = 0;
        int last = rounded + refine_slop;
        if (last + enhancer_block_length >= enhancer_buffer_length) {
            last = enhancer_buffer_length - enhancer_block_length - 1;
        }
        n = last - first + 1;
    }
};

// Fills in the correlations of both refinements (either may be null).
void correlate(const float* buffer, int centre, refinement* x, refinement* y) {
    if (x != nullptr && y != nullptr && x->n == 2 * refine_slop + 1 && y->n == 2 * refine_slop + 1) {
        correlate_two<2 * refine_slop + 1>(buffer + x->first, buffer + y->first, buffer + centre, x->corr,
                                           y->corr);
        return;
    }
    if (x != nullptr) correlate_blocks(buffer + x->first, buffer + centre, x->n, x->corr);
    if (y != nullptr) correlate_blocks(buffer + y->first, buffer + centre, y->n, y->corr);
}

// Finds the segment near the refinement's estimate that best matches the centre block at quarter-sample
// resolution; writes it to `segment` and returns its refined start.
float refine(const float* buffer, const refinement& r, float* segment) {
    const int first = r.first;
    const int n = r.n;
    const float* corr = r.corr;
    // Upsampling by 4 with the polyphase filter shortened to the correlations there are; correlations
    // outside them count as zero.
    const int h = n / 2;
    float best = 0.0f;
    int at = 0;
    for (int u = 0; u < n; ++u) {
        const int m_first = u - n + 1 > -h ? u - n + 1 : -h;
        const int m_last = u < h ? u : h;
        for (int phase = 0; phase < 4; ++phase) {
            const float* taps = polyphase_filter + 7 * phase + 3;
            float value = 0.0f;
            for (int m = m_first; m <= m_last; ++m) value += corr[u - m] * taps[m];
            const int t = 4 * u + phase;
            if (t == 0 || value > best) {
                best = value;
                at = t;
            }
        }
    }
    const float refined = float(first) + float(at) / 4.0f + 1.0f;
    int whole = at / 4;
    if (at > whole * 4) ++whole;
    const int from = first + whole - 3;
    float vector[enhancer_block_length + 6];
    if (from >= 0 && from + enhancer_block_length + 6 <= enhancer_buffer_length) {
        std::memcpy(vector, buffer + from, sizeof vector);
    } else {
        for (int i = 0; i < enhancer_block_length + 6; ++i) {
            const int position = from + i;
            vector[i] = position >= 0 && position < enhancer_buffer_length ? buffer[position] : 0.0f;
        }
    }
    forward_fir<7>(vector, polyphase_filter + 7 * (4 * whole - at), enhancer_block_length, segment);
    return refined;
}

struct smoothing_weights {
    float w[segment_count];
    smoothing_weights() {
        for (int k = 0; k < segment_count; ++k) {
            w[k] = 0.5f * (1.0f - static_cast<float>(std::cos(double(6.2831855f * float(k + 1) / 8.0f))));
        }
        w[half_segments] = 0.0f;
    }
};

void smooth(const float (*segments)[enhancer_block_length], float* out) {
    // The same for every block: worked out once.
    static const smoothing_weights table;
    const float* weights = table.w;
    float surround[enhancer_block_length];
    for (int i = 0; i < enhancer_block_length; ++i) surround[i] = segments[0][i] * weights[0];
    for (int k = 1; k < segment_count; ++k) {
        if (k == half_segments) continue;
        for (int i = 0; i < enhancer_block_length; ++i) surround[i] += segments[k][i] * weights[k];
    }
    const float* centre = segments[half_segments];
    float w00 = 0.0f;
    float w10 = 0.0f;
    float w11 = 0.0f;
    for (int i = 0; i < enhancer_block_length; ++i) {
        w00 += centre[i] * centre[i];
        w11 += surround[i] * surround[i];
        w10 += surround[i] * centre[i];
    }
    if (std::fabs(w11) < 1.0f) w11 = 1.0f;
    const float c = std::sqrt(w00 / w11);
    float error = 0.0f;
    for (int i = 0; i < enhancer_block_length; ++i) {
        out[i] = c * surround[i];
        const float e = centre[i] - out[i];
        error += e * e;
    }
    if (error > smoothing_alpha * w00) {
        if (w00 < 1.0f) w00 = 1.0f;
        const float d = (w11 * w00 - w10 * w10) / (w00 * w00);
        float a = 0.0f;
        float b = 1.0f;
        if (d > 0.0001f) {
            a = std::sqrt((smoothing_alpha - smoothing_alpha * smoothing_alpha / 4.0f) / d);
            b = -smoothing_alpha / 2.0f - a * w10 / w00;
            b = b + 1.0f;
        }
        for (int i = 0; i < enhancer_block_length; ++i) out[i] = a * surround[i] + b * centre[i];
    }
}

void enhance_block(const float* buffer, const float* periods, int position, float* out) {
    float segments[segment_count][enhancer_block_length];
    float starts[segment_count];
    int lag_block[segment_count];
    lag_block[half_segments] = nearest(enhancer_block_centres, float(position) + 39.5f, enhancer_blocks_total);
    starts[half_segments] = float(position);
    std::memcpy(segments[half_segments], buffer + position, sizeof segments[0]);

    float shifted[enhancer_blocks_total];
    for (int i = 0; i < enhancer_blocks_total; ++i) shifted[i] = enhancer_block_centres[i] - periods[i];
    // The segments before the centre and those after it form two chains that depend only on the centre:
    // they are stepped together so that their correlations share a pass.
    for (int step = 1; step <= half_segments; ++step) {
        const int back = half_segments - step;
        const float period = periods[lag_block[back + 1]];
        starts[back] = starts[back + 1] - period;
        lag_block[back] =
            nearest(enhancer_block_centres, starts[back] + 40.0f - period, enhancer_blocks_total);
        const bool back_inside = starts[back] - float(overhang) >= 0.0f;

        const int ahead = half_segments + step;
        lag_block[ahead] = nearest(shifted, starts[ahead - 1] + 40.0f, enhancer_blocks_total);
        starts[ahead] = starts[ahead - 1] + periods[lag_block[ahead]];
        const bool ahead_inside =
            starts[ahead] + float(enhancer_block_length + overhang) < float(enhancer_buffer_length);

        refinement back_refinement(back_inside ? starts[back] : 0.0f);
        refinement ahead_refinement(ahead_inside ? starts[ahead] : 0.0f);
        correlate(buffer, position, back_inside ? &back_refinement : nullptr,
                  ahead_inside ? &ahead_refinement : nullptr);
        if (back_inside) {
            starts[back] = refine(buffer, back_refinement, segments[back]);
        } else {
            std::memset(segments[back], 0, sizeof segments[back]);
        }
        if (ahead_inside) {
            starts[ahead] = refine(buffer, ahead_refinement, segments[ahead]);
        } else {
            std::memset(segments[ahead], 0, sizeof segments[ahead]);
        }
    }
    smooth(segments, out);
}

} // namespace

void conceal(ilbc_decoder_state& state, bool lost, float* residual, float* lpc) {
    const int length = state.mode.frame_length;
    if (!lost) {
        state.concealed_count = 0;
    } else {
        ++state.concealed_count;
        int lag = state.concealment_lag;
        float periodicity = state.periodicity;
        if (state.previous_concealed != 1) {
            const int centre = state.last_pitch_lag;
            lag = centre - 3;
            correlation best = lag_correlation(state.previous_residual, length, lag);
            for (int l = centre - 2; l <= centre + 3; ++l) {
                const correlation c = lag_correlation(state.previous_residual, length, l);
                if (c.measure > best.measure) {
                    best = c;
                    lag = l;
                }
            }
            periodicity = best.periodicity;
        }
        const float gain = state.concealed_count * length > 320 ? 0.9f : 1.0f;
        const float r = std::sqrt(periodicity);
        float pitch_share = 0.0f;
        if (r > 0.7f) {
            pitch_share = 1.0f;
        } else if (r > 0.4f) {
            pitch_share = (r - 0.4f) / (0.7f - 0.4f);
        }
        const int repetition = lag < 80 ? 2 * lag : lag;
        const float* x = state.previous_residual;
        float noise[max_frame_length];
        float energy = 0.0f;
        for (int i = 0; i < length; ++i) {
            state.seed = (state.seed * 69069u + 1u) & 0x7FFFFFFFu;
            const int random_lag = 50 + static_cast<int>(state.seed % 70u);
            noise[i] = i < random_lag ? x[length + i - random_lag] : noise[i - random_lag];
            const float pitch = i < repetition ? x[length + i - repetition] : residual[i - repetition];
            const float mix = pitch_share * pitch + (1.0f - pitch_share) * noise[i];
            if (i < 80) {
                residual[i] = gain * mix;
            } else if (i < 160) {
                residual[i] = (0.95f * gain) * mix;
            } else {
                residual[i] = (0.9f * gain) * mix;
            }
            energy += residual[i] * residual[i];
        }
        // Below this level the repeated pitch is mostly noise of its own: plain noise sounds better.
        if (std::sqrt(energy / float(length)) < 30.0f) {
            for (int i = 0; i < length; ++i) residual[i] = noise[i];
        }
        std::memcpy(lpc, state.previous_lpc, sizeof state.previous_lpc);
        state.concealment_lag = lag;
        state.periodicity = periodicity;
    }
    state.previous_concealed = lost ? 1 : 0;
    std::memcpy(state.previous_lpc, lpc, sizeof state.previous_lpc);
    std::memcpy(state.previous_residual, residual, sizeof(float) * std::size_t(length));
}

int enhance(ilbc_decoder_state& state, const float* in, float* out) {
    const int length = state.mode.frame_length;
    const int o = state.mode.mode == 20 ? 1 : 0;
    const int blend = o == 1 ? 40 : 80;
    float* buffer = state.enhancer_buffer;
    float* periods = state.enhancer_periods;

    std::memmove(buffer, buffer + length, sizeof(float) * std::size_t(enhancer_buffer_length - length));
    std::memcpy(buffer + enhancer_buffer_length - length, in, sizeof(float) * std::size_t(length));
    const int drop = 3 - o;
    std::memmove(periods, periods + drop, sizeof(float) * std::size_t(enhancer_blocks_total - drop));

    // Decimation by 2 of the newest blocks and 120 samples before them, for a coarse pitch per block.
    const int from = (5 + o) * enhancer_block_length - 120;
    const int input_length = 360 - enhancer_block_length * o;
    const float* input = buffer + from;
    float down[180];
    const int down_length = 180 - 40 * o;
    // Until the filter reaches the end of the input all seven taps apply; they are written out there, in
    // the order the end's shortened sums take them.
    const int full = (input_length - 4) / 2 + 1 < down_length ? (input_length - 4) / 2 + 1 : down_length;
    {
        const float d0 = decimation_filter[0], d1 = decimation_filter[1], d2 = decimation_filter[2],
                    d3 = decimation_filter[3], d4 = decimation_filter[4], d5 = decimation_filter[5],
                    d6 = decimation_filter[6];
        const float* __restrict x = input;
        float* __restrict y = down;
        for (int n = 0; n < full; ++n) {
            const float* p = x + 3 + 2 * n;
            float sum = 0.0f;
            sum += d0 * p[0];
            sum += d1 * p[-1];
            sum += d2 * p[-2];
            sum += d3 * p[-3];
            sum += d4 * p[-4];
            sum += d5 * p[-5];
            sum += d6 * p[-6];
            y[n] = sum;
        }
    }
    for (int n = full; n < down_length; ++n) {
        float sum = 0.0f;
        for (int j = 0; j < 7; ++j) {
            const int at = 3 + 2 * n - j;
            if (at < input_length) sum += decimation_filter[j] * input[at];
        }
        down[n] = sum;
    }
    int lag = 10;
    for (int k = 0; k < 3 - o; ++k) {
        const float* target = down + 60 + 40 * k;
        // Lags 10 to 59 of the decimated residual.
        lag = best_positive_lag<10, 50, 40>(target);
        periods[5 + o + k] = float(lag * 2);
    }

    if (state.enhancer_after_concealment == 1) {
        // Blend the concealed past into the new frame: a backward prediction from the new frame's first
        // pitch cycle replaces the concealment's last b samples progressively.
        const int start = static_cast<int>(periods[5 + o] / 2.0f);
        lag = start - 1;
        float best = positive_measure(in, in + lag, blend);
        for (int l = start; l <= start + 1; ++l) {
            const float m = positive_measure(in, in + l, blend);
            if (m > best) {
                best = m;
                lag = l;
            }
        }
        periods[4 + o] = float(lag);

        float prediction[80];
        float* const old_end = buffer + enhancer_buffer_length - 1 - length;
        const int copied = lag < blend ? lag : blend;
        for (int i = 0; i < copied; ++i) prediction[blend - 1 - i] = in[lag - 1 - i];
        for (int i = copied; i < blend; ++i) prediction[blend - 1 - i] = old_end[copied - i];
        float e_prediction = 0.0f;
        float e_old = 0.0f;
        for (int i = 0; i < blend; ++i) {
            e_old += old_end[-i] * old_end[-i];
            e_prediction += prediction[i] * prediction[i];
        }
        e_prediction = std::sqrt(e_prediction / float(blend));
        e_old = std::sqrt(e_old / float(blend));
        if (e_prediction > 2.0f * e_old && e_prediction > 0.0f) {
            const float f = 2.0f * e_old / e_prediction;
            for (int i = 0; i < blend - 10; ++i) prediction[i] *= f;
            for (int i = blend - 10; i < blend; ++i) prediction[i] *= float(i - blend + 10) * (1.0f - f) / 10.0f + f;
        }
        for (int i = 0; i < blend; ++i) {
            const float w = float(i + 1) / float(blend + 1);
            old_end[-i] *= w;
            old_end[-i] += (1.0f - w) * prediction[blend - 1 - i];
        }
    }

    if (o == 1) {
        for (int b = 0; b < 2; ++b) enhance_block(buffer, periods, 440 + 80 * b, out + 80 * b);
    } else {
        for (int b = 0; b < 3; ++b) enhance_block(buffer, periods, 320 + 80 * b, out + 80 * b);
    }
    return lag * 2;
}

} // namespace Codecs::IlbcDetail
