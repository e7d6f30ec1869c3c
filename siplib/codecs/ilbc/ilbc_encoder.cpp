// The encoding half of the iLBC coder (RFC 3951 section 3): LPC analysis and LSF quantisation, the start
// state, and the analysis-by-synthesis codebook search of every other part of the frame.
#include <cmath>
#include <cstring>

#include "codecs/ilbc/detail/ilbc_dsp.h"
#include "codecs/ilbc/ilbc_core.h"
#include "krel_exception.h"

namespace Codecs {

namespace {

using namespace IlbcDetail;

constexpr float two_pi = 6.2831855f;
constexpr float max_gain = 1.3f;
constexpr float epsilon = 2.220446e-16f;

// Solves for the prediction polynomial a[0..10] from the autocorrelation r[0..10], raising the
// order by one each round; a[0] is fixed at 1.
void levinson_durbin(const float* r, float* a) {
    a[0] = 1.0f;
    // Silence has no energy to divide by, so it gets the polynomial 1, which predicts nothing.
    if (r[0] < epsilon) {
        for (int i = 1; i < lpc_length; ++i) a[i] = 0.0f;
        return;
    }
    float k = -r[1] / r[0];
    a[1] = k;
    // `alpha` is the prediction error energy left at the current order, and it divides the next
    // reflection coefficient.
    float alpha = r[0] + r[1] * k;
    for (int m = 1; m < lpc_order; ++m) {
        float sum = r[m + 1];
        for (int i = 0; i < m; ++i) sum += a[i + 1] * r[m - i];
        k = -sum / alpha;
        alpha += k * sum;
        // Updates the coefficients in place, in pairs from both ends, since each needs the old
        // value of its partner; `low` holds one result until the other is written. For m = 3 the
        // pairs are 1 with 3 and 2 with itself, and the middle one gets the same value twice.
        for (int i = 0; i < (m + 1) / 2; ++i) {
            const float low = a[i + 1] + k * a[m - i];
            a[m - i] += k * a[i + 1];
            a[i + 1] = low;
        }
        a[m + 1] = k;
    }
}

// Roots of the symmetric and antisymmetric polynomials of A(z), found alternately on a grid that is
// refined around every sign change (RFC 3951 section 3.2.3).
void lpc_to_lsf(const float* a, float* lsf) {
    // Each step is half the one before, so after a sign change the search halves the bracket three
    // times.
    constexpr float steps[4] = {0.00635f, 0.003175f, 0.0015875f, 0.00079375f};
    constexpr float huge = 1e37f;
    float p[5];
    float q[5];
    for (int i = 0; i < 5; ++i) {
        p[i] = -1.0f * (a[i + 1] + a[lpc_order - i]);
        q[i] = a[lpc_order - i] - a[i + 1];
    }
    float pk[5];
    float qk[5];
    // Turns the sums and differences into the coefficients of two degree-5 polynomials in the
    // cosine, which the recurrence on h1 to h4 evaluates below. The last coefficient of each is
    // halved to suit that recurrence.
    pk[0] = -1.0f - p[0];
    qk[0] = 1.0f - q[0];
    for (int i = 1; i < 5; ++i) {
        pk[i] = -pk[i - 1] - p[i];
        qk[i] = qk[i - 1] - q[i];
    }
    pk[4] = pk[4] / 2;
    qk[4] = qk[4] / 2;

    float w = 0.0f;
    float restart = 0.0f;
    // The last value seen for each of the two polynomials. The huge start value only supplies a
    // sign, so the first evaluation is compared against a positive past.
    float previous[2] = {huge, huge};
    for (int root = 0; root < lpc_order; ++root) {
        const float* k = (root & 1) == 0 ? pk : qk;
        float& old = previous[root & 1];
        int step = 0;
        while (step < 4) {
            const float c = static_cast<float>(std::cos(double(w * two_pi)));
            const float h1 = 2.0f * c + k[0];
            const float h2 = 2.0f * c * h1 - 1.0f + k[1];
            const float h3 = 2.0f * c * h2 - h1 + k[2];
            const float h4 = 2.0f * c * h3 - h2 + k[3];
            const float value = c * h4 - h3 + k[4];
            // Walks on while the sign holds. The limit of 0.5, half the sampling rate, ends the
            // walk even when no crossing is found, so every root gets some value and the loop
            // terminates.
            if (value * old > 0.0f && w < 0.5f) {
                old = value;
                w += steps[step];
            } else if (step < 3) {
                // Remembers where the coarse grid saw the sign change, because the refinement
                // moves w back below that point.
                if (step == 0) restart = w;
                ++step;
                w -= steps[step];
            } else {
                // The crossing lies between w - steps[3], where `old` was taken, and w; the end
                // with the smaller magnitude is kept.
                lsf[root] = std::fabs(value) >= std::fabs(old) ? w - steps[step] : w;
                // The next crossing of this same polynomial runs the other way, so the remembered
                // sign is flipped. The search for the next root, which belongs to the other
                // polynomial, resumes from the coarse point.
                old = old >= 0.0f ? -huge : huge;
                w = restart;
                step = 4;
            }
        }
    }
    // Converts fractions of the sampling rate into radians.
    for (int i = 0; i < lpc_order; ++i) lsf[i] = lsf[i] * two_pi;
}

// LSF sets of the frame (RFC 3951 section 3.2): windowed autocorrelation, Levinson-Durbin, bandwidth
// expansion and conversion; the analysis buffer then keeps the look-back for the next frame.
void analyse(ilbc_encoder_state& state, const float* frame, float* lsf) {
    float* buffer = state.lpc_buffer;
    const int length = state.mode.frame_length;
    // The new frame ends at sample 300 in either mode: a 30 ms frame starts at 60, a 20 ms frame
    // at 140.
    std::memcpy(buffer + 300 - length, frame, sizeof(float) * std::size_t(length));
    for (int set = 0; set < state.mode.lsf_sets; ++set) {
        float windowed[max_frame_length];
        // The last set is analysed on the newest 240 samples with the asymmetric window. The
        // symmetric case is reached only with two sets, in 30 ms mode, and looks at samples 0 to
        // 239, 60 earlier.
        if (set < state.mode.lsf_sets - 1) {
            for (int i = 0; i < max_frame_length; ++i) windowed[i] = buffer[i] * lpc_window[i];
        } else {
            for (int i = 0; i < max_frame_length; ++i) windowed[i] = buffer[lpc_lookback + i] * lpc_asymmetric_window[i];
        }
        float r[lpc_length];
        for (int lag = 0; lag < lpc_length; ++lag) {
            float sum = 0.0f;
            for (int n = 0; n < max_frame_length - lag; ++n) sum += windowed[n] * windowed[n + lag];
            r[lag] = sum * lpc_lag_window[lag];
        }
        float a[lpc_length];
        float expanded[lpc_length];
        levinson_durbin(r, a);
        bandwidth_expand(expanded, a, 0.9025f);
        lpc_to_lsf(expanded, lsf + set * lpc_order);
    }
    // Keeps the newest 60 samples in 30 ms mode and 140 in 20 ms mode. The regions overlap in 20
    // ms mode, so this has to be memmove.
    std::memmove(buffer, buffer + length, sizeof(float) * std::size_t(300 - length));
}

// Full search of each split for the smallest squared error; a tie keeps the lower index. `offset`
// walks the concatenated codebook (0, 192, 576) and `position` the LSF vector (0, 3, 6).
void quantise_lsf(const float* lsf, float* quantised, std::int32_t* indices, int sets) {
    for (int set = 0; set < sets; ++set) {
        int offset = 0;
        int position = 0;
        for (int split = 0; split < 3; ++split) {
            const int dimension = lsf_split_dimension[split];
            const float* target = lsf + set * lpc_order + position;
            float best = 1e37f;
            int at = 0;
            for (int v = 0; v < lsf_split_size[split]; ++v) {
                const float* vector = lsf_codebook + offset + v * dimension;
                float error = 0.0f;
                for (int j = 0; j < dimension; ++j) error += (target[j] - vector[j]) * (target[j] - vector[j]);
                if (error < best) {
                    best = error;
                    at = v;
                }
            }
            indices[set * 3 + split] = at;
            offset += lsf_split_size[split] * dimension;
            position += dimension;
        }
    }
    // The quantised set is rebuilt from the indices with the same two calls the decoder makes, so
    // both sides start from the same LSFs, including any change made by the check.
    lsf_dequantise(indices, quantised, sets);
    (void)lsf_check(quantised, sets);
}

// The start block: the pair of sub-blocks with the most (window-weighted) residual energy.
int choose_start(const ilbc_mode_parameters& mode, const float* residual) {
    // Ramp for the outer five samples of a pair: `front` fades in over samples 0 to 4 of its first
    // sub-block, `back` fades out over samples 35 to 39 of its second.
    constexpr float edge[5] = {1.0f / 6.0f, 2.0f / 6.0f, 3.0f / 6.0f, 4.0f / 6.0f, 5.0f / 6.0f};
    constexpr float block_weight[5] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
    float front[max_sub_blocks] = {};
    float back[max_sub_blocks] = {};
    for (int n = 0; n < mode.sub_blocks; ++n) {
        const float* x = residual + n * sub_block_length;
        for (int l = 0; l < sub_block_length; ++l) {
            const float e = x[l] * x[l];
            if (n < mode.sub_blocks - 1) front[n] += l < 5 ? edge[l] * x[l] * x[l] : e;
            if (n > 0) back[n] += l >= sub_block_length - 5 ? edge[sub_block_length - l - 1] * x[l] * x[l] : e;
        }
    }
    // The weights favour a start block in the middle of the frame. 30 ms mode has five candidate
    // pairs and uses all five weights; 20 ms mode has three and uses 0.9, 1.0 and 0.9.
    int w = mode.mode == 20 ? 1 : 0;
    float best = (front[0] + back[1]) * block_weight[w];
    int start = 1;
    // n is both the second sub-block of the pair and the transmitted start index, so the result
    // runs from 1 to sub_blocks - 1. Equal values keep the earlier pair.
    for (int n = 2; n < mode.sub_blocks; ++n) {
        ++w;
        const float value = (front[n - 1] + back[n]) * block_weight[w];
        if (value > best) {
            best = value;
            start = n;
        }
    }
    return start;
}

// Index of the nearest level; `levels` must be ascending and hold at least two entries. Input
// beyond either end gets the end level.
int sorted_quantise(float x, const float* levels, int size) {
    if (x <= levels[0]) return 0;
    int i = 0;
    while (x > levels[i] && i < size - 1) ++i;
    // The early return guarantees that i is at least 1 here, so levels[i - 1] exists. An input
    // exactly at the midpoint takes the lower level.
    return x > (levels[i] + levels[i - 1]) / 2 ? i : i - 1;
}

// Scalar coding of the start state (RFC 3951 sections 3.5.2 and 3.5.3): all-pass filtered, scaled by its
// quantised maximum, then quantised with noise shaping through the weighting filters.
void code_start_state(const ilbc_mode_parameters& mode, const float* residual, const float* a, const float* weight,
                      ilbc_frame_parameters& p) {
    const int n = mode.state_length;
    // The noise shaping below filters x in place with a zero past before its first sample.
    float x_buffer[lpc_order + 2 * 58] = {};
    float* x = x_buffer + lpc_order;
    all_pass_doubled(residual, a, n, x);
    // Folds the filter's tail, the second n outputs, back onto the first n, which makes the
    // filtering circular over the state.
    for (int k = 0; k < n; ++k) x[k] += x[k + n];

    float largest = x[0];
    for (int k = 1; k < n; ++k) {
        if (x[k] * x[k] > largest * largest) largest = x[k];
    }
    largest = std::fabs(largest);
    // The floor keeps the logarithm at 1 or above, so an all-zero state still gets a finite scale.
    if (largest < 10.0f) largest = 10.0f;
    p.scale = sorted_quantise(static_cast<float>(std::log10(double(largest))), state_scale_levels, 64);
    // Scales by the quantised maximum, not the measured one, because the index is all the frame
    // carries.
    const float scale = 4.5f / static_cast<float>(std::pow(10.0, double(state_scale_levels[p.scale])));
    for (int k = 0; k < n; ++k) x[k] *= scale;

    // Where the scalar part crosses from one sub-block to the next. Opening the block it crosses
    // at 40; closing it, it starts 23 or 22 samples in and crosses at 57 - 40 = 17 or 58 - 40 =
    // 18.
    const int switch_at = p.state_first == 1 ? sub_block_length : n - sub_block_length;
    all_pole_filter(x, weight, switch_at);
    float shaped_buffer[lpc_order + 58] = {};
    float* shaped = shaped_buffer + lpc_order;
    const float* w = weight;
    for (int k = 0; k < n; ++k) {
        if (k == switch_at) {
            // From the boundary on, the next sub-block's weighting polynomial applies to both
            // signals. The rest of x is filtered only now, with the weighted samples before it as
            // its past.
            w = weight + lpc_length;
            all_pole_filter(x + k, w, n - k);
        }
        // Filtering a zero gives what the earlier quantised samples contribute at this position.
        // Only the difference from the weighted input is quantised, and the chosen level is then
        // filtered in the same place to become the past of the next sample.
        shaped[k] = 0.0f;
        all_pole_filter(shaped + k, w, 1);
        p.state_samples[k] = sorted_quantise(x[k] - shaped[k], state_levels, 8);
        shaped[k] = state_levels[p.state_samples[k]];
        all_pole_filter(shaped + k, w, 1);
    }
}

// Picks the nearest level times `scale` and returns that quantised gain; the index goes out
// through the reference. The floor of 0.1 keeps the levels apart when the previous stage's gain is
// close to zero.
float quantise_gain(float gain, float scale, const float* levels, int size, std::int32_t& index) {
    if (scale < 0.1f) scale = 0.1f;
    float best = 1e7f;
    int at = 0;
    for (int i = 0; i < size; ++i) {
        const float e = (gain - scale * levels[i]) * (gain - scale * levels[i]);
        if (e < best) {
            best = e;
            at = i;
        }
    }
    index = at;
    return scale * levels[at];
}

// Three-stage search of one part's codebook in the weighted domain (RFC 3951 sections 3.6.2 to 3.6.4 and
// 3.7), with the gains quantised stage by stage and the first gain raised to match the target's energy.
void search_codebook(const float* target_in, const float* memory, int L, int N, const float* weight, int row,
                     std::int32_t* indices, std::int32_t* gain_indices) {
    // Memory and target are filtered in one run with a zero past, so the weighted target includes
    // the ringing of the memory before it.
    float buffer[lpc_order + codebook_memory_length + sub_block_length] = {};
    float* const weighted = buffer + lpc_order;
    std::memcpy(weighted, memory, sizeof(float) * std::size_t(L));
    std::memcpy(weighted + L, target_in, sizeof(float) * std::size_t(N));
    all_pole_filter(weighted, weight, L + N);
    float target[sub_block_length];
    std::memcpy(target, weighted + L, sizeof(float) * std::size_t(N));
    float target_energy = 0.0f;
    for (int i = 0; i < N; ++i) target_energy += target[i] * target[i];

    float filtered[codebook_memory_length];
    filter_codebook_memory(weighted, L, filtered);
    // Index layout for L = 147 and N = 40: 0-107 plain vectors, 108-127 augmented ones, 128-235
    // filtered and 236-255 filtered augmented. Shorter targets have no augmented vectors, so for L
    // = 85 and N = 23 the filtered half starts at 63.
    const int plain = L - N + 1;
    const bool with_augmented = N == sub_block_length;
    const int base = plain + (with_augmented ? 20 : 0);

    // Inverse energies by codebook index. Those of the plain and filtered sections are computed in
    // stage 0 and reused, so a later stage's range must not exceed the first one in the same row;
    // its extra vectors would have a zero inverse.
    float inverse[2 * (codebook_memory_length + 1)] = {};
    auto invert = [](float e) { return e > 0.0f ? 1.0f / (e + epsilon) : 0.0f; };
    auto dot = [N](const float* x, const float* y) {
        float sum = 0.0f;
        for (int j = 0; j < N; ++j) sum += x[j] * y[j];
        return sum;
    };
    auto energy_of = [N](const float* x) {
        float sum = 0.0f;
        for (int j = 0; j < N; ++j) sum += x[j] * x[j];
        return sum;
    };

    float gains[codebook_stages];
    float coded[sub_block_length] = {};
    for (int stage = 0; stage < codebook_stages; ++stage) {
        const int range = search_range[row][stage];
        int best_index = 0;
        float best_measure = -1e7f;
        float gain = 0.0f;
        auto consider = [&](int index, const float* vector) {
            const float c = dot(target, vector);
            const float u = inverse[index];
            // Squared correlation over energy, the part of the target's energy this vector can
            // remove. The first stage accepts only positive correlation; later stages may use a
            // negative gain.
            const float measure = stage == 0 && !(c > 0.0f) ? -1e7f : c * c * u;
            const float candidate = c * u;
            // A vector that would need a gain of 1.3 or more is passed over even if it fits best.
            // If nothing qualifies, index 0 with gain 0 remains.
            if (measure > best_measure && std::fabs(candidate) < max_gain) {
                best_index = index;
                best_measure = measure;
                gain = candidate;
            }
        };
        // Augmented vectors are built for lags 20 to 39, and their energy is computed afresh in
        // every stage because the recursion does not cover them.
        auto consider_augmented = [&](const float* source, int first_index, int lag) {
            float vector[sub_block_length];
            augmented_vector(source + L, lag, vector);
            const int index = first_index + lag - 20;
            inverse[index] = invert(energy_of(vector));
            consider(index, vector);
        };

        // Base section, energies by recursion over the memory.
        if (stage == 0) {
            float e = energy_of(weighted + L - N);
            inverse[0] = invert(e);
            for (int i = 1; i < range; ++i) {
                // Vector i starts one sample earlier than vector i - 1, so its energy gains the
                // sample at L - N - i and loses the one at L - i.
                e = e + weighted[L - N - i] * weighted[L - N - i] - weighted[L - i] * weighted[L - i];
                inverse[i] = invert(e);
            }
        }
        for (int i = 0; i < range; ++i) consider(i, weighted + L - N - i);
        if (with_augmented) {
            for (int lag = 20; lag < 40; ++lag) consider_augmented(weighted, plain, lag);
        }

        // Filtered section, searched only around the best index so far.
        int s = best_index - 17;
        // The window holds 34 candidates around the same place in the filtered section. Position p
        // stands for lag 40 + p when N is 40, so augmented lags 20 to 39 sit just before position
        // 0, and a window may span both.
        int e = best_index + 17;
        int augmented_from = 0;
        if (with_augmented) {
            if (s < 0) {
                // The part below position 0 becomes augmented lags: best index 5 gives s = -12, so
                // positions 0 to 21 and lags 28 to 39 are searched.
                augmented_from = 40 + s;
                s = 0;
            } else if (best_index < base - 20) {
                if (e > range) {
                    s = range - 34;
                    e = range;
                }
            } else if (s < base - 20) {
                // The best vector is an augmented one near the short-lag end: index 110 searches
                // lags 20 to 39 and positions 0 to 13, again 34 candidates.
                augmented_from = 20;
                s = 0;
                e = 14;
            } else {
                // The window starts inside the augmented lags: index 127 gives s = 110, so lags 22
                // to 39 and positions 0 to 15 are searched.
                augmented_from = 20 + s - (base - 20);
                s = 0;
                e = augmented_from - 6;
            }
        } else {
            if (s < 0) {
                s = 0;
                e = 34;
            }
            // Slides the window back so that it ends at the range and keeps its 34 candidates,
            // which needs a range of at least 34.
            if (e > range) {
                s = range - 34;
                e = range;
            }
        }
        if (stage == 0) {
            float energy = energy_of(filtered + L - N);
            inverse[base] = invert(energy);
            for (int j = 1; j < range; ++j) {
                energy = energy + filtered[L - N - j] * filtered[L - N - j] - filtered[L - j] * filtered[L - j];
                inverse[base + j] = invert(energy);
            }
        }
        for (int position = s; position < e; ++position) consider(base + position, filtered + L - N - position);
        // Zero means that no augmented lags are in the window; any other value set above is at
        // least 20.
        if (augmented_from != 0) {
            for (int lag = augmented_from; lag < 40; ++lag) consider_augmented(filtered, 2 * base - 20, lag);
        }

        indices[stage] = best_index;
        if (stage == 0) {
            if (gain < 0.0f) gain = 0.0f;
            if (gain > max_gain) gain = max_gain;
            gain = quantise_gain(gain, 1.0f, gain_levels5, 32, gain_indices[0]);
        } else if (stage == 1) {
            // Each later gain is coded relative to the magnitude of the quantised gain before it,
            // so the stages have to be quantised in order.
            gain = quantise_gain(gain, std::fabs(gains[0]), gain_levels4, 16, gain_indices[1]);
        } else {
            gain = quantise_gain(gain, std::fabs(gains[1]), gain_levels3, 8, gain_indices[2]);
        }
        float chosen[sub_block_length];
        codebook_vector(weighted, filtered, L, best_index, N, chosen);
        // Subtracting the quantised contribution leaves the next stage only what is still
        // unmatched, while `coded` gathers the sum for the energy correction.
        for (int j = 0; j < N; ++j) {
            coded[j] += gain * chosen[j];
            target[j] -= gain * chosen[j];
        }
        gains[stage] = gain;
    }

    // A gain-shape coder loses energy; the largest first-stage gain that keeps the coded energy below the
    // target's (and under twice the quantised gain) restores some of it.
    const float coded_energy = energy_of(coded);
    int j = gain_indices[0];
    // `coded` was built with gains[0], so a first gain g scales its energy by (g / gains[0])²; the
    // test is multiplied out to avoid dividing. The limit of twice the gain is checked on the
    // level accepted last, j, not on the candidate i.
    for (int i = gain_indices[0]; i < 32; ++i) {
        if (coded_energy * gain_levels5[i] * gain_levels5[i] < target_energy * gains[0] * gains[0] &&
            gain_levels5[j] < 2.0f * gains[0]) {
            j = i;
        }
    }
    gain_indices[0] = j;
}

} // namespace

std::int16_t ilbc_encoder_init(ilbc_encoder_state& state, std::int32_t mode) {
    // The state is cleared before the mode is looked up, so a rejected mode also loses the old
    // state. Both LSF histories start at the mean, which gives the first frame something to
    // interpolate from.
    state = {};
    state.mode = ilbc_mode(mode);
    std::memcpy(state.previous_lsf, lsf_mean, sizeof state.previous_lsf);
    std::memcpy(state.previous_quantised_lsf, lsf_mean, sizeof state.previous_quantised_lsf);
    return static_cast<std::int16_t>(state.mode.bytes_per_frame);
}

void ilbc_encode_frame(std::span<std::uint8_t> bytes, std::span<const std::int16_t> samples, ilbc_encoder_state& state) {
    const ilbc_mode_parameters& mode = state.mode;
    const int length = mode.frame_length;
    // Checked before anything is touched, so a refused call leaves the filter memories and LSF
    // histories in step with the stream.
    if (samples.size() < static_cast<std::size_t>(length) || bytes.size() < static_cast<std::size_t>(mode.bytes_per_frame)) {
        krel::raise(krel::general_exception("iLBC encoder buffers shorter than a frame"), KREL_LOCATION);
    }
    float frame[max_frame_length];
    for (int i = 0; i < length; ++i) frame[i] = float(samples[std::size_t(i)]);
    high_pass(frame, frame, length, hp_input_zeros, hp_input_poles, state.input_filter_memory);

    // Zeroing also clears the empty flag, which nothing below sets, so the frame goes out marked
    // as speech.
    ilbc_frame_parameters p = {};
    float lsf[2 * lpc_order];
    float quantised[2 * lpc_order];
    analyse(state, frame, lsf);
    quantise_lsf(lsf, quantised, p.lsf, mode.lsf_sets);
    float synthesis[max_sub_blocks * lpc_length];
    float weighting[max_sub_blocks * lpc_length];
    // The quantised sets give the filters the decoder can also derive from the indices. The
    // unquantised sets shape only the search's error weighting, so they need no counterpart there.
    // Each kind keeps its own previous set in the state.
    interpolate_polynomials(mode, quantised, state.previous_quantised_lsf, synthesis);
    interpolate_polynomials(mode, lsf, state.previous_lsf, weighting, 0.4222f);

    // The residual: each sub-block through its own A(z), the filter's past carried over from frame to frame.
    float history[lpc_order + max_frame_length];
    // The ten input samples before the frame go in front, so the first output can reach back to
    // history[0].
    std::memcpy(history, state.analysis_filter_memory, sizeof state.analysis_filter_memory);
    std::memcpy(history + lpc_order, frame, sizeof(float) * std::size_t(length));
    float residual[max_frame_length];
    for (int sub = 0; sub < mode.sub_blocks; ++sub) {
        const float* a = synthesis + sub * lpc_length;
        for (int i = 0; i < sub_block_length; ++i) {
            const int n = sub * sub_block_length + i;
            float sum = 0.0f;
            for (int k = 0; k < lpc_length; ++k) sum += a[k] * history[lpc_order + n - k];
            residual[n] = sum;
        }
    }
    // The last ten input samples of this frame, which become the past of the next one.
    std::memcpy(state.analysis_filter_memory, history + length, sizeof state.analysis_filter_memory);

    p.start = choose_start(mode, residual);
    const int n = mode.state_length;
    const int d = start_block_length - n;
    const int block = (p.start - 1) * sub_block_length;
    float first_energy = 0.0f;
    float last_energy = 0.0f;
    // The scalar part covers 57 or 58 of the start block's 80 samples, either its first or its
    // last n. The stronger stretch is chosen, and equal energies take the last.
    for (int i = 0; i < n; ++i) {
        first_energy += residual[block + i] * residual[block + i];
        last_energy += residual[block + d + i] * residual[block + d + i];
    }
    p.state_first = first_energy > last_energy ? 1 : 0;
    const int start_pos = p.state_first == 1 ? block : block + d;
    // Both polynomial pointers refer to the first sub-block of the start block even when the
    // scalar part begins d samples into it; the switch to the second is made inside.
    code_start_state(mode, residual + start_pos, synthesis + (p.start - 1) * lpc_length,
                     weighting + (p.start - 1) * lpc_length, p);

    float decoded[max_frame_length];
    // The decoder runs the same routine with a search that does nothing, because its indices are
    // already known. Here the callback finds them and writes them through its pointers, using the
    // weighting polynomial of the sub-block being coded. Packing must therefore come after this
    // call.
    build_residual(mode, p, synthesis, residual, decoded,
                   [&](const float* target, const float* memory, int L, int N, int sub_block, int row,
                       std::int32_t* indices, std::int32_t* gains) {
                       search_codebook(target, memory, L, N, weighting + sub_block * lpc_length, row, indices, gains);
                   });
    ilbc_pack_frame(p, mode, bytes);
}

} // namespace Codecs
