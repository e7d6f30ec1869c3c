#include "codecs/g722/g722_core.h"

#include <algorithm>
#include <cstring>

namespace Codecs {
namespace {

// ITU-T G.722 tables.
// Lower-band quantiser decision levels (6-bit), and the codes of each interval for negative and
// positive differences.
constexpr std::int32_t q6[31] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                                 473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                                 1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0};
constexpr std::int32_t iln[31] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                                  18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4};
constexpr std::int32_t ilp[31] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                                  46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32};
// Inverse quantisers: 6-, 5-, 4-bit lower band, 2-bit higher band.
constexpr std::int32_t qm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280, -11192, -10232,
    -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,  -4008,  -3576,  -3168,  -2776,
    -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,  21904,  19008,  16704,  14984,  13512,  12280,
    11192,  10232,  9360,   8576,   7856,   7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,
    3168,   2776,   2400,   2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr std::int32_t qm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                                  -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                                  23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                                  4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
constexpr std::int32_t qm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                                  20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr std::int32_t qm2[4] = {-7408, -1616, 7408, 1616};
// Scale-factor adaptation: 4-bit code to multiplier index, multipliers; the same for the higher band.
constexpr std::int32_t rl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr std::int32_t wl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr std::int32_t rh2[4] = {2, 1, 2, 1};
constexpr std::int32_t wh[3] = {0, -214, 798};
constexpr std::int32_t ihn[3] = {0, 1, 0};
constexpr std::int32_t ihp[3] = {0, 3, 2};
// Inverse logarithm, one octave in 32 steps.
constexpr std::int32_t ilb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                                  2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                                  3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
// QMF coefficients h(0)..h(23), h(23 - i) = h(i).
constexpr std::int32_t qmf[24] = {3,    -11, -11,  53,   12,  -156, 32,  362, -210, -805, 951, 3876,
                                  3876, 951, -805, -210, 362, 32,   -156, 12, 53,   -11,  -11, 3};

constexpr std::int32_t saturate(std::int32_t x) noexcept { return std::clamp(x, -32768, 32767); }

// G.722's 16-bit fractional multiply: (a x b) >> 15 of two 16-bit values, where only -1 x -1 leaves the
// range (upwards).
constexpr std::int32_t mult(std::int32_t a, std::int32_t b) noexcept { return std::min((a * b) >> 15, 32767); }

constexpr bool negative(std::int32_t x) noexcept { return x < 0; }

// The adaptive predictor of one band after the quantised difference d: reconstruction, pole and zero
// coefficient updates, then the estimates for the next sample.
void adapt_predictor(g722_band_state& band, std::int32_t d) noexcept {
    band.d[0] = d;
    band.r[0] = saturate(band.s + d);
    band.p[0] = saturate(band.sz + d);

    // Second pole coefficient first: the first one's limit depends on it.
    std::int32_t wd1 = saturate(band.a[1] * 4);
    std::int32_t wd2 = negative(band.p[0]) == negative(band.p[1]) ? saturate(-wd1) : wd1;
    wd2 >>= 7;
    const std::int32_t wd3 = negative(band.p[0]) == negative(band.p[2]) ? 128 : -128;
    std::int32_t a2 = saturate(saturate(wd2 + wd3) + mult(band.a[2], 32512));
    a2 = std::clamp(a2, -12288, 12288);

    std::int32_t a1 = saturate((negative(band.p[0]) == negative(band.p[1]) ? 192 : -192) + mult(band.a[1], 32640));
    const std::int32_t limit = saturate(15360 - a2);
    a1 = std::clamp(a1, -limit, limit);

    // Zero-section coefficients: the leak keeps every value within 16 bits (32639 + 128 at most, and
    // -32640 - 128 at least), so these sums never need saturating.
    const std::int32_t step = d == 0 ? 0 : 128;
    for (int i = 1; i < 7; ++i) {
        const std::int32_t differ = (d ^ band.d[i]) >> 31; // -1 when the signs differ, else 0
        band.b[i] = ((step ^ differ) - differ) + ((band.b[i] * 32640) >> 15);
    }

    for (int i = 6; i > 0; --i)
        band.d[i] = band.d[i - 1];
    band.r[2] = band.r[1];
    band.r[1] = band.r[0];
    band.p[2] = band.p[1];
    band.p[1] = band.p[0];
    band.a[1] = a1;
    band.a[2] = a2;

    band.sp = saturate(mult(band.a[1], saturate(band.r[1] * 2)) + mult(band.a[2], saturate(band.r[2] * 2)));
    // The zero-section sum saturates at every step; when the terms' magnitudes add up to no more than
    // 16 bits hold, no partial sum can reach a limit and one plain sum gives the same value.
    std::int32_t terms[7];
    std::int32_t total = 0, magnitude = 0;
    for (int i = 1; i < 7; ++i) {
        terms[i] = mult(band.b[i], saturate(band.d[i] * 2));
        total += terms[i];
        magnitude += terms[i] < 0 ? -terms[i] : terms[i];
    }
    if (magnitude > 32767) {
        total = 0;
        for (int i = 6; i > 0; --i)
            total = saturate(total + terms[i]);
    }
    band.sz = total;
    band.s = saturate(band.sp + band.sz);
}

