#include "codecs/amrwb/amrwb_decoder.h"

#include <algorithm>
#include <cstring>

#include "codecs/amrwb/detail/amrwb_fixed.h"
#include "codecs/amrwb/detail/amrwb_shared.h"

namespace Codecs {

using namespace AmrwbDetail;

namespace {

constexpr int order = amrwb_order;
constexpr int order16k = 20;
constexpr int subframe = 64;
constexpr int subframe16k = 80;
constexpr int frame = amrwb_core_frame;
constexpr i16 pitch_min = 34;
constexpr i16 pitch_fraction2_limit = 128;
constexpr i16 pitch_fraction1_limit_9bit = 160;
constexpr i16 pitch_fraction1_limit_8bit = 92;
constexpr i16 pitch_max = amrwb_max_pitch_lag;
constexpr i16 pitch_sharpening = 27853;
constexpr i16 deemphasis_factor = 22282;
constexpr i16 max_scaling = 8;
constexpr i16 isf_gap = 128;
constexpr i16 random_seed = 21845;

// Payload bits of each mode, the reference's way of telling the modes apart.
constexpr i16 bits_6k60 = 132, bits_8k85 = 177, bits_12k65 = 253, bits_14k25 = 285, bits_15k85 = 317,
              bits_18k25 = 365, bits_19k85 = 397, bits_23k85 = 477;

i16 mode_bits(int mode) {
    constexpr i16 bits[9] = {132, 177, 253, 285, 317, 365, 397, 461, 477};
    // A SID's mode indication above 8 decodes like the highest modes, without the high-band gain.
    return mode >= 0 && mode <= 8 ? bits[mode] : static_cast<i16>(461);
}

struct parameter_reader {
    const i16* next;
    i16 take() { return *next++; }
};

// --- LP representation -------------------------------------------------------------------------

} // namespace

namespace AmrwbDetail {

void isf_to_isp(const i16* isf, i16* isp, int m) {
    for (int i = 0; i < m - 1; ++i)
        isp[i] = isf[i];
    isp[m - 1] = shl16(isf[m - 1], 1);
    for (int i = 0; i < m; ++i) {
        const int index = isp[i] >> 7;
        // Frequencies outside 0..0.5 only come from damaged or crafted frames; they map to the table's
        // ends instead of reading past it (the end value is what 0.5 itself gives).
        if (index < 0 || index >= 128) {
            isp[i] = cosine_table[index < 0 ? 0 : 128];
            continue;
        }
        const i16 offset = static_cast<i16>(isp[i] & 0x7f);
        const i32 delta = mul32(static_cast<i16>(cosine_table[index + 1] - cosine_table[index]), offset);
        isp[i] = add16(cosine_table[index], static_cast<i16>(delta >> 8));
    }
}

void isp_polynomial(const i16* isp, i32* f, int n, bool wide) {
    f[0] = wide ? 0x00200000 : 0x00800000;
    f[1] = wide ? -(static_cast<i32>(isp[0]) << 7) : -(static_cast<i32>(isp[0]) << 9);
    const i16* p = isp + 2;
    for (int i = 2; i <= n; ++i, p += 2) {
        i32* q = f + i;
        *q = q[-2];
        for (int j = 1; j < i; ++j, --q) {
            const i32 t = shl32(mul32_by16(q[-1], *p), 2);
            *q = wrap_add(wrap_sub(*q, t), q[-2]);
        }
        *q = wrap_sub(*q, wide ? static_cast<i32>(*p) << 7 : static_cast<i32>(*p) << 9);
    }
}

void isp_to_lp(const i16* isp, i16* a, int m, bool adaptive_scaling) {
    i32 f1[11], f2[10];
    const int nc = m >> 1;
    if (nc > 8) {
        isp_polynomial(isp, f1, nc, true);
        for (int i = 0; i <= nc; ++i)
            f1[i] = shl32(f1[i], 2);
        isp_polynomial(isp + 1, f2, nc - 1, true);
        for (int i = 0; i <= nc - 1; ++i)
            f2[i] = shl32(f2[i], 2);
    } else {
        isp_polynomial(isp, f1, nc, false);
        isp_polynomial(isp + 1, f2, nc - 1, false);
    }
    for (int i = nc - 1; i > 1; --i)
        f2[i] = wrap_sub(f2[i], f2[i - 2]);
    for (int i = 0; i < nc; ++i) {
        const i32 t0 = mul32_by16(f1[i], isp[m - 1]) << 1;
        const i32 t1 = mul32_by16(f2[i], isp[m - 1]) << 1;
        f1[i] = wrap_add(f1[i], t0);
        f2[i] = wrap_sub(f2[i], t1);
    }
    a[0] = 4096;
    i32 largest = 1;
    auto magnitude = [](i32 v) {
        v = v - (v < 0 ? 1 : 0);
        return v ^ (v >> 31);
    };
    for (int i = 1, j = m - 1; i < nc; ++i, --j) {
        i32 t = add32(f1[i], f2[i]);
        largest |= magnitude(t);
        a[i] = static_cast<i16>((t >> 12) + ((t >> 11) & 1));
        t = sub32(f1[i], f2[i]);
        largest |= magnitude(t);
        a[j] = static_cast<i16>((t >> 12) + ((t >> 11) & 1));
    }
    i16 q = adaptive_scaling ? static_cast<i16>(4 - norm_l(largest)) : static_cast<i16>(0);
    i16 shift = 12;
    if (q > 0) {
        shift = static_cast<i16>(12 + q);
        for (int i = 1, j = m - 1; i < nc; ++i, --j) {
            i32 t = add32(f1[i], f2[i]);
            a[i] = static_cast<i16>((t >> shift) + ((t >> (shift - 1)) & 1));
            t = sub32(f1[i], f2[i]);
            a[j] = static_cast<i16>((t >> shift) + ((t >> (shift - 1)) & 1));
        }
        a[0] = static_cast<i16>(a[0] >> q);
    } else {
        q = 0;
    }
    i32 t = static_cast<i32>((static_cast<std::int64_t>(f1[nc]) * isp[m - 1]) >> 16) << 1;
    t = add32(f1[nc], t);
    a[nc] = static_cast<i16>((t >> shift) + ((t >> (shift - 1)) & 1));
    a[m] = shr_rnd(isp[m - 1], static_cast<i16>(3 + q));
}

void interpolate_isp(const i16* previous, const i16* current, i16* a) {
    i16 isp[order];
    for (int k = 0; k < 3; ++k) {
        const i16 new_weight = interpolation_weights[k];
        const i16 old_weight = add16(sub16(32767, new_weight), 1);
        for (int i = 0; i < order; ++i)
            isp[i] = round16(mac32(mul32(previous[i], old_weight), current[i], new_weight));
        isp_to_lp(isp, a, order, false);
        a += order + 1;
    }
    isp_to_lp(current, a, order, false);
}

} // namespace AmrwbDetail

namespace {

void weight_lp(const i16* a, i16* weighted, i16 gamma, int m) {
    weighted[0] = a[0];
    i16 factor = gamma;
    int i = 1;
    for (; i < m; ++i) {
        weighted[i] = static_cast<i16>(acc(0x4000, a[i], factor) >> 15);
        factor = static_cast<i16>(acc(0x4000, factor, gamma) >> 15);
    }
    weighted[i] = static_cast<i16>(acc(0x4000, a[i], factor) >> 15);
}

void shift_isf_history(AmrwbDecoderState& st, const i16* isf) {
    std::memmove(st.isf_history[1], st.isf_history[0], 2 * sizeof st.isf_history[0]);
    std::memcpy(st.isf_history[0], isf, sizeof st.isf_history[0]);
}

void conceal_isf(AmrwbDecoderState& st, i16* isf) {
    i16 reference[order];
    for (int i = 0; i < order; ++i) {
        i32 sum = mul32(mean_isf[i], 8192);
        for (int j = 0; j < 3; ++j)
            sum = mac32(sum, st.isf_history[j][i], 8192);
        reference[i] = round16(sum);
    }
    for (int i = 0; i < order; ++i)
        isf[i] = add16(mult16(29491, st.previous_isf[i]), mult16(3277, reference[i]));
    for (int i = 0; i < order; ++i) {
        const i16 predicted = add16(reference[i], mult16(st.isf_residual[i], 10923));
        st.isf_residual[i] = static_cast<i16>(sub16(isf[i], predicted) >> 1);
    }
}

} // namespace

namespace AmrwbDetail {

// The 46-bit quantiser adds without saturation, the 36-bit one with it, as the reference does.
void dequantise_isf(const i16* index, bool bits36, i16* residual, i16* isf) {
    if (bits36) {
        for (int i = 0; i < 9; ++i)
            isf[i] = isf_codebook1[index[0] * 9 + i];
        for (int i = 0; i < 7; ++i)
            isf[i + 9] = add16(isf_codebook2[index[1] * 7 + i], isf_codebook23_36b[index[4] * 7 + i]);
        for (int i = 0; i < 5; ++i)
            isf[i] = add16(isf[i], isf_codebook21_36b[index[2] * 5 + i]);
        for (int i = 0; i < 4; ++i)
            isf[i + 5] = add16(isf[i + 5], isf_codebook22_36b[index[3] * 4 + i]);
        for (int i = 0; i < order; ++i) {
            const i16 r = isf[i];
            isf[i] = add16(r, mean_isf[i]);
            isf[i] = add16(isf[i], mult16(10923, residual[i]));
            residual[i] = r;
        }
        return;
    }
    for (int i = 0; i < 9; ++i)
        isf[i] = isf_codebook1[index[0] * 9 + i];
    for (int i = 0; i < 7; ++i)
        isf[i + 9] = isf_codebook2[index[1] * 7 + i];
    for (int i = 0; i < 3; ++i) {
        isf[i] = static_cast<i16>(isf[i] + isf_codebook21[index[2] * 3 + i]);
        isf[i + 3] = static_cast<i16>(isf[i + 3] + isf_codebook22[index[3] * 3 + i]);
        isf[i + 6] = static_cast<i16>(isf[i + 6] + isf_codebook23[index[4] * 3 + i]);
        isf[i + 9] = static_cast<i16>(isf[i + 9] + isf_codebook24[index[5] * 3 + i]);
        isf[i + 12] = static_cast<i16>(isf[i + 12] + isf_codebook25[index[6] * 4 + i]);
    }
    isf[15] = static_cast<i16>(isf[15] + isf_codebook25[index[6] * 4 + 3]);
    for (int i = 0; i < order; ++i) {
        const i16 r = isf[i];
        isf[i] = static_cast<i16>(isf[i] + mean_isf[i]);
        isf[i] = static_cast<i16>(isf[i] + ((static_cast<i32>(10923) * residual[i]) >> 15));
        residual[i] = r;
    }
}

} // namespace AmrwbDetail

namespace {

void decode_isf_46(AmrwbDecoderState& st, const i16* index, bool bad, i16* isf) {
    if (!bad) {
        dequantise_isf(index, false, st.isf_residual, isf);
        shift_isf_history(st, isf);
    } else {
        conceal_isf(st, isf);
    }
    reorder_isf(isf, isf_gap, order);
}

void decode_isf_36(AmrwbDecoderState& st, const i16* index, bool bad, i16* isf) {
    if (!bad) {
        dequantise_isf(index, true, st.isf_residual, isf);
        shift_isf_history(st, isf);
    } else {
        conceal_isf(st, isf);
    }
    reorder_isf(isf, isf_gap, order);
}

// --- Algebraic codebook -------------------------------------------------------------------------

void pulse_1(i32 index, int n, int offset, i16* pos) {
    const i32 mask = (1 << n) - 1;
    i16 p = static_cast<i16>((index & mask) + offset);
    if (((index >> n) & 1) == 1)
        p = static_cast<i16>(p + 16);
    pos[0] = p;
}

void pulse_2(i32 index, int n, int offset, i16* pos) {
    const i32 mask = (1 << n) - 1;
    i16 p1 = static_cast<i16>(((index >> n) & mask) + offset);
    const i32 sign = (index >> (2 * n)) & 1;
    i16 p2 = static_cast<i16>((index & mask) + offset);
    if (p2 < p1) {
        if (sign == 1)
            p1 = static_cast<i16>(p1 + 16);
        else
            p2 = static_cast<i16>(p2 + 16);
    } else if (sign == 1) {
        p1 = static_cast<i16>(p1 + 16);
        p2 = static_cast<i16>(p2 + 16);
    }
    pos[0] = p1;
    pos[1] = p2;
}

// Two pulses in the half of the track the top bit of the low 2n bits selects.
void pulse_2_in_half(i32 index, int n, int offset, i16* pos) {
    const i32 mask = (1 << (2 * n - 1)) - 1;
    int j = offset;
    if (((index >> (2 * n - 1)) & 1) != 0)
        j += 1 << (n - 1);
    pulse_2(index & mask, n - 1, j, pos);
}

void pulse_3(i32 index, int n, int offset, i16* pos) {
    pulse_2_in_half(index, n, offset, pos);
    pulse_1((index >> (2 * n)) & ((1 << (n + 1)) - 1), n, offset, pos + 2);
}

void pulse_4_plus1(i32 index, int n, int offset, i16* pos) {
    pulse_2_in_half(index, n, offset, pos);
    pulse_2((index >> (2 * n)) & ((1 << (2 * n + 1)) - 1), n, offset, pos + 2);
}

void pulse_4(i32 index, int n, int offset, i16* pos) {
    const int n1 = n - 1;
    const int j = offset + (1 << n1);
    switch ((index >> (4 * n - 2)) & 3) {
    case 0:
        if ((index >> (4 * n1 + 1)) & 1)
            pulse_4_plus1(index, n1, j, pos);
        else
            pulse_4_plus1(index, n1, offset, pos);
        break;
    case 1:
        pulse_1(index >> (3 * n1 + 1), n1, offset, pos);
        pulse_3(index, n1, j, pos + 1);
        break;
    case 2:
        pulse_2(index >> (2 * n1 + 1), n1, offset, pos);
        pulse_2(index, n1, j, pos + 2);
        break;
    default:
        pulse_3(index >> (n1 + 1), n1, offset, pos);
        pulse_1(index, n1, j, pos + 3);
        break;
    }
}

void pulse_5(i32 index, int n, int offset, i16* pos) {
    const int n1 = n - 1;
    const int j = offset + (1 << n1);
    const i32 idx = index >> (2 * n + 1);
    if ((index >> (5 * n - 1)) & 1)
        pulse_3(idx, n1, j, pos);
    else
        pulse_3(idx, n1, offset, pos);
    pulse_2(index, n, offset, pos + 3);
}

void pulse_6(i32 index, int n, int offset, i16* pos) {
    const int n1 = n - 1;
    const int j = offset + (1 << n1);
    int offset_a = j, offset_b = j;
    if (((index >> (6 * n - 5)) & 1) == 0)
        offset_a = offset;
    else
        offset_b = offset;
    switch ((index >> (6 * n - 4)) & 3) {
    case 0:
        pulse_5(index >> n, n1, offset_a, pos);
        pulse_1(index, n1, offset_a, pos + 5);
        break;
    case 1:
        pulse_5(index >> n, n1, offset_a, pos);
        pulse_1(index, n1, offset_b, pos + 5);
        break;
    case 2:
        pulse_4(index >> (2 * n1 + 1), n1, offset_a, pos);
        pulse_2(index, n1, offset_b, pos + 4);
        break;
    default:
        pulse_3(index >> (3 * n1 + 1), n1, offset, pos);
        pulse_3(index, n1, j, pos + 3);
        break;
    }
}

void add_pulses(const i16* pos, int count, int track, i16* code) {
    for (int k = 0; k < count; ++k) {
        const int i = ((pos[k] & 15) << 2) + track;
        code[i] = static_cast<i16>((pos[k] & 16) == 0 ? code[i] + 512 : code[i] - 512);
    }
}

void decode_2_pulses_64(i16 index, i16* code) {
    std::memset(code, 0, subframe * sizeof *code);
    int i = (index >> 5) & 0x3e;
    code[i] = ((index >> 6) & 32) == 0 ? 512 : -512;
    i = ((index & 0x1f) << 1) + 1;
    code[i] = (index & 32) == 0 ? 512 : -512;
}

void decode_4_tracks(const i16* index, int bits, i16* code) {
    std::memset(code, 0, subframe * sizeof *code);
    i16 pos[6];
    for (int k = 0; k < 4; ++k) {
        const i32 joined14 = (static_cast<i32>(index[k]) << 14) + index[k + 4];
        int count;
        switch (bits) {
        case 20:
            pulse_1(index[k], 4, 0, pos);
            count = 1;
            break;
        case 36:
            pulse_2(index[k], 4, 0, pos);
            count = 2;
            break;
        case 44:
            count = k < 2 ? 3 : 2;
            (k < 2 ? pulse_3 : pulse_2)(index[k], 4, 0, pos);
            break;
        case 52:
            pulse_3(index[k], 4, 0, pos);
            count = 3;
            break;
        case 64:
            pulse_4(joined14, 4, 0, pos);
            count = 4;
            break;
        case 72:
            if (k < 2)
                pulse_5((static_cast<i32>(index[k]) << 10) + index[k + 4], 4, 0, pos);
            else
                pulse_4(joined14, 4, 0, pos);
            count = k < 2 ? 5 : 4;
            break;
        default:  // 88
            pulse_6((static_cast<i32>(index[k]) << 11) + index[k + 4], 4, 0, pos);
            count = 6;
            break;
        }
        add_pulses(pos, count, k, code);
    }
}

// --- Pitch, gains and concealment ---------------------------------------------------------------

void insertion_sort(i16* values, int n) {
    for (int i = 0; i < n; ++i) {
        const i16 x = values[i];
        int j = i - 1;
        for (; j >= 0 && x < values[j]; --j)
            values[j + 1] = values[j];
        values[j + 1] = x;
    }
}

i16 median5(const i16* x) {
    i16 v[5] = {x[-2], x[-1], x[0], x[1], x[2]};
    insertion_sort(v, 5);
    return v[2];
}

i16 random_lag(const i16* lag_history, i16& seed) {
    i16 sorted[5];
    std::memcpy(sorted, lag_history, sizeof sorted);
    insertion_sort(sorted, 5);
    i16 spread = sub16(sorted[4], sorted[2]);
    if (spread > 40)
        spread = 40;
    const i16 d = next_random(seed);
    const i16 d2 = mult16(static_cast<i16>(spread >> 1), d);
    const i16 sum = add16(add16(sorted[2], sorted[3]), sorted[4]);
    return add16(mult16(sum, 10923), d2);
}

void conceal_lag(const i16* gain_history, const i16* lag_history, i16& lag, i16 previous_lag, i16& seed,
                 bool unusable) {
    const i16 last_gain = gain_history[4];
    const i16 second_last_gain = gain_history[3];
    const i16 last_lag = lag_history[0];
    i16 min_lag = lag_history[0], max_lag = lag_history[0];
    for (int i = 1; i < 5; ++i) {
        min_lag = std::min(min_lag, lag_history[i]);
        max_lag = std::max(max_lag, lag_history[i]);
    }
    i16 min_gain = gain_history[0];
    for (int i = 1; i < 5; ++i)
        min_gain = std::min(min_gain, gain_history[i]);
    const i16 lag_spread = sub16(max_lag, min_lag);

    if (unusable) {
        if (min_gain > 8192 && lag_spread < 10)
            lag = previous_lag;
        else if (last_gain > 8192 && second_last_gain > 8192)
            lag = lag_history[0];
        else
            lag = random_lag(lag_history, seed);
        lag = std::clamp(lag, min_lag, max_lag);
        return;
    }

    i16 mean_lag = 0;
    for (int i = 0; i < 5; ++i)
        mean_lag = add16(mean_lag, lag_history[i]);
    mean_lag = mult16(mean_lag, 6554);
    const i16 above_max = static_cast<i16>(lag - max_lag);
    const i16 from_last = static_cast<i16>(lag - last_lag);
    // A received lag that fits the history is kept.
    if (lag_spread < 10 && lag > min_lag - 5 && above_max < 5)
        return;
    if (last_gain > 8192 && second_last_gain > 8192 && from_last + 10 > 0 && from_last < 10)
        return;
    if (min_gain < 6554 && last_gain == min_gain && lag > min_lag && lag < max_lag)
        return;
    if (lag_spread < 70 && lag > min_lag && lag < max_lag)
        return;
    if (lag > mean_lag && lag < max_lag)
        return;
    if (min_gain > 8192 && lag_spread < 10)
        lag = lag_history[0];
    else if (last_gain > 8192 && second_last_gain > 8192)
        lag = lag_history[0];
    else
        lag = random_lag(lag_history, seed);
    lag = std::clamp(lag, min_lag, max_lag);
}

} // namespace

namespace AmrwbDetail {

// The adaptive codebook vector at (lag, fraction) with the quarter-sample interpolation filter.
void predict_long_term(i16* excitation, i16 lag, i16 fraction, int length) {
    const i16* x = excitation - lag;
    fraction = static_cast<i16>(-fraction);
    if (fraction < 0) {
        fraction = static_cast<i16>(fraction + 4);
        --x;
    }
    x -= 15;
    const i16* filter = &pitch_interpolation[(3 - fraction) * 32];
    for (int j = 0; j < length; ++j) {
        i32 sum = 0x2000;
        for (int i = 0; i < 32; ++i)
            sum = acc(sum, x[j + i], filter[i]);
        excitation[j] = static_cast<i16>(sum >> 14);
    }
}

} // namespace AmrwbDetail

namespace {

void decode_gains(AmrwbDecoderState& st, i16 index, int bits, const i16* code, i16& gain_pitch, i32& gain_code,
                  bool bad, bool unusable) {
    i16* mem = st.gain_memory;
    i16* past_energy = mem;
    i16& past_gain_pitch = mem[4];
    i16& past_gain_code = mem[5];
    i16& previous_gain_code = mem[6];
    i16* pitch_history = mem + 7;
    i16* code_history = mem + 12;
    i16* lag_gain_history = mem + 17;

    i16 exp;
    i32 energy = dot_product12(code, code, subframe, exp);
    exp = static_cast<i16>(exp - 24);
    inverse_sqrt_norm(energy, exp);
    const i16 innovation_gain = extract_h(shl32(energy, static_cast<i16>(exp - 3)));

    if (bad) {
        past_gain_pitch = std::min<i16>(median5(&pitch_history[2]), 15565);
        const int state = st.bad_frame_state;
        gain_pitch = mult16(unusable ? pitch_down_unusable[state] : pitch_down_usable[state], past_gain_pitch);
        const i16 median = median5(&code_history[2]);
        if (st.vad_history > 2)
            past_gain_code = median;
        else
            past_gain_code = mult16(unusable ? code_down_unusable[state] : code_down_usable[state], median);

        i32 sum = mul32(past_energy[0], 8192);
        for (int i = 1; i < 4; ++i)
            sum = mac32(sum, past_energy[i], 8192);
        // Their mean, 3 dB down, and all four move on: opencore's decoder halves the mean and keeps the
        // oldest, so the gain it predicts for the frames after a loss is not the standard's.
        i16 energy_q = sub16(extract_h(sum), 3072);
        past_energy[3] = past_energy[2];
        past_energy[2] = past_energy[1];
        past_energy[1] = past_energy[0];
        if (energy_q < -14336)
            energy_q = -14336;
        past_energy[0] = energy_q;

        for (int i = 1; i < 5; ++i) {
            code_history[i - 1] = code_history[i];
            pitch_history[i - 1] = pitch_history[i];
        }
        code_history[4] = past_gain_code;
        pitch_history[4] = past_gain_pitch;
        gain_code = mul32(past_gain_code, innovation_gain);
        return;
    }

    i32 acc_ = shl32(deposit_h(30), 8);
    for (int i = 0; i < 4; ++i)
        acc_ = mac32(acc_, gain_prediction[i], past_energy[i]);
    i16 predicted = extract_h(acc_);
    acc_ = (static_cast<i32>(predicted) * 5443) >> 7;
    i16 exp_predicted, fraction;
    to_dpf(acc_, exp_predicted, fraction);
    predicted = static_cast<i16>(power_of_2(14, fraction));
    exp_predicted = static_cast<i16>(exp_predicted - 14);

    const i16* entry = bits == 6 ? &gain_codebook6[index * 2] : &gain_codebook7[index * 2];
    gain_pitch = entry[0];
    const i16 quantised_gain = entry[1];
    gain_code = shl32(mul32(quantised_gain, predicted), static_cast<i16>(exp_predicted + 4));
    if (st.previous_bad_frame == 1) {
        const i32 limit = mul32(previous_gain_code, 5120);
        if (gain_code > limit && gain_code > 6553600)
            gain_code = limit;
    }
    past_gain_code = round16(shl32(gain_code, 3));
    past_gain_pitch = gain_pitch;
    previous_gain_code = past_gain_code;
    // All five entries move: opencore's decoder moves only the first, so its histories keep three
    // zeros and its medians, and with them every concealed frame, go silent.
    for (int i = 1; i < 5; ++i) {
        code_history[i - 1] = code_history[i];
        pitch_history[i - 1] = pitch_history[i];
        lag_gain_history[i - 1] = lag_gain_history[i];
    }
    code_history[4] = past_gain_code;
    pitch_history[4] = past_gain_pitch;
    lag_gain_history[4] = past_gain_pitch;

    i16 hi, lo;
    to_dpf(gain_code, hi, lo);
    gain_code = shl32(mul_32by16(hi, lo, innovation_gain), 3);

    past_energy[3] = past_energy[2];
    past_energy[2] = past_energy[1];
    past_energy[1] = past_energy[0];
    i16 e, f;
    log2_of(quantised_gain, e, f);
    e = static_cast<i16>(e - 11);
    past_energy[0] = static_cast<i16>(mul_32by16(e, f, 24660) >> 3);
}

} // namespace

namespace AmrwbDetail {

i16 voicing_factor(const i16* excitation, i16 excitation_q, i16 gain_pitch, const i16* code, i16 gain_code) {
    i16 exp1;
    i16 energy1 = extract_h(dot_product12(excitation, excitation, subframe, exp1));
    exp1 = sub16(exp1, static_cast<i16>(excitation_q << 1));
    i32 t = mul32(gain_pitch, gain_pitch);
    i16 exp = norm_l(t);
    i16 tmp = static_cast<i16>(static_cast<i32>(static_cast<std::uint32_t>(t) << exp) >> 16);
    energy1 = mult16(energy1, tmp);
    exp1 = static_cast<i16>(exp1 - (exp + 10));

    i16 exp2;
    i16 energy2 = extract_h(dot_product12(code, code, subframe, exp2));
    exp = norm_s(gain_code);
    tmp = shl16(gain_code, exp);
    tmp = mult16(tmp, tmp);
    energy2 = mult16(energy2, tmp);
    exp2 = static_cast<i16>(exp2 - (exp << 1));

    // A silent pitch part gives huge exponent gaps; the reference as built for x86-64 shifts by the gap
    // modulo 32, and so does this.
    const int i = exp1 - exp2;
    if (i >= 0) {
        energy1 = static_cast<i16>(energy1 >> 1);
        energy2 = static_cast<i16>(energy2 >> ((i + 1) & 31));
    } else {
        energy1 = static_cast<i16>(energy1 >> ((1 - i) & 31));
        energy2 = static_cast<i16>(energy2 >> 1);
    }
    tmp = static_cast<i16>(energy1 - energy2);
    energy1 = static_cast<i16>(energy1 + energy2 + 1);
    if (tmp >= 0)
        return div16(tmp, energy1);
    return negate16(div16(negate16(tmp), energy1));
}

} // namespace AmrwbDetail

namespace {

void disperse_phase(AmrwbDecoderState& st, i16 gain_code, i16 gain_pitch, i16* code, int mode_offset) {
    i16* memory = st.dispersion_memory;
    i16& previous_state = memory[0];
    i16& previous_gain_code = memory[1];
    i16* previous_gain_pitch = memory + 2;

    i16 state = gain_pitch < 9830 ? 0 : gain_pitch < 14746 ? 1 : 2;
    for (int i = 5; i > 0; --i)
        previous_gain_pitch[i] = previous_gain_pitch[i - 1];
    previous_gain_pitch[0] = gain_pitch;
    if (sub16(gain_code, previous_gain_code) > shl16(previous_gain_code, 1)) {
        if (state < 2)
            ++state;
    } else {
        int low = 0;
        for (int i = 0; i < 6; ++i)
            low += previous_gain_pitch[i] < 9830 ? 1 : 0;
        if (low > 2)
            state = 0;
        if (state > previous_state + 1)
            --state;
    }
    previous_gain_code = gain_code;
    previous_state = state;

    state = static_cast<i16>(state + mode_offset);
    if (state >= 2)
        return;
    const i16* response = state == 0 ? dispersion_low : dispersion_mid;
    i16 spread[2 * subframe] = {};
    for (int i = 0; i < subframe; ++i) {
        if (code[i] == 0)
            continue;
        for (int j = 0; j < subframe; ++j)
            spread[i + j] = add16(spread[i + j], mult16_r(code[i], response[j]));
    }
    for (int i = 0; i < subframe; ++i)
        code[i] = add16(spread[i], spread[i + subframe]);
}

// Matches the energy of `out` to that of `in`.
void match_energy(const i16* in, i16* out) {
    i16 t = static_cast<i16>(out[0] >> 2);
    i32 s = (static_cast<i32>(t) * t) << 1;
    for (int i = 1; i < subframe; ++i) {
        t = static_cast<i16>(out[i] >> 2);
        s = mac32(s, t, t);
    }
    if (s == 0)
        return;
    i16 exp = static_cast<i16>(norm_l(s) - 1);
    // A saturated energy leaves no spare bit (exp is -1): shl32 then shifts right, as the standard's L_shl does.
    const i16 gain_out = round16(shl32(s, exp));

    t = static_cast<i16>(in[0] >> 2);
    s = mul32(t, t);
    for (int i = 1; i < subframe; ++i) {
        t = static_cast<i16>(in[i] >> 2);
        s = mac32(s, t, t);
    }
    i16 g0;
    if (s == 0) {
        g0 = 0;
    } else {
        const i16 n = norm_l(s);
        const i16 gain_in = round16(static_cast<i32>(static_cast<std::uint32_t>(s) << n));
        exp = static_cast<i16>(exp - n);
        s = div16(gain_out, gain_in);
        s = shl32(s, 7);
        s = shr32(s, exp);
        s = inverse_sqrt(s);
        g0 = round16(shl32(s, 9));
    }
    for (int i = 0; i < subframe; ++i)
        out[i] = extract_h(shl32(static_cast<i32>(out[i]) * g0, 3));
}

} // namespace

namespace AmrwbDetail {

// Downward scaling rounds with a saturating add, as the reference does.
void scale_signal(i16* x, int length, i16 exp) {
    if (exp > 0) {
        for (int i = 0; i < length; ++i)
            x[i] = round16(shl32(deposit_h(x[i]), exp));
    } else if (exp < 0) {
        const i16 shift = static_cast<i16>((-exp) & 0xf);
        const i16 half = static_cast<i16>(0x8000 >> (16 - shift));
        for (int i = 0; i < length; ++i)
            x[i] = static_cast<i16>(add16(x[i], half) >> shift);
    }
}

} // namespace AmrwbDetail

namespace {

// --- Synthesis ----------------------------------------------------------------------------------

void synthesis_filter32(const i16* a, const i16* excitation, i16 scaling, i16* high, i16* low) {
    const int a0 = 9 - scaling;
    for (int n = 0; n < subframe; ++n) {
        i32 sum_low = 0, sum_high = 0;
        for (int k = 1; k <= order; ++k) {
            sum_low = acc(sum_low, low[n - k], a[k]);
            sum_high = acc(sum_high, high[n - k], a[k]);
        }
        i32 v = wrap_neg(sum_low) >> 11;
        v = wrap_add(v, static_cast<i32>(static_cast<std::uint32_t>(excitation[n]) << a0));
        v = wrap_sub(v, static_cast<i32>(static_cast<std::uint32_t>(sum_high) << 1));
        v = shl32(v, 3);
        high[n] = static_cast<i16>(v >> 16);
        low[n] = static_cast<i16>((v >> 4) - ((v >> 16) << 12));
    }
}

void deemphasise(const i16* high, const i16* low, i16* out, i16& memory) {
    i16 previous = memory;
    for (int i = 0; i < subframe; ++i) {
        i32 v = (static_cast<i32>(high[i]) << 16) + (static_cast<i32>(low[i]) << 4);
        v = shl32(v, 3);
        v = acc(v, previous, deemphasis_factor);
        v = shl32(v, 1);
        out[i] = round16(v);
        previous = out[i];
    }
    memory = out[subframe - 1];
}

void high_pass50(i16* signal, i16* memory) {
    i16 y2_hi = memory[0], y2_lo = memory[1], y1_hi = memory[2], y1_lo = memory[3], x0 = memory[4],
        x1 = memory[5];
    for (int i = 0; i < subframe; ++i) {
        i32 t1 = acc(8192, y1_lo, 16211);
        t1 = acc(t1, y2_lo, -8021);
        i32 t2 = static_cast<i32>(y1_hi) * 32422;
        t2 = acc(t2, y2_hi, -16042);
        const i16 x2 = x1;
        x1 = x0;
        x0 = signal[i];
        t2 = acc(t2, x2, 8106);
        t2 = acc(t2, x1, -16212);
        t2 = acc(t2, x0, 8106);
        t1 = static_cast<i32>(static_cast<std::uint32_t>(wrap_add(t1 >> 14, t2)) << 2);
        y2_hi = y1_hi;
        y2_lo = y1_lo;
        y1_hi = static_cast<i16>(t1 >> 16);
        y1_lo = static_cast<i16>(wrap_sub(t1, static_cast<i32>(y1_hi) << 16) >> 1);
        signal[i] = shl1_round(t1);
    }
    memory[0] = y2_hi;
    memory[1] = y2_lo;
    memory[2] = y1_hi;
    memory[3] = y1_lo;
    memory[4] = x0;
    memory[5] = x1;
}

void high_pass400(i16* signal, i16* memory) {
    i16 y2_hi = memory[0], y2_lo = memory[1], y1_hi = memory[2], y1_lo = memory[3], x0 = memory[4],
        x1 = memory[5];
    for (int i = 0; i < subframe; ++i) {
        i32 t1 = acc(8192, y1_lo, 29280);
        i32 t2 = static_cast<i32>(y1_hi) * 29280;
        t1 = acc(t1, y2_lo, -14160);
        t2 = acc(t2, y2_hi, -14160);
        const i16 x2 = x1;
        x1 = x0;
        x0 = signal[i];
        t2 = acc(t2, x2, 915);
        t2 = acc(t2, x1, -1830);
        t2 = acc(t2, x0, 915);
        t1 = wrap_add(t1 >> 13, static_cast<i32>(static_cast<std::uint32_t>(t2) << 2));
        y2_hi = y1_hi;
        y2_lo = y1_lo;
        signal[i] = static_cast<i16>(wrap_add(t1, 0x8000) >> 16);
        y1_hi = static_cast<i16>(t1 >> 16);
        y1_lo = static_cast<i16>(wrap_sub(t1, static_cast<i32>(y1_hi) << 16) >> 1);
    }
    memory[0] = y2_hi;
    memory[1] = y2_lo;
    memory[2] = y1_hi;
    memory[3] = y1_lo;
    memory[4] = x0;
    memory[5] = x1;
}

// 12.8 kHz to 16 kHz: every fifth output sample is an input sample, the others are interpolated.
void upsample(const i16* in, i16* out, i16* memory) {
    i16 signal[24 + subframe];
    std::memcpy(signal, memory, 24 * sizeof *signal);
    std::memcpy(signal + 24, in, subframe * sizeof *signal);
    const i16* x = signal + 12;
    int phase = 1;
    for (int j = 0; j < subframe16k; ++j) {
        const int i = (j * 6554) >> 13;
        --phase;
        if (phase != 0) {
            const i16* filter = &upsampling_filter[(4 - phase) * 24];
            const i16* p = x + i - 11;
            i32 sum = 0x2000;
            for (int k = 0; k < 24; ++k)
                sum = acc(sum, p[k], filter[k]);
            out[j] = static_cast<i16>(shl32(sum, 2) >> 16);
        } else {
            out[j] = x[i];
            phase = 5;
        }
    }
    std::memcpy(memory, signal + subframe, 24 * sizeof *signal);
}

// Synthesis through 1/A(z) of order m with the coefficients in Q12.
void synthesis_filter(const i16* a, int m, i16* signal, i16* memory) {
    i16 buffer[order16k + subframe16k];
    std::memcpy(buffer, memory, m * sizeof *buffer);
    i16* y = buffer + m;
    for (int n = 0; n < subframe16k; ++n) {
        i32 sum = wrap_neg(static_cast<i32>(signal[n]) << 11);
        for (int k = 1; k <= m; ++k)
            sum = acc(sum, y[n - k], a[k]);
        sum = shl32(sum, 4);
        y[n] = round16(wrap_neg(sum));
        signal[n] = y[n];
    }
    std::memcpy(memory, &signal[subframe16k - m], m * sizeof *memory);
}

void band_pass(i16* signal, i16* memory) {
    i16 x[30 + subframe16k];
    std::memcpy(x, memory, 30 * sizeof *x);
    for (int n = 0; n < subframe16k; ++n)
        x[n + 30] = static_cast<i16>(signal[n] >> 2);
    for (int n = 0; n < subframe16k; ++n) {
        i32 sum = 0x4000 - (static_cast<i32>(x[n + 30]) << 5) - (static_cast<i32>(x[n]) << 5);
        for (int k = 1; k < 30; ++k)
            sum = acc(sum, x[n + k], fir_6k_7k[k]);
        signal[n] = static_cast<i16>(sum >> 15);
    }
    std::memcpy(memory, x + subframe16k, 30 * sizeof *x);
}

void low_pass(i16* signal, i16* memory) {
    i16 x[30 + subframe16k];
    std::memcpy(x, memory, 30 * sizeof *x);
    for (int n = 0; n < subframe16k; ++n)
        x[n + 30] = signal[n];
    for (int n = 0; n < subframe16k; ++n) {
        i32 sum = wrap_add(0x4000, (static_cast<i32>(x[n]) + x[n + 30]) * fir_7k[0]);
        for (int k = 1; k < 30; ++k)
            sum = acc(sum, x[n + k], fir_7k[k]);
        signal[n] = static_cast<i16>(sum >> 15);
    }
    std::memcpy(memory, x + subframe16k, 30 * sizeof *x);
}

void extrapolate_isf(i16* isf) {
    i16 diff[order - 2];
    isf[order16k - 1] = isf[order - 1];
    for (int i = 1; i < order - 1; ++i)
        diff[i - 1] = sub16(isf[i], isf[i - 1]);
    i32 t = 0;
    for (int i = 3; i < order - 1; ++i)
        t = mac32(t, diff[i - 1], 2731);
    i16 mean = round16(t);

    i16 largest = 0;
    for (int i = 0; i < order - 2; ++i)
        largest = std::max(largest, diff[i]);
    i16 exp = norm_s(largest);
    for (int i = 0; i < order - 2; ++i)
        diff[i] = shl16(diff[i], exp);
    mean = shl16(mean, exp);
    i32 correlation[3] = {};
    for (int lag = 0; lag < 3; ++lag) {
        for (int i = 7; i < order - 2; ++i) {
            const i16 a = sub16(diff[i], mean);
            const i16 b = sub16(diff[i - 2 - lag], mean);
            i16 hi, lo;
            to_dpf(mul32(a, b), hi, lo);
            correlation[lag] = add32(correlation[lag], mpy_dpf(hi, lo, hi, lo));
        }
    }
    int best = correlation[0] > correlation[1] ? 0 : 1;
    if (correlation[2] > correlation[best])
        best = 2;
    ++best;

    for (int i = order - 1; i < order16k - 1; ++i)
        isf[i] = add16(isf[i - 1], sub16(isf[i - 1 - best], isf[i - 2 - best]));

    i16 top = add16(isf[4], isf[3]);
    top = sub16(isf[2], top);
    top = mult16(top, 5461);
    top = static_cast<i16>(top + 20390);
    if (top > 19456)
        top = 19456;
    top = sub16(top, isf[order - 2]);
    i16 span = sub16(isf[order16k - 2], isf[order - 2]);
    const i16 exp2 = norm_s(span);
    exp = static_cast<i16>(norm_s(top) - 1);
    // A top already normalised gives a shift of -1, which the reference as built for x86-64 performs as
    // a shift by 31 (zero after truncation); spelt out so that it stays defined.
    top = static_cast<i16>(static_cast<std::uint32_t>(top) << (exp & 31));
    span = static_cast<i16>(span << exp2);
    const i16 coefficient = div16(top, span);
    exp = static_cast<i16>(exp2 - exp);

    i16 spacing[order16k - order];
    for (int i = order - 1; i < order16k - 1; ++i)
        spacing[i - (order - 1)] = shl16(mult16(sub16(isf[i], isf[i - 1]), coefficient), exp);
    for (int i = order; i < order16k - 1; ++i) {
        const i16 sum = static_cast<i16>(spacing[i - (order - 1)] + spacing[i - order] - 1280);
        if (sum < 0) {
            if (spacing[i - (order - 1)] > spacing[i - order])
                spacing[i - order] = static_cast<i16>(1280 - spacing[i - (order - 1)]);
            else
                spacing[i - (order - 1)] = static_cast<i16>(1280 - spacing[i - order]);
        }
    }
    for (int i = order - 1; i < order16k - 1; ++i)
        isf[i] = add16(isf[i - 1], spacing[i - (order - 1)]);
    for (int i = 0; i < order16k - 1; ++i)
        isf[i] = mult16(isf[i], 26214);
    isf_to_isp(isf, isf, order16k);
}

void synthesise(AmrwbDecoderState& st, const i16* a, i16* excitation, i16 scaling, i16* out, i16 gain_index,
                i16* high_band_isf, i16 bits, i16 dtx_state, bool bad) {
    i16 high[order + subframe], low[order + subframe];
    std::memcpy(high, st.synthesis_high, sizeof st.synthesis_high);
    std::memcpy(low, st.synthesis_low, sizeof st.synthesis_low);
    synthesis_filter32(a, excitation, scaling, high + order, low + order);
    std::memcpy(st.synthesis_high, high + subframe, sizeof st.synthesis_high);
    std::memcpy(st.synthesis_low, low + subframe, sizeof st.synthesis_low);

    i16 synth[subframe];
    deemphasise(high + order, low + order, synth, st.deemphasis_memory);
    high_pass50(synth, st.high_pass50_memory);
    upsample(synth, out, st.upsampling_memory);

    i16 noise[subframe16k];
    for (int i = 0; i < subframe16k; ++i)
        noise[i] = static_cast<i16>(next_random(st.noise_seed) >> 3);
    for (int i = 0; i < subframe; ++i)
        excitation[i] = static_cast<i16>(add16(excitation[i], 4) >> 3);
    scaling = static_cast<i16>(scaling - 3);

    i16 exp_energy;
    const i16 energy = extract_h(dot_product12(excitation, excitation, subframe, exp_energy));
    exp_energy = static_cast<i16>(exp_energy - (scaling << 1));
    i16 exp;
    i16 tmp = extract_h(dot_product12(noise, noise, subframe16k, exp));
    if (tmp > energy) {
        tmp = static_cast<i16>(tmp >> 1);
        ++exp;
    }
    i32 ratio = deposit_h(div16(tmp, energy));
    exp = static_cast<i16>(exp - exp_energy);
    inverse_sqrt_norm(ratio, exp);
    ratio = shl32(ratio, static_cast<i16>(exp + 1));
    tmp = static_cast<i16>(ratio >> 16);
    for (int i = 0; i < subframe16k; ++i)
        noise[i] = static_cast<i16>((static_cast<i32>(noise[i]) * tmp) >> 15);

    high_pass400(synth, st.high_pass400_memory);
    i32 r0 = 1, r1 = 1;
    r0 = mac32(r0, synth[0], synth[0]);
    for (int i = 1; i < subframe; ++i) {
        r0 = mac32(r0, synth[i], synth[i]);
        r1 = mac32(r1, synth[i], synth[i - 1]);
    }
    exp = norm_l(r0);
    const i16 e0 = static_cast<i16>(static_cast<i32>(static_cast<std::uint32_t>(r0) << exp) >> 16);
    const i16 e1 = static_cast<i16>(static_cast<i32>(static_cast<std::uint32_t>(r1) << exp) >> 16);
    const i16 tilt = e1 > 0 ? div16(e1, e0) : static_cast<i16>(0);

    const i16 gain1 = static_cast<i16>(32767 - tilt);
    const i16 gain2 = shl16(mult16(gain1, 20480), 1);
    tmp = st.vad_history > 0 ? static_cast<i16>(gain2 - 1) : static_cast<i16>(gain1 - 1);
    if (tmp != 0)
        ++tmp;
    if (tmp < 3277)
        tmp = 3277;

    if (bits >= bits_23k85 && !bad) {
        const i16 correction = high_band_gain[gain_index];
        for (int i = 0; i < subframe16k; ++i)
            noise[i] = static_cast<i16>(mult16(noise[i], correction) << 1);
    } else {
        for (int i = 0; i < subframe16k; ++i)
            noise[i] = mult16(noise[i], tmp);
    }

    i16 weighted[order16k + 1];
    if (bits <= bits_6k60 && dtx_state == amrwb_dtx_speech) {
        i16 a20[order16k + 1];
        extrapolate_isf(high_band_isf);
        isp_to_lp(high_band_isf, a20, order16k, false);
        weight_lp(a20, weighted, 29491, order16k);
        synthesis_filter(weighted, order16k, noise, st.high_band_memory);
    } else {
        weight_lp(a, weighted, 19661, order);
        synthesis_filter(weighted, order, noise, st.high_band_memory + (order16k - order));
    }
    band_pass(noise, st.band_pass_memory);
    if (bits >= bits_23k85)
        low_pass(noise, st.low_pass_memory);
    for (int i = 0; i < subframe16k; ++i)
        out[i] = add16(out[i], noise[i]);
}

void interpolate_high_band_isf(const i16* previous, const i16* current, int k, i16* out) {
    for (int i = 0; i < order; ++i) {
        const i32 t = mul32(previous[i], sub16(32767, interpolation_weights[k]));
        out[i] = round16(mac32(t, current[i], interpolation_weights[k]));
    }
}

} // namespace

void amrwbDecoderReset(AmrwbDecoderState& st, bool full) {
    std::memset(st.past_excitation, 0, sizeof st.past_excitation);
    std::memset(st.isf_residual, 0, sizeof st.isf_residual);
    st.previous_lag_fraction = 0;
    st.previous_lag = 64;
    st.first_frame = 1;
    st.gain_threshold = 0;
    st.code_tilt = 0;
    std::memset(st.dispersion_memory, 0, sizeof st.dispersion_memory);
    st.excitation_scaling = max_scaling;
    for (auto& s : st.subframe_scaling)
        s = max_scaling;
    if (!full)
        return;

    for (int i = 0; i < 4; ++i)
        st.gain_memory[i] = -14336;
    std::memset(st.gain_memory + 4, 0, 18 * sizeof st.gain_memory[0]);
    st.gain_memory[22] = random_seed;
    std::memset(st.upsampling_memory, 0, sizeof st.upsampling_memory);
    std::memset(st.band_pass_memory, 0, sizeof st.band_pass_memory);
    std::memset(st.low_pass_memory, 0, sizeof st.low_pass_memory);
    std::memset(st.high_pass50_memory, 0, sizeof st.high_pass50_memory);
    std::memset(st.high_pass400_memory, 0, sizeof st.high_pass400_memory);
    for (auto& lag : st.lag_history)
        lag = 64;
    std::memcpy(st.previous_isp, initial_isp, sizeof st.previous_isp);
    std::memcpy(st.previous_isf, initial_isf, sizeof st.previous_isf);
    for (auto& row : st.isf_history)
        std::memcpy(row, initial_isf, sizeof row);
    st.deemphasis_memory = 0;
    st.code_seed = random_seed;
    st.noise_seed = random_seed;
    st.lag_seed = random_seed;
    st.bad_frame_state = 0;
    st.previous_bad_frame = 0;
    std::memset(st.high_band_memory, 0, sizeof st.high_band_memory);
    std::memset(st.synthesis_high, 0, sizeof st.synthesis_high);
    std::memset(st.synthesis_low, 0, sizeof st.synthesis_low);
    amrwbComfortNoiseReset(&st.comfort_noise, initial_isf);
    st.vad_history = 0;
}

void amrwbDecodeFrame(AmrwbDecoderState& st, std::int16_t mode, const std::int16_t* parameters,
                      amrwb_rx_type rx_type, std::int16_t* output) {
    const i16 bits = mode_bits(mode);
    parameter_reader prm{parameters};

    const i16 dtx_state = amrwbComfortNoiseReceive(st.comfort_noise, rx_type);
    i16 excitation2[frame];
    i16 isf[order];
    if (dtx_state != amrwb_dtx_speech)
        amrwbComfortNoiseGenerate(st.comfort_noise, excitation2, dtx_state, isf, parameters);

    bool bad = false, unusable = false;
    if (rx_type == amrwb_rx_type::speech_bad || rx_type == amrwb_rx_type::speech_degraded) {
        bad = true;
    } else if (rx_type == amrwb_rx_type::no_data || rx_type == amrwb_rx_type::speech_lost) {
        bad = true;
        unusable = true;
    }
    if (bad)
        st.bad_frame_state = std::min<i16>(static_cast<i16>(st.bad_frame_state + 1), 6);
    else
        st.bad_frame_state = static_cast<i16>(st.bad_frame_state >> 1);
    // The first speech frame after comfort noise starts from a deep concealment state, so that a SID
    // misread as speech is muted quickly; after muted noise it is muted itself.
    if (st.comfort_noise.global_state == amrwb_dtx_noise) {
        st.bad_frame_state = 5;
        st.previous_bad_frame = 0;
    } else if (st.comfort_noise.global_state == amrwb_dtx_mute) {
        st.bad_frame_state = 5;
        st.previous_bad_frame = 1;
    }

    if (dtx_state == amrwb_dtx_speech) {
        const i16 vad_flag = prm.take();
        i16& vad0 = st.comfort_noise.vad0_count;
        if (!bad) {
            st.vad_history = vad_flag == 0 ? add16(st.vad_history, 1) : static_cast<i16>(0);
            vad0 = vad_flag == 0 ? static_cast<i16>(vad0 + 1) : static_cast<i16>(0);
        } else if (vad0 > 0) {
            vad0 = static_cast<i16>(vad0 + 1);
        }
    }

    i16 a[4 * (order + 1)];
    i16 isp[order];
    i16 high_band_isf[order16k];
    if (dtx_state != amrwb_dtx_speech) {
        isf_to_isp(isf, isp, order);
        isp_to_lp(isp, a, order, true);
        for (int k = 0; k < 4; ++k) {
            interpolate_high_band_isf(st.previous_isf, isf, k, high_band_isf);
            synthesise(st, a, &excitation2[k * subframe], 0, &output[k * subframe16k], 1, high_band_isf, bits,
                       dtx_state, bad);
        }
        amrwbDecoderReset(st, false);
        std::memcpy(st.previous_isf, isf, sizeof isf);
        st.previous_bad_frame = bad ? 1 : 0;
        st.comfort_noise.global_state = dtx_state;
        return;
    }

    i16 buffer[amrwb_past_excitation + frame + 1];
    std::memcpy(buffer, st.past_excitation, sizeof st.past_excitation);
    i16* exc = buffer + amrwb_past_excitation;

    i16 index[8];
    if (bits > bits_6k60) {
        for (int i = 0; i < 7; ++i)
            index[i] = prm.take();
        decode_isf_46(st, index, bad, isf);
    } else {
        for (int i = 0; i < 5; ++i)
            index[i] = prm.take();
        decode_isf_36(st, index, bad, isf);
    }
    isf_to_isp(isf, isp, order);
    if (st.first_frame != 0) {
        st.first_frame = 0;
        std::memcpy(st.previous_isp, isp, sizeof isp);
    }
    interpolate_isp(st.previous_isp, isp, a);
    std::memcpy(st.previous_isp, isp, sizeof isp);

    i32 distance = 0;
    for (int i = 0; i < order - 1; ++i) {
        const i16 d = sub16(isf[i], st.previous_isf[i]);
        distance = mac32(distance, d, d);
    }
    i16 tmp = extract_h(shl32(distance, 8));
    tmp = mult16(tmp, 26214);
    tmp = static_cast<i16>(20480 - tmp);
    i16 stability = shl16(tmp, 1);
    if (stability < 0)
        stability = 0;
    i16 previous_isf[order];
    std::memcpy(previous_isf, st.previous_isf, sizeof previous_isf);
    std::memcpy(st.previous_isf, isf, sizeof isf);

    i16 scaling = 0;
    i16 lag_min = 0;
    i16 code[subframe], pitch_part[subframe];
    for (int sub = 0; sub < frame; sub += subframe) {
        const bool absolute_lag = sub == 0 || (sub == 2 * subframe && bits > bits_6k60);
        i16 lag, fraction;
        if (absolute_lag) {
            if (bits <= bits_8k85) {
                const i16 i = prm.take();
                if (i < (pitch_fraction1_limit_8bit - pitch_min) * 2) {
                    lag = static_cast<i16>(pitch_min + (i >> 1));
                    fraction = static_cast<i16>((i - ((lag - pitch_min) << 1)) << 1);
                } else {
                    lag = add16(i, static_cast<i16>(pitch_fraction1_limit_8bit - (pitch_fraction1_limit_8bit - pitch_min) * 2));
                    fraction = 0;
                }
            } else {
                i16 i = prm.take();
                if (i < (pitch_fraction2_limit - pitch_min) * 4) {
                    lag = static_cast<i16>(pitch_min + (i >> 2));
                    fraction = static_cast<i16>(i - ((lag - pitch_min) << 2));
                } else if (i < ((pitch_fraction2_limit - pitch_min) << 2) +
                                   ((pitch_fraction1_limit_9bit - pitch_fraction2_limit) << 1)) {
                    i = static_cast<i16>(i - ((pitch_fraction2_limit - pitch_min) << 2));
                    lag = static_cast<i16>(pitch_fraction2_limit + (i >> 1));
                    fraction = static_cast<i16>((i - ((lag - pitch_fraction2_limit) << 1)) << 1);
                } else {
                    lag = add16(i, static_cast<i16>(pitch_fraction1_limit_9bit - (pitch_fraction2_limit - pitch_min) * 4 -
                                                    (pitch_fraction1_limit_9bit - pitch_fraction2_limit) * 2));
                    fraction = 0;
                }
            }
            lag_min = static_cast<i16>(lag - 8);
            if (lag_min < pitch_min)
                lag_min = pitch_min;
            if (lag_min + 15 > pitch_max)
                lag_min = pitch_max - 15;
        } else {
            const i16 i = prm.take();
            if (bits <= bits_8k85) {
                lag = static_cast<i16>(lag_min + (i >> 1));
                fraction = static_cast<i16>((i - ((lag - lag_min) << 1)) << 1);
            } else {
                lag = static_cast<i16>(lag_min + (i >> 2));
                fraction = static_cast<i16>(i - ((lag - lag_min) << 2));
            }
        }
        if (bad) {
            conceal_lag(&st.gain_memory[17], st.lag_history, lag, st.previous_lag, st.lag_seed, unusable);
            fraction = 0;
        }

        predict_long_term(&exc[sub], lag, fraction, subframe + 1);

        bool filter = false;
        if (!unusable)
            filter = bits <= bits_8k85 ? true : prm.take() == 0;
        if (filter) {
            for (int i = 0; i < subframe; ++i) {
                i32 t = static_cast<i32>(exc[sub + i - 1]) + exc[sub + i + 1];
                t *= 5898;
                t += static_cast<i32>(exc[sub + i]) * 20972;
                code[i] = round16(static_cast<i32>(static_cast<std::uint32_t>(t) << 1));
            }
            std::memcpy(&exc[sub], code, sizeof code);
        }

        if (unusable) {
            for (int i = 0; i < subframe; ++i)
                code[i] = static_cast<i16>(next_random(st.code_seed) >> 3);
        } else if (bits <= bits_6k60) {
            decode_2_pulses_64(prm.take(), code);
        } else {
            static constexpr int widths[7][8] = {{5, 5, 5, 5}, {9, 9, 9, 9}, {13, 13, 9, 9}, {13, 13, 13, 13},
                                                 {2, 2, 2, 2, 14, 14, 14, 14}, {10, 10, 2, 2, 10, 10, 14, 14},
                                                 {11, 11, 11, 11, 11, 11, 11, 11}};
            static constexpr int totals[7] = {20, 36, 44, 52, 64, 72, 88};
            const int m = bits <= bits_8k85 ? 0 : bits <= bits_12k65 ? 1 : bits <= bits_14k25 ? 2
                        : bits <= bits_15k85 ? 3 : bits <= bits_18k25 ? 4 : bits <= bits_19k85 ? 5 : 6;
            const int words = widths[m][4] == 0 ? 4 : 8;
            for (int i = 0; i < words; ++i)
                index[i] = prm.take();
            decode_4_tracks(index, totals[m], code);
        }

        for (int i = subframe - 1; i > 0; --i)
            code[i] = round16(msu32(deposit_h(code[i]), code[i - 1], st.code_tilt));
        const i16 sharp_from = static_cast<i16>(fraction > 2 ? lag + 1 : lag);
        for (int i = sharp_from; i < subframe; ++i)
            code[i] = round16(mac32(deposit_h(code[i]), code[i - sharp_from], pitch_sharpening));

        i16 gain_pitch;
        i32 gain_code32;
        decode_gains(st, prm.take(), bits <= bits_8k85 ? 6 : 7, code, gain_pitch, gain_code32, bad, unusable);

        tmp = st.subframe_scaling[0];
        for (int i = 1; i < 4; ++i)
            tmp = std::min(tmp, st.subframe_scaling[i]);
        if (tmp > max_scaling)
            tmp = max_scaling;
        scaling = 0;
        i32 t = gain_code32;
        while (t < 0x08000000 && scaling < tmp) {
            t <<= 1;
            ++scaling;
        }
        i16 gain_code = round16(t);
        scale_signal(exc + sub - amrwb_past_excitation, amrwb_past_excitation + subframe,
                     static_cast<i16>(scaling - st.excitation_scaling));
        st.excitation_scaling = scaling;

        if (!bad) {
            for (int i = 4; i > 0; --i)
                st.lag_history[i] = st.lag_history[i - 1];
            st.lag_history[0] = lag;
            st.previous_lag = lag;
            st.previous_lag_fraction = 0;
        }

        for (int i = subframe - 1; i >= 0; --i)
            excitation2[i] = static_cast<i16>((exc[sub + i] + (exc[sub + i] != max16 ? 4 : 0)) >> 3);

        i16 pitch_sharp = 0;
        if (bits <= bits_8k85) {
            pitch_sharp = shl16(gain_pitch, 1);
            if (pitch_sharp > 16384) {
                for (int i = 0; i < subframe; ++i) {
                    const i16 v = mult16(excitation2[i], pitch_sharp);
                    pitch_part[i] = round16(mul32(v, gain_pitch) >> 1);
                }
            }
        }

        const i16 voicing = voicing_factor(excitation2, -3, gain_pitch, code, gain_code);
        st.code_tilt = static_cast<i16>((voicing >> 2) + 8192);

        std::memcpy(excitation2, &exc[sub], subframe * sizeof *excitation2);
        i32 largest = 1;
        for (int i = 0; i < subframe; ++i) {
            i32 v = mul32(code[i], gain_code);
            v = shl32(v, 5);
            v = mac32(v, exc[sub + i], gain_pitch);
            v = shl32(v, 1);
            i16 s = round16(v);
            exc[sub + i] = s;
            s = static_cast<i16>(s - (s < 0 ? 1 : 0));
            largest |= s ^ (s >> 15);
        }
        tmp = static_cast<i16>(add16(norm_s(static_cast<i16>(largest)), scaling) - 1);
        st.subframe_scaling[3] = st.subframe_scaling[2];
        st.subframe_scaling[2] = st.subframe_scaling[1];
        st.subframe_scaling[1] = st.subframe_scaling[0];
        st.subframe_scaling[0] = tmp;

        disperse_phase(st, static_cast<i16>(gain_code32 >> 16), gain_pitch, code,
                       bits <= bits_6k60 ? 0 : bits <= bits_8k85 ? 1 : 2);

        tmp = static_cast<i16>(16384 - (voicing >> 1));
        const i16 noise_factor = mult16(stability, tmp);
        t = gain_code32;
        if (t < st.gain_threshold) {
            t = wrap_add(t, mul32_by16(gain_code32, 6226) << 1);
            if (t > st.gain_threshold)
                t = st.gain_threshold;
        } else {
            t = mul32_by16(gain_code32, 27536) << 1;
            if (t < st.gain_threshold)
                t = st.gain_threshold;
        }
        st.gain_threshold = t;
        gain_code32 = mul32_by16(gain_code32, 32767 - noise_factor) << 1;
        gain_code32 = add32(gain_code32, mul32_by16(t, noise_factor) << 1);

        tmp = static_cast<i16>((voicing >> 3) + 4096);
        gain_code = round16(shl32(gain_code32, scaling));
        for (int i = 0; i < subframe; ++i) {
            const i16 neighbours = static_cast<i16>((i > 0 ? code[i - 1] : 0) + (i < subframe - 1 ? code[i + 1] : 0));
            i32 v = msu32(deposit_h(code[i]), neighbours, tmp);
            v = mul32(round16(v), gain_code);
            v = shl32(v, 5);
            v = mac32(v, excitation2[i], gain_pitch);
            v = shl32(v, 1);
            excitation2[i] = round16(v);
        }

        if (bits <= bits_8k85 && pitch_sharp > 16384) {
            for (int i = 0; i < subframe; ++i)
                pitch_part[i] = add16(pitch_part[i], excitation2[i]);
            match_energy(excitation2, pitch_part);
            std::memcpy(excitation2, pitch_part, sizeof pitch_part);
        }
        if (bits <= bits_6k60)
            interpolate_high_band_isf(previous_isf, isf, sub >> 6, high_band_isf);
        else
            std::memset(st.high_band_memory, 0, (order16k - order) * sizeof st.high_band_memory[0]);
        const i16 gain_index = bits >= bits_23k85 ? prm.take() : static_cast<i16>(0);

        synthesise(st, &a[(sub >> 6) * (order + 1)], excitation2, scaling, &output[sub + (sub >> 2)], gain_index,
                   high_band_isf, bits, dtx_state, bad);
    }

    std::memcpy(st.past_excitation, &buffer[frame], sizeof st.past_excitation);
    scale_signal(exc, frame, static_cast<i16>(-scaling));
    amrwbComfortNoiseUpdate(st.comfort_noise, isf, exc);
    st.comfort_noise.global_state = dtx_state;
    st.previous_bad_frame = bad ? 1 : 0;
}

} // namespace Codecs
