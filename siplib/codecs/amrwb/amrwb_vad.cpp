/*
 * Decides frame by frame whether the signal holds speech, and condenses pauses into averaged
 * comfort-noise parameters. The detector splits a frame into twelve bands, weighs their levels
 * against a running noise estimate and an adaptive threshold, and smooths the result with a
 * hangover; the raw decision in turn steers how the noise estimate moves. The DTX functions use a
 * separate state: a ring of recent ISFs and log energies gains one entry at a time, and the SID
 * step replaces outliers before it averages and quantises. Both states must be reset before first
 * use.
 */
#include "codecs/amrwb/amrwb_vad.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/amrwb/detail/amrwb_tables.h"

namespace Codecs {

namespace {

using namespace AmrwbDetail;

constexpr int frame = amrwb_core_frame;
constexpr int order = amrwb_order;

// Zeroes tiny values so that the recursive filter memories do not decay into slow denormal numbers
// during silence.
float flush(float v) {
    return std::fabs(v) <= 1e-10f ? 0.0f : v;
}

// Splits two samples in place into two half-rate bands: each input passes its own first-order
// all-pass section, then half the sum replaces `u` and half the difference replaces `w`. The two
// memory cells must belong to this branch of the tree alone.
void fifth_order(float& u, float& w, float* memory) {
    const float t0 = u - 0.670013f * memory[0];
    const float c = 0.670013f * t0 + memory[0];
    memory[0] = flush(t0);
    const float t1 = w - 0.195007f * memory[1];
    const float d = 0.195007f * t1 + memory[1];
    memory[1] = flush(t1);
    u = (c + d) * 0.5f;
    w = (c - d) * 0.5f;
}

// Here only `w` is filtered, so one memory cell is enough. `w` is written before `u` because both
// results need the old `u`.
void third_order(float& u, float& w, float* memory) {
    const float t = w - 0.407806f * memory[0];
    const float b = 0.407806f * t + memory[0];
    memory[0] = flush(t);
    w = (u - b) * 0.5f;
    u = (u + b) * 0.5f;
}

// Runs the splits as a tree, each stage working on the outputs of the one before, so the loops
// cannot be reordered. Five fifth-order branches with two cells each and six third-order ones with
// one cell fill the 16 filter memories.
void filter_bank(AmrwbVadState& st, const float* in, float* level) {
    float y[frame];
    for (int i = 0; i < frame; ++i)
        y[i] = 0.5f * in[i];
    float* m = st.filter_memory;
    for (int i = 0; i < frame; i += 2)
        fifth_order(y[i], y[i + 1], m + 0);
    for (int i = 0; i < frame; i += 4) {
        fifth_order(y[i], y[i + 2], m + 2);
        fifth_order(y[i + 1], y[i + 3], m + 4);
    }
    for (int i = 0; i < frame; i += 8) {
        fifth_order(y[i], y[i + 4], m + 6);
        fifth_order(y[i + 2], y[i + 6], m + 8);
        third_order(y[i + 3], y[i + 7], m + 10);
    }
    for (int i = 0; i < frame; i += 16) {
        third_order(y[i], y[i + 8], m + 11);
        third_order(y[i + 4], y[i + 12], m + 12);
        third_order(y[i + 6], y[i + 14], m + 13);
    }
    for (int i = 0; i < frame; i += 32) {
        third_order(y[i], y[i + 16], m + 14);
        third_order(y[i + 8], y[i + 24], m + 15);
    }

    // The bands stay interleaved in y: band b's samples are every m-th value from offset a.
    struct band {
        float scale;
        int step, offset, start, end;
    };
    static constexpr band bands[amrwb_vad_bands] = {
        {2, 32, 0, 2, 8},    {2, 32, 16, 2, 8},   {2, 32, 24, 2, 8},   {2, 32, 8, 2, 8},
        {1, 16, 12, 4, 16},  {1, 16, 4, 4, 16},   {1, 16, 6, 4, 16},   {1, 16, 14, 4, 16},
        {0.5f, 8, 2, 8, 32}, {0.5f, 8, 3, 8, 32}, {0.5f, 8, 7, 8, 32}, {0.25f, 4, 1, 16, 64},
    };
    for (int b = 0; b < amrwb_vad_bands; ++b) {
        const band& d = bands[b];
        float head = 0.0f, tail = 0.0f;
        for (int i = 0; i < d.start; ++i)
            head += std::fabs(y[d.step * i + d.offset]);
        for (int i = d.start; i < d.end; ++i)
            tail += std::fabs(y[d.step * i + d.offset]);
        // The level window reaches back into the previous frame. A band with step 32 has 8 samples
        // per frame, the last 6 of which are saved in `sub_level`, so its level covers 8 + 6 = 14
        // samples.
        level[b] = d.scale * 2.0f * (head + tail) + st.sub_level[b];
        st.sub_level[b] = d.scale * 2.0f * tail;
    }
}

// Moves the noise estimate at a speed set by the recent decisions, so the newest decision must
// already be in `decisions`.
void update_noise(AmrwbVadState& st, const float* level) {
    // Five tone decisions in a row, or eight frames without an active decision, restart the
    // stationarity count.
    if ((st.tones & 0x7c00) == 0x7c00 || (st.decisions & 0x7f80) == 0) {
        st.stationary_count = 20;
    } else {
        float ratio = 0.0f;
        for (int b = 0; b < amrwb_vad_bands; ++b) {
            const float high = std::max(std::max(level[b], st.average_level[b]), 184.0f);
            const float low = std::max(std::min(level[b], st.average_level[b]), 184.0f);
            // Equal levels give 64 per band, 768 in total. One band that differs by a factor of 5
            // adds 320 instead of 64, and the resulting 1024 passes the limit of 1000. The floor
            // of 184 keeps faint bands from counting as changes.
            ratio += 64.0f * high / low;
        }
        if (ratio > 1000.0f)
            st.stationary_count = 20;
        else if ((st.decisions & 0x4000) != 0 && st.stationary_count > 0)
            --st.stationary_count;
    }
    // While the count is at 20 the average jumps straight to the current level; otherwise it
    // follows slowly, and slowest during activity.
    const float alpha = st.stationary_count == 20 ? 1.0f : (st.decisions & 0x4000) != 0 ? 0.1f : 0.5f;
    for (int b = 0; b < amrwb_vad_bands; ++b)
        st.average_level[b] += alpha * (level[b] - st.average_level[b]);

    float up, down, step;
    if ((st.decisions & 0x7800) == 0) {
        up = 0.05f, down = 0.064f, step = 2.0f;
    } else if (st.stationary_count != 0) {
        // During activity not yet proven stationary the estimate may fall but not rise, so speech
        // is not learned as noise.
        up = 0.0f, down = 0.05f, step = 0.0f;
    } else {
        up = 0.015f, down = 0.057f, step = 2.0f;
    }
    for (int b = 0; b < amrwb_vad_bands; ++b) {
        // Compares with the level of the frame before, which delays the estimate by one frame;
        // `previous_level` may therefore be overwritten only after this loop.
        const float d = st.previous_level[b] - st.noise[b];
        if (d < 0.0f)
            st.noise[b] = std::max(40.0f, st.noise[b] + down * d - 2.0f);
        else
            st.noise[b] = std::min(20000.0f, st.noise[b] + up * d + step);
    }
    std::memcpy(st.previous_level, level, sizeof st.previous_level);
}

// A falling log scale: 2^31 maps to 0 and each halving of `x` adds 1024, so 512 gives 22528.
float log_level(float x) {
    return -1024.0f * std::log2(x / 2147483648.0f);
}

} // namespace

int amrwbVadReset(AmrwbVadState* state) {
    if (state == nullptr)
        return -1;
    AmrwbVadState& st = *state;
    std::memset(&st, 0, sizeof st);
    // The noise levels are divisors in the detector, so they must not stay at the zero left by the
    // memset.
    for (int b = 0; b < amrwb_vad_bands; ++b)
        st.noise[b] = st.previous_level[b] = st.average_level[b] = 150.0f;
    st.speech_level = 2050.0f;
    return 0;
}

int amrwbDtxReset(AmrwbDtxState* state) {
    if (state == nullptr)
        return -1;
    AmrwbDtxState& st = *state;
    std::memset(&st, 0, sizeof st);
    // All entries start out identical, which agrees with the zeroed distance matrix that the SID
    // step updates incrementally.
    for (auto& isf : st.isf_history) {
        for (int i = 0; i < order - 1; ++i)
            isf[i] = 400.0f * static_cast<float>(i + 1);
        isf[order - 1] = 1500.0f;
    }
    st.hangover = 7;
    st.since_analysis = 30;
    return 0;
}

void amrwbVadTone(AmrwbVadState& st, float open_loop_gain) {
    // Bit 15 is never set, so the shift brings in a zero and the history ages by one position.
    st.tones = static_cast<std::int16_t>(st.tones >> 1);
    if (open_loop_gain > 0.65f)
        st.tones = static_cast<std::int16_t>(st.tones | 0x4000);
}

int amrwbVad(AmrwbVadState& st, const float* signal) {
    double power = 0.0;
    for (int i = 0; i < frame; ++i)
        power += static_cast<double>(signal[i]) * signal[i];
    power *= 2.0;
    const double power2 = power + st.previous_power;
    st.previous_power = power;
    // In a quiet stretch the two newest tone decisions are withdrawn, which breaks a run of five.
    if (power2 < 686080.0)
        st.tones = static_cast<std::int16_t>(st.tones & 0x1fff);

    float level[amrwb_vad_bands];
    filter_bank(st, signal, level);

    float snr_sum = 0.0f;
    for (int b = 0; b < amrwb_vad_bands; ++b) {
        const float r = level[b] / st.noise[b];
        snr_sum += r * r;
    }
    float noise_level = 0.0f;
    for (int b = 1; b < amrwb_vad_bands; ++b)
        noise_level += st.noise[b];
    // Band 0 is left out, and the divisor of 16 matches the one used for `mean` below, so noise
    // and speech levels share a scale.
    noise_level /= 16.0f;
    if (st.speech_level <= noise_level) {
        st.speech_level = noise_level;
        noise_level -= 1e-8f;
    }
    float speech_term = -96.0f - 0.040894568f * (log_level(st.speech_level - noise_level) - 22527.0f);
    speech_term = std::clamp(speech_term, -96.0f, 96.0f);
    const float noise_term = 0.046027765f * (log_level(noise_level) - 31744.0f) + 768.0f;
    // The threshold falls as the noise grows, by about 47 per doubling, and rises with the
    // distance between speech and noise. At its floor of 204.8 the sum of squared ratios must
    // exceed 19.2, or 1.6 per band.
    const float threshold = std::max(noise_term + speech_term, 204.8f);

    st.decisions = static_cast<std::int16_t>(st.decisions >> 1);
    if (snr_sum > threshold * 12.0f / 128.0f)
        st.decisions = static_cast<std::int16_t>(st.decisions | 0x4000);

    // Runs after the ratios are taken, so a frame is judged against noise learned from earlier
    // frames.
    update_noise(st, level);

    // A lower threshold asks for a shorter burst and grants a longer hangover: at 204.8, 2 active
    // frames earn 11 frames of hangover.
    const int hangover_length =
        std::max(static_cast<int>((threshold - 217.6f) * -0.03396739f - 0.5f + 12.0f), 2);
    const int burst_length = static_cast<int>((threshold - 768.0f) * 0.009084302f - 0.5f + 8.0f);

    int flag;
    // Near silence overrides the decision and cancels a pending hangover.
    if (power2 < 30000.0) {
        st.burst_count = 0;
        st.hangover_count = 0;
        flag = 0;
    } else if ((st.decisions & 0x4000) != 0) {
        ++st.burst_count;
        if (st.burst_count >= burst_length)
            st.hangover_count = static_cast<std::int16_t>(hangover_length);
        flag = 1;
    } else {
        st.burst_count = 0;
        if (st.hangover_count > 0) {
            --st.hangover_count;
            flag = 1;
        } else {
            flag = 0;
        }
    }

    float mean = 0.0f;
    for (int b = 1; b < amrwb_vad_bands; ++b)
        mean += level[b];
    mean /= 16.0f;
    // More than 55 inactive frames in the current window discard the collected maximum, so
    // scattered peaks do not build up into a speech level.
    if (st.level_frames - st.level_active > 55) {
        st.speech_maximum = 0.0f;
        st.level_frames = 0;
        st.level_active = 0;
    }
    ++st.level_frames;
    if (((st.decisions & 0x4000) != 0 || mean > st.speech_level) && mean > 129.15f) {
        st.speech_maximum = std::max(st.speech_maximum, mean);
        ++st.level_active;
        // After 25 active frames the speech level moves 15% of the way towards half the maximum,
        // and a new window begins.
        if (st.level_active > 24) {
            const float t = st.speech_maximum / 2.0f;
            if (t > 410.0f)
                st.speech_level += 0.15f * (t - st.speech_level);
            st.speech_maximum = 0.0f;
            st.level_frames = 0;
            st.level_active = 0;
        }
    }
    return flag;
}

// While a pause uses up its hangover, `hangover` falls as `since_analysis` rises, so their sum
// stays fixed and the first pause frame settles the outcome. After 22 speech frames following a
// SID decided at zero hangover the sum is 23 + 6 = 29 and SID starts at once; after 23 the full
// seven frames are coded as speech first.
void amrwbDtxDecide(AmrwbDtxState& st, int vad_flag, std::int16_t& mode) {
    ++st.since_analysis;
    if (vad_flag != 0) {
        st.hangover = 7;
    } else if (st.hangover == 0) {
        st.since_analysis = 0;
        mode = amrwb_sid_mode;
    } else {
        --st.hangover;
        // A pause that follows a recent analysis needs no hangover of its own.
        if (st.hangover + st.since_analysis < 30)
            mode = amrwb_sid_mode;
    }
}

void amrwbDtxBuffer(AmrwbDtxState& st, const float* isf, float energy, int requested_mode) {
    static constexpr float adjustment[9] = {-1.7969f, -1.3984f, -1.1016f, -1.0f,   -0.9531f,
                                            -0.8984f, -0.8984f, -0.8984f, -0.8984f};
    // The pointer moves before the write, so it names the newest entry. The mask requires the ring
    // length to be a power of two.
    st.pointer = static_cast<std::int16_t>((st.pointer + 1) & (amrwb_dtx_frames - 1));
    std::memcpy(st.isf_history[st.pointer], isf, sizeof st.isf_history[0]);
    // Log2 of the mean energy per sample plus an offset by mode; the small constant keeps zero
    // energy finite. Energy 1024 in mode 3 gives 2 - 1 = 1.
    st.log_energy[st.pointer] =
        std::log2((energy + 1e-10f) / 256.0f) + adjustment[std::clamp(requested_mode, 0, 8)];
}

void amrwbDtxSid(AmrwbDtxState& st, std::int16_t* parameters) {
    constexpr int n = amrwb_dtx_frames;
    float mean_energy = 0.0f;
    for (float e : st.log_energy)
        mean_energy += e;
    mean_energy /= static_cast<float>(n);
    // A mean of 1 gives 3 * 2.625 = 7.875, truncated to index 7.
    st.energy_index =
        static_cast<std::int16_t>(std::clamp(static_cast<int>((mean_energy + 2.0f) * 2.625f), 0, 63));

    // Age the distances by one entry: the oldest leaves, the newest joins.
    for (int k = n - 1; k > 0; --k)
        st.distance_sums[k] = st.distance_sums[k - 1] - st.distances[k - 1][n - 1];
    for (int i = n - 1; i > 0; --i)
        for (int j = n - 1; j > 0; --j)
            st.distances[i][j] = st.distances[i - 1][j - 1];
    const float* newest = st.isf_history[st.pointer];
    st.distance_sums[0] = 0.0f;
    st.distances[0][0] = 0.0f;
    for (int age = 1; age < n; ++age) {
        const float* other = st.isf_history[(st.pointer - age) & (n - 1)];
        float d = 0.0f;
        for (int i = 0; i < order; ++i) {
            const float t = newest[i] - other[i];
            d += t * t;
        }
        st.distances[0][age] = st.distances[age][0] = d;
        st.distance_sums[0] += d;
        st.distance_sums[age] += d;
    }

    // Ages are scanned from the oldest so that the most recent entry wins on equal sums.
    int smallest = n - 1, largest = n - 1;
    for (int age = n - 1; age >= 0; --age) {
        if (st.distance_sums[age] <= st.distance_sums[smallest])
            smallest = age;
        if (st.distance_sums[age] >= st.distance_sums[largest])
            largest = age;
    }
    // Starts from an entry other than `largest`, so that the two outlier candidates differ.
    int second = largest == n - 1 ? n - 2 : n - 1;
    for (int age = n - 1; age >= 0; --age) {
        if (age != largest && st.distance_sums[age] >= st.distance_sums[second])
            second = age;
    }
    int source[n];
    for (int age = 0; age < n; ++age)
        source[age] = age;
    // At most two entries are replaced by the most central one, which then counts more than once
    // in the average. With a smallest sum of 1000 the limit is 2250: a sum of 3000 is replaced,
    // one of 2000 stays.
    const float limit = 2.25f * st.distance_sums[smallest];
    if (st.distance_sums[largest] > limit)
        source[largest] = smallest;
    if (st.distance_sums[second] > limit)
        source[second] = smallest;
    float average[order] = {};
    for (int age = 0; age < n; ++age) {
        const float* isf = st.isf_history[(st.pointer - source[age]) & (n - 1)];
        for (int i = 0; i < order; ++i)
            average[i] += isf[i];
    }
    for (float& v : average)
        v /= static_cast<float>(n);

    float target[order];
    // Dividing the table values by 2.56 brings them to the Hz scale of the buffered ISFs.
    for (int i = 0; i < order; ++i)
        target[i] = average[i] - static_cast<float>(sid_mean_isf[i]) / 2.56f;
    struct split {
        const std::int16_t* codebook;
        int first, width, size;
    };
    // The five splits cover all 16 ISFs, and sizes of 64 and 32 match the 6-bit and 5-bit SID
    // fields.
    const split splits[5] = {{sid_isf_codebook1, 0, 2, 64},
                             {sid_isf_codebook2, 2, 3, 64},
                             {sid_isf_codebook3, 5, 3, 64},
                             {sid_isf_codebook4, 8, 4, 32},
                             {sid_isf_codebook5, 12, 4, 32}};
    for (int s = 0; s < 5; ++s) {
        const split& sp = splits[s];
        float best = 1e30f;
        int index = 0;
        for (int k = 0; k < sp.size; ++k) {
            float e = 0.0f;
            for (int i = 0; i < sp.width; ++i) {
                const float t =
                    target[sp.first + i] - static_cast<float>(sp.codebook[k * sp.width + i]) / 2.56f;
                e += t * t;
            }
            if (e < best) {
                best = e;
                index = k;
            }
        }
        parameters[s] = static_cast<std::int16_t>(index);
    }
    parameters[5] = st.energy_index;

    float energy_spread = 0.0f, distance_total = 0.0f;
    for (int k = 0; k < n; ++k) {
        energy_spread += std::fabs(st.log_energy[k] - mean_energy);
        distance_total += st.distance_sums[k];
    }
    // The flag marks an unsteady pause. Both sums include the replaced outliers, and each pair's
    // distance is counted twice.
    parameters[6] = energy_spread > 1.406f || distance_total > 5147609.0f ? 1 : 0;
}

} // namespace Codecs