// Scale factor from the logarithmic one: the lower band's octave offset is 8, the higher band's 10.
constexpr std::int32_t scale_factor(std::int32_t nb, std::int32_t offset) noexcept {
    const std::int32_t mantissa = ilb[(nb >> 6) & 31];
    const std::int32_t shift = offset - (nb >> 11);
    return (shift < 0 ? mantissa << -shift : mantissa >> shift) << 2;
}

// Lower band after its 4-bit code (the 6-bit code's upper four bits): scale adaptation and predictor.
void update_lower(g722_band_state& band, std::int32_t code4) noexcept {
    const std::int32_t d = mult(band.det, qm4[code4]);
    band.nb = std::clamp(mult(band.nb, 32512) + wl[rl42[code4]], 0, 18432);
    band.det = scale_factor(band.nb, 8);
    adapt_predictor(band, d);
}

void update_higher(g722_band_state& band, std::int32_t code, std::int32_t d) noexcept {
    band.nb = std::clamp(mult(band.nb, 32512) + wh[rh2[code]], 0, 22528);
    band.det = scale_factor(band.nb, 10);
    adapt_predictor(band, d);
}

std::int32_t encode_lower(g722_band_state& band, std::int32_t x) noexcept {
    const std::int32_t e = saturate(x - band.s);
    const std::int32_t magnitude = e >= 0 ? e : -(e + 1);
    int i = 1;
    for (; i < 30; ++i) {
        if (magnitude < ((q6[i] * band.det) >> 12))
            break;
    }
    const std::int32_t code = e < 0 ? iln[i] : ilp[i];
    update_lower(band, code >> 2);
    return code;
}

std::int32_t encode_higher(g722_band_state& band, std::int32_t x) noexcept {
    const std::int32_t e = saturate(x - band.s);
    const std::int32_t magnitude = e >= 0 ? e : -(e + 1);
    const std::int32_t interval = magnitude >= ((564 * band.det) >> 12) ? 2 : 1;
    const std::int32_t code = e < 0 ? ihn[interval] : ihp[interval];
    update_higher(band, code, mult(band.det, qm2[code]));
    return code;
}

// Moves a QMF delay line on by one pair and enters the new one at the end. A fixed-size copy the
// compiler keeps in registers, where a library move would cost a call per pair.
inline void shift_pair(std::int32_t* x, std::int32_t earlier, std::int32_t later) noexcept {
    for (int i = 0; i < 22; ++i)
        x[i] = x[i + 2];
    x[22] = earlier;
    x[23] = later;
}

void reset_band(g722_band_state& band, std::int32_t det) noexcept {
    std::memset(&band, 0, sizeof band);
    band.det = det;
}

void reset_adpcm(g722_core_state* state) noexcept {
    reset_band(state->lower, 32);
    reset_band(state->higher, 8);
}

} // namespace

g722_core_state* g722_core_clear(g722_core_state* state) noexcept {
    std::memset(state, 0, sizeof *state);
    return state;
}

g722_core_state* g722_core_reset_tx(g722_core_state* state) noexcept {
    reset_adpcm(state);
    state->tx_armed = 0;
    return state;
}

g722_core_state* g722_core_reset_rx(g722_core_state* state) noexcept {
    reset_adpcm(state);
    state->rx_armed = 0;
    return state;
}

std::int32_t g722_core_encode_block(g722_core_state* state, const std::int16_t* samples, std::int32_t count,
                                    std::uint8_t* out) noexcept {
    const std::int32_t pairs = count / 2;
    if (pairs <= 0)
        return 0;
    if (!state->tx_armed) {
        std::memset(state->tx, 0, sizeof state->tx);
        state->tx_armed = 1;
    }
    std::int32_t* x = state->tx;
    for (std::int32_t k = 0; k < pairs; ++k) {
        // The line holds pairs oldest first: x[22 - 2j] the earlier and x[23 - 2j] the later sample of
        // the pair j steps back.
        shift_pair(x, samples[2 * k], samples[2 * k + 1]);
        std::int32_t even = 0, odd = 0;
        for (int j = 0; j < 12; ++j) {
            even += qmf[2 * j] * x[23 - 2 * j];
            odd += qmf[2 * j + 1] * x[22 - 2 * j];
        }
        const std::int32_t xlow = std::clamp((even + odd) >> 14, -16384, 16383);
        const std::int32_t xhigh = std::clamp((even - odd) >> 14, -16384, 16383);
        const std::int32_t low = encode_lower(state->lower, xlow);
        const std::int32_t high = encode_higher(state->higher, xhigh);
        out[k] = static_cast<std::uint8_t>((high << 6) | low);
    }
    return pairs;
}

std::int32_t g722_core_decode_block(g722_core_state* state, const std::uint8_t* codes, std::int32_t length,
                                    std::int16_t* out, std::int32_t mode) noexcept {
    if (length <= 0)
        return 0;
    if (!state->rx_armed) {
        std::memset(state->rx, 0, sizeof state->rx);
        state->rx_armed = 1;
    }
    std::int32_t* x = state->rx;
    // 64 kbit/s reads all six lower-band bits, 56 the upper five, 48 the upper four.
    const std::int32_t* levels = mode == 0 || mode == 1 ? qm6 : mode == 2 ? qm5 : qm4;
    const int shift = mode == 0 || mode == 1 ? 0 : mode == 2 ? 1 : 2;
    g722_band_state& lower = state->lower;
    g722_band_state& higher = state->higher;
    for (std::int32_t k = 0; k < length; ++k) {
        const std::int32_t low_code = codes[k] & 0x3F;
        const std::int32_t high_code = codes[k] >> 6;

        const std::int32_t level = levels[low_code >> shift];
        const std::int32_t rlow = std::clamp(saturate(lower.s + mult(lower.det, level)), -16384, 16383);
        update_lower(lower, low_code >> 2);

        const std::int32_t dhigh = mult(higher.det, qm2[high_code]);
        const std::int32_t rhigh = std::clamp(saturate(higher.s + dhigh), -16384, 16383);
        update_higher(higher, high_code, dhigh);

        shift_pair(x, saturate(rlow + rhigh), saturate(rlow - rhigh));
        std::int32_t first = 0, second = 0;
        for (int j = 0; j < 12; ++j) {
            first += qmf[2 * j] * x[23 - 2 * j];
            second += qmf[2 * j + 1] * x[22 - 2 * j];
        }
        out[2 * k] = static_cast<std::int16_t>(saturate(first >> 11));
        out[2 * k + 1] = static_cast<std::int16_t>(saturate(second >> 11));
    }
    return 2 * length;
}

std::size_t g722_core_encode_block(g722_core_state* state, std::span<const std::int16_t> samples,
                                   std::span<std::uint8_t> out) noexcept {
    const std::size_t pairs = std::min({samples.size() / 2, out.size(), std::size_t{0x3FFFFFFF}});
    return static_cast<std::size_t>(
        g722_core_encode_block(state, samples.data(), static_cast<std::int32_t>(2 * pairs), out.data()));
}

std::size_t g722_core_decode_block(g722_core_state* state, std::span<const std::uint8_t> codes,
                                   std::span<std::int16_t> out, std::int32_t mode) noexcept {
    const std::size_t bytes = std::min({codes.size(), out.size() / 2, std::size_t{0x3FFFFFFF}});
    return static_cast<std::size_t>(
        g722_core_decode_block(state, codes.data(), static_cast<std::int32_t>(bytes), out.data(), mode));
}

} // namespace Codecs
