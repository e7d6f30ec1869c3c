/*
 * Turns one 20 ms block of 320 samples into AMR-WB parameters and packs them into bytes. The frame
 * entry point settles the homing pattern, clears the low input bits and tracks the DTX frame type,
 * while the parameter encoder resamples to 12.8 kHz, fits an LP filter, quantises it, and then
 * codes four subframes by pitch search, pulse search and joint gain choice. Analysis and searches
 * run in float, but the excitation history, quantised filters and gains are rebuilt in 16/32-bit
 * integers so that they follow the decoder. The state carries filter memories and histories from
 * frame to frame, so frames must be coded in order, one state per stream.
 */
#include "codecs/amrwb/amrwb_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "codecs/amrwb/amrwb_core.h"
#include "codecs/amrwb/detail/amrwb_encoder_tables.h"
#include "codecs/amrwb/detail/amrwb_fixed.h"
#include "codecs/amrwb/detail/amrwb_shared.h"
#include "codecs/amrwb/detail/amrwb_tables.h"

namespace Codecs {

using namespace AmrwbDetail;

namespace {

constexpr int order = amrwb_order;
constexpr int frame16k = amrwb_frame_samples;
constexpr int frame = amrwb_core_frame;
constexpr int subframe = 64;
constexpr int subframe16k = 80;
// Spans 64 samples before the coded frame, its 256 samples and 64 after it. The LP window covers
// the whole analysis buffer, which is why both use this length.
constexpr int window_length = 384;
// 116 + 256 + 12 = 384, so history, new samples and look-ahead fill the analysis buffer exactly;
// these offsets have to change together.
constexpr int new_speech = 116;   // where the frame's 256 new samples enter the analysis buffer
constexpr int look_ahead = 12;    // samples the decimation and filters still owe past them
constexpr int present_frame = 64; // start of the frame being coded in the analysis buffer
constexpr int past = amrwb_past_excitation;
constexpr int open_loop_max = amrwb_open_loop_max;
// Exclusive bound: the open-loop search stops at lag 18, which stands for 36 samples at 12.8 kHz
// because that search runs on half-rate speech.
constexpr int open_loop_min = 17;
constexpr int pitch_min = 34;
constexpr int pitch_max = amrwb_max_pitch_lag;
// Shared by pre-emphasis and de-emphasis, which cancel one another only while they use the same
// factor.
constexpr float tilt_factor = 0.68f;
// Bandwidth factor applied to the unquantised LP filter to form the perceptual weighting filter.
constexpr float weighting = 0.92f;

// Zeroes tiny values before they are stored as filter memory, so that a recursive filter fed with
// silence does not decay into slow denormal arithmetic.
float flush(float v) {
    return std::fabs(v) < 1e-10f ? 0.0f : v;
}

// --- Fixed analysis tables ------------------------------------------------------------------------

struct analysis_tables {
    float window[window_length];
    float lag[order + 1];
    // Cosines of 101 evenly spaced angles, falling from 1 to -1; the ISP root search walks them in
    // that order.
    float grid[101];
    // Codebooks are flat arrays of entries times width: entry c of a width-9 book starts at c * 9.
    // The sizes have to match those given to the quantiser's split stages.
    float cb1[256 * 9], cb2[256 * 7];
    float cb21[64 * 3], cb22[128 * 3], cb23[128 * 3], cb24[32 * 3], cb25[32 * 4];
    float cb21_36[128 * 5], cb22_36[128 * 4], cb23_36[64 * 7];
    float mean[order];
};

// Converts integer ISF values to Hz for the float searches: 2560 becomes 1000 Hz and 16384 becomes
// 6400 Hz, the top of the 12.8 kHz core band.
void to_hz(const std::int16_t* in, float* out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<float>(in[i]) / 2.56f;
}

// Builds the tables on the first call and returns the same object afterwards. The function-local
// static makes concurrent first calls wait for a single initialisation, and the result is
// read-only.
const analysis_tables& tables() {
    static const analysis_tables t = [] {
        analysis_tables r{};
        // The asymmetric LP window: half a Hamming window over 256 samples, a quarter cosine over 128.
        constexpr double pi = std::numbers::pi;
        // Rises from 0.08 at n = 0 to practically 1 at n = 255, where the cosine part takes over
        // at exactly 1 and falls to about 0.009, so the peak sits late in the buffer, over the end
        // of the coded frame.
        for (int n = 0; n < 256; ++n)
            r.window[n] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * pi * n / (2.0 * 256 - 1)));
        for (int n = 0; n < 128; ++n)
            r.window[256 + n] = static_cast<float>(std::cos(2.0 * pi * n / (4.0 * 128 - 1)));
        // Gaussian lag window of 60 Hz at 12.8 kHz.
        r.lag[0] = 1.0f;
        // Lag 1 is scaled by about 0.9996 and lag 16 by about 0.895, which widens sharp spectral
        // peaks slightly before the LP recursion.
        for (int i = 1; i <= order; ++i) {
            const double x = 2.0 * pi * 60.0 * i / 12800.0;
            r.lag[i] = static_cast<float>(std::exp(-0.5 * x * x));
        }
        for (int k = 0; k <= 100; ++k)
            r.grid[k] = static_cast<float>(std::cos(pi * k / 100.0));
        to_hz(isf_codebook1, r.cb1, 256 * 9);
        to_hz(isf_codebook2, r.cb2, 256 * 7);
        to_hz(isf_codebook21, r.cb21, 64 * 3);
        to_hz(isf_codebook22, r.cb22, 128 * 3);
        to_hz(isf_codebook23, r.cb23, 128 * 3);
        to_hz(isf_codebook24, r.cb24, 32 * 3);
        to_hz(isf_codebook25, r.cb25, 32 * 4);
        to_hz(isf_codebook21_36b, r.cb21_36, 128 * 5);
        to_hz(isf_codebook22_36b, r.cb22_36, 128 * 4);
        to_hz(isf_codebook23_36b, r.cb23_36, 64 * 7);
        to_hz(mean_isf, r.mean, order);
        return r;
    }();
    return t;
}

// --- Filters ---------------------------------------------------------------------------------------

float dot(const float* x, const float* y, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i)
        s += x[i] * y[i];
    return s;
}

// y = x through A(z); x[-order .. -1] must be readable.
void residual(const float* a, const float* x, float* y, int n) {
    // Reads past inputs, not outputs, so y must not overlap x or the order samples before it; an
    // in-place call would feed filtered values back in.
    for (int i = 0; i < n; ++i) {
        float s = x[i];
        for (int k = 1; k <= order; ++k)
            s += a[k] * x[i - k];
        y[i] = s;
    }
}

// y = x through 1/A(z), starting from `memory` (the last `order` outputs, oldest first); may be in place.
void synthesis(const float* a, const float* x, float* y, int n, float* memory, bool update) {
    // Room for 80 outputs, the 16 kHz subframe, which is therefore the largest n. Working in a
    // private buffer is what lets x and y be the same array.
    float buffer[order + 80];
    std::memcpy(buffer, memory, order * sizeof(float));
    float* out = buffer + order;
    for (int i = 0; i < n; ++i) {
        float s = x[i];
        for (int k = 1; k <= order; ++k)
            s -= a[k] * out[i - k];
        out[i] = s;
    }
    std::memcpy(y, out, n * sizeof(float));
    // With update false the caller's memory stays as it was, which suits trial filtering and
    // zero-state responses.
    if (update) {
        for (int i = 0; i < order; ++i)
            memory[i] = flush(out[n - order + i]);
    }
}

// Computes A(z/gamma) by scaling coefficient i with gamma to the power i: for 0.92, a[2] is
// multiplied by 0.8464. This pulls the filter's roots towards the origin and broadens its
// resonances.
void weight(const float* a, float gamma, float* out) {
    float f = 1.0f;
    for (int i = 0; i <= order; ++i) {
        out[i] = a[i] * f;
        f *= gamma;
    }
}

// Runs forwards in place, so x[i - 1] is already an output, as the recursion needs. The memory is
// the last output.
void deemphasise(float* x, int n, float& memory) {
    x[0] += tilt_factor * memory;
    for (int i = 1; i < n; ++i)
        x[i] += tilt_factor * x[i - 1];
    memory = flush(x[n - 1]);
}

// Runs backwards in place so that x[i - 1] is still the raw input when it is read. The last input
// is saved first because the loop overwrites it, and it becomes the memory for the next block.
void preemphasise(float* x, int n, float& memory) {
    const float last = x[n - 1];
    for (int i = n - 1; i > 0; --i)
        x[i] -= tilt_factor * x[i - 1];
    x[0] -= tilt_factor * memory;
    memory = last;
}

// Second-order high-pass; memory holds y(n-1), y(n-2), x(n-1), x(n-2).
void biquad(float* x, int n, float* memory, const float* b, const float* a) {
    float y1 = memory[0], y2 = memory[1], x1 = memory[2], x2 = memory[3];
    for (int i = 0; i < n; ++i) {
        const float x0 = x[i];
        // The feedback terms are added, so the a coefficients passed in carry the opposite sign to
        // the usual denominator form.
        const float y0 = b[0] * x0 + b[1] * x1 + b[2] * x2 + a[0] * y1 + a[1] * y2;
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
        x[i] = y0;
    }
    memory[0] = flush(y1);
    memory[1] = flush(y2);
    memory[2] = flush(x1);
    memory[3] = flush(x2);
}

void high_pass50(float* x, int n, float* memory) {
    // The three feed-forward coefficients sum to zero, which removes any constant offset
    // completely.
    static constexpr float b[3] = {0.989501953f, -1.979003906f, 0.989501953f};
    static constexpr float a[2] = {1.978881836f, -0.979125977f};
    biquad(x, n, memory, b, a);
}

void high_pass400(float* x, int n, float* memory) {
    static constexpr float b[3] = {0.893554687f, -1.787109375f, 0.893554687f};
    static constexpr float a[2] = {1.787109375f, -0.864257812f};
    biquad(x, n, memory, b, a);
}

// 16 kHz to 12.8 kHz: every output sample sits 1.25 input samples after the previous one.
void decimate(const float* in, int n_in, float* out, float* memory) {
    // Holds the 30 remembered inputs and at most one 320-sample frame, so n_in must not exceed
    // that.
    float signal[frame16k + 30];
    std::memcpy(signal, memory, 30 * sizeof(float));
    std::memcpy(signal + 30, in, n_in * sizeof(float));
    const float* x0 = signal + 15;
    // 320 inputs give 256 outputs and 15 give 12. A multiple of 5 ends on a whole number of filter
    // phases, so the next block can start at phase 0.
    const int n_out = n_in * 4 / 5;
    for (int j = 0; j < n_out; ++j) {
        // Position in quarter input samples. Output 3 has pos = 15, hence whole sample 3 and phase
        // 3. Its 30 taps end at in[3] and centre 15 inputs earlier, so the filter delays the
        // signal by 15 inputs, or 12 outputs.
        const int pos = j * 5;
        const float* x = x0 + (pos >> 2) - 14;
        const std::int16_t* h = decimation_filter[pos & 3];
        float s = 0.0f;
        for (int k = 0; k < 30; ++k)
            s += x[k] * static_cast<float>(h[k]);
        // The taps are integers scaled by 2^14; dividing once after the sum restores unity scale.
        out[j] = s / 16384.0f;
    }
    // Keeps the latest 30 samples of memory plus input, which stays correct even when a block is
    // shorter than 30.
    std::memcpy(memory, signal + n_in, 30 * sizeof(float));
}

// --- LP analysis -----------------------------------------------------------------------------------

void autocorrelation(const float* x, float* r) {
    const analysis_tables& t = tables();
    float w[window_length];
    for (int i = 0; i < window_length; ++i)
        w[i] = x[i] * t.window[i];
    for (int k = 0; k <= order; ++k)
        r[k] = dot(w, w + k, window_length - k);
    // Digital silence would leave r[0] at zero and make the recursion divide by it. With this
    // floor, silence yields the flat filter A(z) = 1.
    if (r[0] < 1.0f)
        r[0] = 1.0f;
    // A noise floor 40 dB down keeps the recursion well conditioned: a pure tone's autocorrelation is
    // nearly singular, and its filter then rings so sharply that the coded tone loses some 10 dB.
    r[0] *= 1.0001f;
    for (int k = 1; k <= order; ++k)
        r[k] *= t.lag[k];
}

// Levinson-Durbin recursion: raises the predictor order one step at a time, computing a reflection
// coefficient from the current prediction error and folding the mirrored previous filter into the
// new one. r[0] must be positive.
void levinson(const float* r, float* a) {
    float previous[order + 1];
    a[0] = 1.0f;
    float error = r[0];
    for (int i = 1; i <= order; ++i) {
        float s = r[i];
        for (int j = 1; j < i; ++j)
            s += a[j] * r[i - j];
        const float k = -s / error;
        // The update of a[j] needs the old a[i - j], which the same loop also overwrites, hence
        // the copy.
        std::memcpy(previous, a, i * sizeof(float));
        for (int j = 1; j < i; ++j)
            a[j] = previous[j] + k * previous[i - j];
        a[i] = k;
        // The prediction error shrinks by 1 - k^2 at each order. Rounding can push it to zero or
        // below, and the small positive substitute keeps the next division usable.
        error *= 1.0f - k * k;
        if (error <= 0.0f)
            error = 0.01f;
    }
}

// Clenshaw evaluation of f[0] T_n(x) + f[1] T_(n-1)(x) + ... + f[n] / 2, where x is the cosine of
// the frequency. For n = 2 the code gives f[0](2x^2 - 1) + f[1]x + f[2]/2. It needs n of at least
// 2.
float chebyshev(float x, const float* f, int n) {
    const float x2 = 2.0f * x;
    float b2 = f[0];
    float b1 = x2 * f[0] + f[1];
    for (int i = 2; i < n; ++i) {
        const float b0 = x2 * b1 - b2 + f[i];
        b2 = b1;
        b1 = b0;
    }
    return x * b1 - b2 + 0.5f * f[n];
}

// Finds the immittance spectral pairs of A(z). The filter is split into a symmetric and an
// antisymmetric polynomial whose roots alternate along the unit circle, so the search scans the
// cosine grid and switches polynomial after each root. `previous` is the fallback if too few roots
// turn up.
void lp_to_isp(const float* a, float* isp, const float* previous) {
    constexpr int nc = order / 2;
    float f1[nc + 1], f2[nc];
    for (int i = 0; i < nc; ++i) {
        f1[i] = a[i] + a[order - i];
        f2[i] = a[i] - a[order - i];
    }
    f1[nc] = 2.0f * a[nc];
    // Divides the antisymmetric polynomial by 1 - z^-2, removing its fixed roots at z = 1 and z =
    // -1 so that just the informative ones remain.
    for (int i = 2; i < nc; ++i)
        f2[i] += f2[i - 2];

    const float* grid = tables().grid;
    int found = 0;
    bool odd = false;
    const float* coef = f1;
    int n = nc;
    float x_low = grid[0];
    float y_low = chebyshev(x_low, coef, n);
    int j = 0;
    // j advances only when an interval shows no sign change. After a root the search resumes from
    // that root within the same interval, so close neighbours belonging to the other polynomial
    // are not skipped.
    while (found < order - 1 && j < 100) {
        float x_high = x_low, y_high = y_low;
        x_low = grid[j + 1];
        y_low = chebyshev(x_low, coef, n);
        if (y_low * y_high <= 0.0f) {
            // Four bisections narrow the interval to a sixteenth of its width, then linear
            // interpolation places the root inside the rest.
            for (int i = 0; i < 4; ++i) {
                const float x_mid = 0.5f * (x_low + x_high);
                const float y_mid = chebyshev(x_mid, coef, n);
                if (y_low * y_mid <= 0.0f) {
                    y_high = y_mid;
                    x_high = x_mid;
                } else {
                    y_low = y_mid;
                    x_low = x_mid;
                }
            }
            const float x = x_low - y_low * (x_high - x_low) / (y_high - y_low);
            isp[found++] = x;
            // The next root belongs to the other polynomial, so coefficients and degree are
            // swapped and the function is evaluated afresh at the root just found.
            odd = !odd;
            coef = odd ? f2 : f1;
            n = odd ? nc - 1 : nc;
            x_low = x;
            y_low = chebyshev(x_low, coef, n);
        } else {
            ++j;
        }
    }
    // The last ISP is not a root: it is the final LP coefficient itself, and the inverse
    // conversion reads it back as such.
    isp[order - 1] = a[order];
    // With fewer than 15 roots the partial set is useless, so the whole previous vector replaces
    // it, last element included.
    if (found < order - 1)
        std::memcpy(isp, previous, order * sizeof(float));
}

// Product of (1 - 2 q z^-1 + z^-2) over every second ISP from `isp`, `count` factors.
void isp_product(const float* isp, int count, float* f) {
    // f needs room for 2 * count + 1 coefficients.
    f[0] = 1.0f;
    for (int i = 1; i <= 2 * count; ++i)
        f[i] = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float q = -2.0f * isp[2 * k];
        // Goes from the highest power down so that f[i - 1] and f[i - 2] still hold the product
        // before this factor. The first factor turns 1 into 1, q, 1.
        for (int i = 2 * (k + 1); i >= 1; --i)
            f[i] += q * f[i - 1] + (i >= 2 ? f[i - 2] : 0.0f);
    }
}

// Inverse of lp_to_isp: rebuilds the two polynomials from alternate ISPs, restores the factors
// taken out of them, and recovers the LP coefficients as half their sum and half their difference.
void isp_to_lp_float(const float* isp, float* a) {
    constexpr int nc = order / 2;
    float f1[order + 1], f2[order + 1];
    isp_product(isp, nc, f1);
    isp_product(isp + 1, nc - 1, f2);
    // Multiplies by 1 - z^-2, undoing the division in lp_to_isp. Descending order keeps f2[i - 2]
    // unmodified until it has been used.
    for (int i = nc - 1; i >= 2; --i)
        f2[i] -= f2[i - 2];
    const float last = isp[order - 1];
    for (int i = 0; i < nc; ++i) {
        f1[i] *= 1.0f + last;
        f2[i] *= 1.0f - last;
    }
    a[0] = 1.0f;
    // One pass fills both ends of the filter: i = 1 pairs with j = 15. The sum gives the front
    // coefficient and the difference the mirrored one.
    for (int i = 1, j = order - 1; i < nc; ++i, --j) {
        a[i] = 0.5f * (f1[i] + f2[i]);
        a[j] = 0.5f * (f1[i] - f2[i]);
    }
    // The middle coefficient has no mirror partner, and f1[nc] was left out of the scaling loop
    // above, so the factor 1 + last is applied here.
    a[nc] = 0.5f * f1[nc] * (1.0f + last);
    a[order] = last;
}

// --- ISF quantisation ------------------------------------------------------------------------------

// The four best entries of a first-stage codebook, best first, lower index first on equal errors.
void first_stage(const float* x, const float* codebook, int width, int* best) {
    float error[4];
    for (int k = 0; k < 4; ++k) {
        error[k] = std::numeric_limits<float>::max();
        best[k] = 0;
    }
    for (int c = 0; c < 256; ++c) {
        float e = 0.0f;
        for (int i = 0; i < width; ++i) {
            const float t = x[i] - codebook[c * width + i];
            e += t * t;
        }
        // Inserts the entry into the ranked list by shifting worse ones down. The break matters:
        // without it the same entry would also take the lower places.
        for (int k = 0; k < 4; ++k) {
            if (e < error[k]) {
                for (int m = 3; m > k; --m) {
                    error[m] = error[m - 1];
                    best[m] = best[m - 1];
                }
                error[k] = e;
                best[k] = c;
                break;
            }
        }
    }
}

// Exhaustive nearest-neighbour search. Returns the squared error, so that callers can add up
// several parts, and passes the winner out through `index`; the strict comparison lets the lowest
// index win a tie.
float sub_vector(const float* x, const float* codebook, int width, int size, std::int16_t& index) {
    float best = std::numeric_limits<float>::max();
    index = 0;
    for (int c = 0; c < size; ++c) {
        float e = 0.0f;
        for (int i = 0; i < width; ++i) {
            const float t = x[i] - codebook[c * width + i];
            e += t * t;
        }
        if (e < best) {
            best = e;
            index = static_cast<std::int16_t>(c);
        }
    }
    return best;
}

// One second-stage codebook and the slice of the first-stage residual that it codes: `width`
// values starting at `first`, chosen among `size` entries.
struct split_stage {
    const float* codebook;
    int first, width, size;
};

// Picks the first-stage candidate whose second-stage error is smallest; writes its indices.
void quantise_split(const float* x, const float* stage1, int width, const split_stage* stages, int count,
                    std::int16_t& index1, std::int16_t* index2) {
    // Keeping four first-stage candidates costs four second-stage searches, but the nearest
    // first-stage entry need not give the smallest error after refinement.
    int candidates[4];
    first_stage(x, stage1, width, candidates);
    float best = std::numeric_limits<float>::max();
    for (int k = 0; k < 4; ++k) {
        // Sized for the wider of the two vector halves, 9 values; likewise `indices` has room for
        // at most three second-stage books.
        float r[9];
        for (int i = 0; i < width; ++i)
            r[i] = x[i] - stage1[candidates[k] * width + i];
        float total = 0.0f;
        std::int16_t indices[3];
        for (int s = 0; s < count; ++s)
            total += sub_vector(r + stages[s].first, stages[s].codebook, stages[s].width, stages[s].size,
                                indices[s]);
        if (total < best) {
            best = total;
            index1 = static_cast<std::int16_t>(candidates[k]);
            std::memcpy(index2, indices, count * sizeof(std::int16_t));
        }
    }
}

// Quantises the ISF vector and writes its indices. The result handed back in isf_q comes from the
// dequantiser run on those indices, so later stages use the values that the indices stand for, not
// the unquantised ones.
void quantise_isf(AmrwbEncoderState& st, const float* isf, bool bits36, std::int16_t* indices, i16* isf_q) {
    const analysis_tables& t = tables();
    float x[order];
    // Codes what remains after removing the mean and a prediction of one third of the previous
    // frame's residual. That residual is stored in integer ISF units, hence the extra division by
    // 2.56.
    for (int i = 0; i < order; ++i)
        x[i] = isf[i] - t.mean[i] - static_cast<float>(st.isf_residual[i]) / 3.0f / 2.56f;
    // The short form writes five indices of 8, 8, 7, 7 and 6 bits, 36 in total. The other writes
    // seven of 8, 8, 6, 7, 7, 5 and 5 bits, 46 in total. In both, the two first-stage indices come
    // first.
    if (bits36) {
        const split_stage low[2] = {{t.cb21_36, 0, 5, 128}, {t.cb22_36, 5, 4, 128}};
        const split_stage high[1] = {{t.cb23_36, 0, 7, 64}};
        quantise_split(x, t.cb1, 9, low, 2, indices[0], indices + 2);
        quantise_split(x + 9, t.cb2, 7, high, 1, indices[1], indices + 4);
    } else {
        const split_stage low[3] = {{t.cb21, 0, 3, 64}, {t.cb22, 3, 3, 128}, {t.cb23, 6, 3, 128}};
        const split_stage high[2] = {{t.cb24, 0, 3, 32}, {t.cb25, 3, 4, 32}};
        quantise_split(x, t.cb1, 9, low, 3, indices[0], indices + 2);
        quantise_split(x + 9, t.cb2, 7, high, 2, indices[1], indices + 5);
    }
    // Receives the same residual memory that the prediction above reads, so it has to run after
    // the search has finished with it.
    dequantise_isf(indices, bits36, st.isf_residual, isf_q);
    reorder_isf(isf_q, 128, order);
}

// --- Open-loop pitch -------------------------------------------------------------------------------

int open_loop_pitch(AmrwbEncoderState& st, const float* wsp, int n) {
    // Both weight pointers move down together with the lag. `favour` starts so that it reads entry
    // 98 exactly when t equals the median of recent lags, which centres that weighting on the
    // recent pitch.
    const std::int16_t* weights = correlation_weights + 198;
    const std::int16_t* favour = correlation_weights + 98 + open_loop_max - st.lag_median;
    const bool weighted = st.lag_median > 0 && st.weighting != 0;
    float best = -1e23f;
    int lag = 0;
    // Correlates the half-rate weighted speech with itself at lags from the largest down to 18.
    // wsp must have open_loop_max readable samples before it.
    for (int t = open_loop_max; t > open_loop_min; --t) {
        float r = dot(wsp, wsp - t, n) * static_cast<float>(*weights--);
        if (weighted)
            r *= static_cast<float>(*favour--);
        // Accepting equality while the lag falls makes the shorter lag win a tie. On silence the
        // correlations are zero and the result is lag 18, returned as 36.
        if (r >= best) {
            best = r;
            lag = t;
        }
    }

    // The buffer starts with open_loop_max filtered samples of history, so hp[i - lag] is valid
    // for the lag found above.
    float* hp = st.high_passed_weighted + open_loop_max;
    float* m = st.high_pass_weighted_memory; // x(n-1..n-3), y(n-1..n-3)
    for (int i = 0; i < n; ++i) {
        const float x0 = wsp[i];
        // Third-order recursive high-pass whose input coefficients sum to zero, so a constant
        // offset cannot inflate the correlation measured next.
        const float y0 = -0.8378706f * x0 + 2.5097556f * m[0] - 2.5097556f * m[1] + 0.8378706f * m[2] +
                         2.6443672f * m[3] - 2.350874f * m[4] + 0.70001155f * m[5];
        m[2] = m[1];
        m[1] = m[0];
        m[0] = x0;
        m[5] = m[4];
        m[4] = m[3];
        m[3] = y0;
        hp[i] = y0;
    }
    for (float& v : st.high_pass_weighted_memory)
        v = flush(v);
    // Normalised correlation at the chosen lag, close to 1 for strongly periodic speech and near 0
    // for noise. The small constant avoids dividing zero by zero in silence.
    float r0 = 0.0f, r1 = 0.0f, r2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        r0 += hp[i] * hp[i - lag];
        r1 += hp[i - lag] * hp[i - lag];
        r2 += hp[i] * hp[i];
    }
    st.open_loop_gain = r0 / (std::sqrt(r1 * r2) + 1e-5f);
    std::memmove(st.high_passed_weighted, st.high_passed_weighted + n, open_loop_max * sizeof(float));

    // Periodic blocks alone enter the lag history, and the median of the last five resists a
    // single doubled or halved lag. Otherwise the weight decays: 0.9, 0.81, then 0.729, so the
    // third aperiodic block in a row turns the median weighting off.
    if (st.open_loop_gain > 0.6f) {
        for (int i = 4; i > 0; --i)
            st.lag_history[i] = st.lag_history[i - 1];
        st.lag_history[0] = lag;
        int sorted[5];
        std::memcpy(sorted, st.lag_history, sizeof sorted);
        std::sort(sorted, sorted + 5);
        st.lag_median = sorted[2];
        st.adaptive_weight = 1.0f;
    } else {
        st.adaptive_weight *= 0.9f;
    }
    st.weighting = st.adaptive_weight >= 0.8f ? 1 : 0;
    amrwbVadTone(st.vad, st.open_loop_gain);
    // Lags are measured at half rate, so doubling converts them to 12.8 kHz samples. The lag
    // history and its median stay in half-rate units.
    return 2 * lag;
}

// --- Closed-loop pitch -----------------------------------------------------------------------------

float interpolate_correlation(const float* x, int fraction) {
    // Interpolates between samples in quarter steps. A negative fraction becomes a positive one
    // from the sample before: -1 is read as 3/4 past x[-1]. Four values on either side are used,
    // which is why the correlation is computed four lags beyond both ends of the range.
    if (fraction < 0) {
        fraction += 4;
        --x;
    }
    const float* c = correlation_interpolation;
    float s = 0.0f;
    for (int i = 0; i < 4; ++i)
        s += x[-i] * c[fraction + 4 * i] + x[1 + i] * c[4 - fraction + 4 * i];
    return s;
}

// Inclusive bounds; ranges built by range_around hold 16 integer lags.
struct lag_range {
    int min, max;
};

// Centres 16 lags on `lag`, 8 below and 7 above, then shifts the window inside the legal limits
// without shrinking it: 36 gives 34 to 49, and 230 gives 216 to 231. A relative pitch index
// depends on this fixed width.
lag_range range_around(int lag) {
    int lo = lag - 8;
    if (lo < pitch_min)
        lo = pitch_min;
    if (lo + 15 > pitch_max)
        lo = pitch_max - 15;
    return {lo, lo + 15};
}

// The lag (integer and quarter fraction) whose filtered past excitation best matches the target.
void closed_loop_pitch(const float* exc, const float* x, const float* h, lag_range range, bool absolute,
                       int mode, int& lag, int& fraction) {
    // From t1 upwards an absolute lag is coded as an integer, and from t2 in half steps. Modes 0
    // and 1 have no quarter-step region.
    const int t1 = mode <= 1 ? 92 : 160;
    const int t2 = mode <= 1 ? pitch_min : 128;
    const int lo = range.min - 4, hi = range.max + 4;
    float corr_buffer[16 + 8 + 1];
    // Offset so that corr can be indexed directly by lag.
    float* corr = corr_buffer - lo;
    float y[subframe];
    // For lags shorter than a subframe this vector runs past exc[0] into the current subframe. The
    // caller has filled that with the LP residual, which stands in for excitation not yet coded.
    int k = -lo;
    for (int n = 0; n < subframe; ++n) {
        float s = 0.0f;
        for (int i = 0; i <= n; ++i)
            s += exc[k + i] * h[n - i];
        y[n] = s;
    }
    for (int t = lo; t <= hi; ++t) {
        // Dividing by the root of the energy compares the shapes of the candidates, not their
        // loudness; the constant protects against an empty past.
        corr[t] = dot(x, y, subframe) / std::sqrt(dot(y, y, subframe) + 0.01f);
        // Moving to the next lag prepends one older sample, so the filtered vector is updated by
        // shifting and adding that sample's response, with no new convolution. The descending loop
        // keeps y[n - 1] old until it is read.
        if (t != hi) {
            --k;
            for (int n = subframe - 1; n > 0; --n)
                y[n] = y[n - 1] + exc[k] * h[n];
            y[0] = exc[k] * h[0];
        }
    }
    lag = range.min;
    for (int t = range.min + 1; t <= range.max; ++t) {
        if (corr[t] > corr[lag])
            lag = t;
    }
    fraction = 0;
    // Long absolute lags carry no fraction in the index, so refining them would pick a value that
    // cannot be transmitted.
    if (absolute && lag >= t1)
        return;
    // Half resolution tries fractions -2, 0 and 2; quarter resolution tries -3 to 3.
    const bool half = mode <= 1 || (absolute && lag >= t2);
    const int step = half ? 2 : 1;
    int f = half ? -2 : -3;
    // No negative fraction at the lower edge: it would lead to a lag below range.min, and the
    // index would go negative.
    if (lag == range.min)
        f = 0;
    float best = interpolate_correlation(&corr[lag], f);
    fraction = f;
    for (int i = f + step; i <= 3; i += step) {
        const float v = interpolate_correlation(&corr[lag], i);
        if (v > best) {
            best = v;
            fraction = i;
        }
    }
    // Leaves the fraction in 0 to 3: lag 50 with fraction -1 becomes lag 49 with fraction 3.
    if (fraction < 0) {
        fraction += 4;
        --lag;
    }
}

// Maps a lag to its transmitted index. A relative index counts steps from range.min: 32 half steps
// in modes 0 and 1, 64 quarter steps above.
int pitch_index(int lag, int fraction, bool absolute, int mode, lag_range range) {
    if (mode <= 1) {
        if (!absolute)
            return (lag - range.min) * 2 + fraction / 2;
        // Lags 34 to 91 in half steps take indices 0 to 115, and integer lags 92 to 231 take 116
        // to 255, filling 8 bits.
        return lag < 92 ? (lag - pitch_min) * 2 + fraction / 2 : lag - 92 + 116;
    }
    if (!absolute)
        return (lag - range.min) * 4 + fraction;
    // Lags 34 to 127 in quarter steps take 0 to 375, lags 128 to 159 in half steps take 376 to
    // 439, and integer lags up to 231 take 440 to 511, filling 9 bits. The boundaries must match
    // those in closed_loop_pitch.
    if (lag < 128)
        return (lag - pitch_min) * 4 + fraction;
    if (lag < 160)
        return (lag - 128) * 2 + fraction / 2 + 376;
    return lag - 160 + 440;
}

// --- Algebraic codebook ----------------------------------------------------------------------------

using correlation_matrix = float[subframe][subframe];

// Correlations of the impulse response shifted to every pair of positions, signed. A pulse's own
// energy counts half (the searches maximise correlation^2 over half the energy); two pulses on one
// position still meet with the full diagonal.
void correlate(const float* h, const float* sign, correlation_matrix& rr) {
    // P[k][m] = sum over n <= m of h(n) h(n + k); rr(a, b) for a <= b is P[b - a][63 - b].
    float cumulative[subframe][subframe];
    // Running sums over each diagonal supply the entries for all position pairs without separate
    // convolutions. As an example, the pair (10, 12) reads cumulative[2][51].
    for (int k = 0; k < subframe; ++k) {
        float s = 0.0f;
        for (int m = 0; m + k < subframe; ++m) {
            s += h[m] * h[m + k];
            cumulative[k][m] = s;
        }
    }
    for (int a = 0; a < subframe; ++a) {
        // No sign is needed on the diagonal, since a sign times itself is 1.
        rr[a][a] = cumulative[0][subframe - 1 - a];
        for (int b = a + 1; b < subframe; ++b) {
            const float v = cumulative[b - a][subframe - 1 - b] * sign[a] * sign[b];
            rr[a][b] = rr[b][a] = v;
        }
    }
}

// Signs and preselection scores of every position from the residual-domain and backward targets.
void pulse_signs(const float* c, float* d, float mix, float* sign, float* score) {
    // Scales the residual-domain target to the energy of the backward target before mixing them.
    // Adding 1 to both energies keeps the ratio finite when either vector is zero.
    const float k = std::sqrt((1.0f + dot(d, d, subframe)) / (1.0f + dot(c, c, subframe)));
    for (int n = 0; n < subframe; ++n) {
        const float s = k * c[n] + mix * d[n];
        // Fixes one sign per position before the search. d is multiplied by it in place and
        // correlate puts it into the matrix, so the searches can treat pulses as positive.
        sign[n] = s >= 0.0f ? 1.0f : -1.0f;
        d[n] *= sign[n];
        score[n] = std::fabs(s);
    }
}

void build_code(const int* positions, int count, const float* sign, const float* h, i16* code, float* y) {
    std::memset(code, 0, subframe * sizeof(i16));
    std::memset(y, 0, subframe * sizeof(float));
    for (int p = 0; p < count; ++p) {
        const int i = positions[p];
        const float s = sign[i];
        // A pulse adds 512, or 1.0 in Q9, to `code`, while `y` receives the filtered pulse at unit
        // height. Pulses that share a position add up.
        code[i] = static_cast<i16>(code[i] + (s > 0.0f ? 512 : -512));
        for (int n = i; n < subframe; ++n)
            y[n] += s * h[n - i];
    }
}

// Finds the best pair of one even and one odd position by trying all 32 x 32 combinations, and
// returns the 12-bit codeword. The array d is altered by the sign step.
i16 search_2_tracks(const float* c, float* d, const float* h, i16* code, float* y) {
    float sign[subframe], score[subframe];
    pulse_signs(c, d, 2.0f, sign, score);
    correlation_matrix rr;
    correlate(h, sign, rr);
    float best_sq = -1.0f, best_alp = 1.0f;
    int best0 = 0, best1 = 1;
    for (int i0 = 0; i0 < subframe; i0 += 2) {
        for (int i1 = 1; i1 < subframe; i1 += 2) {
            const float ps = d[i0] + d[i1];
            const float sq = ps * ps;
            const float alp = 0.5f * (rr[i0][i0] + rr[i1][i1]) + rr[i0][i1];
            // Compares sq / alp by cross-multiplication, which avoids a division per pair.
            // Starting best_sq at -1 makes any first pair with positive energy win.
            if (sq * best_alp > best_sq * alp) {
                best_sq = sq;
                best_alp = alp;
                best0 = i0;
                best1 = i1;
            }
        }
    }
    const int positions[2] = {best0, best1};
    build_code(positions, 2, sign, h, code, y);
    // Bits 0 to 4 hold the odd pulse's position and bit 5 its sign; bits 6 to 10 and 11 do the
    // same for the even pulse. Position 6 positive with position 9 negative gives (3 << 6) + 4 +
    // 32 = 228.
    int index = ((best0 >> 1) << 6) + (best1 >> 1);
    if (sign[best0] < 0.0f)
        index += 1 << 11;
    if (sign[best1] < 0.0f)
        index += 1 << 5;
    return static_cast<i16>(index);
}

// Joint coding of k signed pulses on the 16 positions of a track (position + 16 when negative).
constexpr int sign_bit = 16;

// Takes n + 1 bits: position below, sign above. With n = 4, a negative pulse at 5 becomes 21. The
// sign is read from bit 16 whatever n is, so callers may drop high position bits without losing
// it.
i32 quant_1p(int p, int n) {
    i32 index = p & ((1 << n) - 1);
    if (p & sign_bit)
        index += 1 << n;
    return index;
}

// Packs two signed pulses into 2n + 1 bits by letting the order of the positions tell whether the
// signs agree. With n = 4, +3 and +7 give (3 << 4) + 7 = 55, while +3 and -7 swap the order and
// store the sign of -7: (7 << 4) + 3 + 256 = 371. Opposite signs on one position cannot be
// expressed; they do not arise because signs are fixed per position.
i32 quant_2p(int p1, int p2, int n) {
    const int mask = (1 << n) - 1;
    i32 index;
    if (((p2 ^ p1) & sign_bit) == 0) {
        index =
            (p1 & mask) <= (p2 & mask) ? ((p1 & mask) << n) + (p2 & mask) : ((p2 & mask) << n) + (p1 & mask);
        if (p1 & sign_bit)
            index += 1 << (2 * n);
    } else if ((p1 & mask) <= (p2 & mask)) {
        index = ((p2 & mask) << n) + (p1 & mask);
        if (p2 & sign_bit)
            index += 1 << (2 * n);
    } else {
        index = ((p1 & mask) << n) + (p2 & mask);
        if (p1 & sign_bit)
            index += 1 << (2 * n);
    }
    return index;
}

// Of three pulses at least two lie in the same half of the track. That pair needs n - 1 position
// bits per pulse plus one shared bit for the half, and the third is coded alone on top, 3n + 1
// bits in total, or 13 for n = 4.
i32 quant_3p(int p1, int p2, int p3, int n) {
    const int half = 1 << (n - 1);
    i32 index;
    if (((p1 ^ p2) & half) == 0) {
        index = quant_2p(p1, p2, n - 1) + ((p1 & half) << n) + (quant_1p(p3, n) << (2 * n));
    } else if (((p1 ^ p3) & half) == 0) {
        index = quant_2p(p1, p3, n - 1) + ((p1 & half) << n) + (quant_1p(p2, n) << (2 * n));
    } else {
        index = quant_2p(p2, p3, n - 1) + ((p2 & half) << n) + (quant_1p(p1, n) << (2 * n));
    }
    return index;
}

// Same pairing as quant_3p, but the two pulses left over are coded together above bit 2n, giving
// 4n + 1 bits.
i32 quant_4p_plus1(int p1, int p2, int p3, int p4, int n) {
    const int half = 1 << (n - 1);
    i32 index;
    if (((p1 ^ p2) & half) == 0) {
        index = quant_2p(p1, p2, n - 1) + ((p1 & half) << n) + (quant_2p(p3, p4, n) << (2 * n));
    } else if (((p1 ^ p3) & half) == 0) {
        index = quant_2p(p1, p3, n - 1) + ((p1 & half) << n) + (quant_2p(p2, p4, n) << (2 * n));
    } else {
        index = quant_2p(p2, p3, n - 1) + ((p2 & half) << n) + (quant_2p(p1, p4, n) << (2 * n));
    }
    return index;
}

// Sorts the pulses into the lower (a) and upper (b) half of the track; returns how many are in a.
int split_halves(const int* p, int count, int n, int* a, int* b) {
    const int half = 1 << (n - 1);
    int na = 0, nb = 0;
    for (int k = 0; k < count; ++k) {
        if ((p[k] & half) == 0)
            a[na++] = p[k];
        else
            b[nb++] = p[k];
    }
    return na;
}

// Codes four pulses in 4n bits, 16 for n = 4. The top two bits tell how many pulses lie in the
// lower half, and each half is then coded with one position bit fewer.
i32 quant_4p(const int* p, int n) {
    const int n1 = n - 1;
    int a[4], b[4];
    const int na = split_halves(p, 4, n, a, b);
    i32 index = 0;
    switch (na) {
    case 0:
        // Zero and four pulses in the lower half both leave 0 in the two count bits, so bit 4n - 3
        // marks the case where the four lie in the upper half.
        index = (1 << (4 * n - 3)) + quant_4p_plus1(b[0], b[1], b[2], b[3], n1);
        break;
    case 1:
        index = (quant_1p(a[0], n1) << (3 * n1 + 1)) + quant_3p(b[0], b[1], b[2], n1);
        break;
    case 2:
        index = (quant_2p(a[0], a[1], n1) << (2 * n1 + 1)) + quant_2p(b[0], b[1], n1);
        break;
    case 3:
        index = (quant_3p(a[0], a[1], a[2], n1) << n) + quant_1p(b[0], n1);
        break;
    default:
        index = quant_4p_plus1(a[0], a[1], a[2], a[3], n1);
        break;
    }
    return index + ((na & 3) << (4 * n - 2));
}

// Codes five pulses in 5n bits, 20 for n = 4. One half holds at least three: three of those take
// the shorter code, the other two a full-width pair code, and the top bit is set when the majority
// is in the upper half.
i32 quant_5p(const int* p, int n) {
    const int n1 = n - 1;
    int a[5], b[5];
    const int na = split_halves(p, 5, n, a, b);
    switch (na) {
    case 0:
        return (1 << (5 * n - 1)) + (quant_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + quant_2p(b[3], b[4], n);
    case 1:
        return (1 << (5 * n - 1)) + (quant_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + quant_2p(b[3], a[0], n);
    case 2:
        return (1 << (5 * n - 1)) + (quant_3p(b[0], b[1], b[2], n1) << (2 * n + 1)) + quant_2p(a[0], a[1], n);
    case 3:
        return (quant_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + quant_2p(b[0], b[1], n);
    case 4:
        return (quant_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + quant_2p(a[3], b[0], n);
    default:
        return (quant_3p(a[0], a[1], a[2], n1) << (2 * n + 1)) + quant_2p(a[3], a[4], n);
    }
}

// Codes six pulses in 6n - 2 bits, 22 for n = 4. The top two bits hold the number of pulses in the
// less populated half, and bit 6n - 5 is set when the upper half has the majority. An even 3-3
// split needs no majority flag and uses that bit for data.
i32 quant_6p(const int* p, int n) {
    const int n1 = n - 1;
    int a[6], b[6];
    const int na = split_halves(p, 6, n, a, b);
    i32 index = 0;
    int code = na;
    switch (na) {
    case 0:
        index = (1 << (6 * n - 5)) + (quant_5p(b, n1) << n) + quant_1p(b[5], n1);
        break;
    case 1:
        index = (1 << (6 * n - 5)) + (quant_5p(b, n1) << n) + quant_1p(a[0], n1);
        break;
    case 2:
        index = (1 << (6 * n - 5)) + (quant_4p(b, n1) << (2 * n1 + 1)) + quant_2p(a[0], a[1], n1);
        break;
    case 3:
        index = (quant_3p(a[0], a[1], a[2], n1) << (3 * n1 + 1)) + quant_3p(b[0], b[1], b[2], n1);
        break;
    case 4:
        code = 2;
        index = (quant_4p(a, n1) << (2 * n1 + 1)) + quant_2p(b[0], b[1], n1);
        break;
    case 5:
        code = 1;
        index = (quant_5p(a, n1) << n) + quant_1p(b[0], n1);
        break;
    default:
        code = 0;
        index = (quant_5p(a, n1) << n) + quant_1p(a[5], n1);
        break;
    }
    return index + ((code & 3) << (6 * n - 4));
}

// Search effort per mode: the first `fixed` pulses go straight to top-ranked positions, and the
// rest are placed in pairs, trying candidates[stage] positions for the first of each pair. Those
// counts may not exceed 8, the length of the ranked lists.
struct search_setting {
    int bits, pulses, iterations, fixed;
    float mix;
    int stages;
    int candidates[10];
};

// Indexed by mode - 1. The last two rows share the 88-bit codebook and differ in the number of
// iterations.
constexpr search_setting search_settings[8] = {
    {20, 4, 4, 0, 2.0f, 2, {4, 8}},
    {36, 8, 4, 2, 1.0f, 3, {4, 8, 8}},
    {44, 10, 4, 2, 1.0f, 4, {4, 6, 8, 8}},
    {52, 12, 4, 4, 1.0f, 4, {4, 6, 8, 8}},
    {64, 16, 3, 4, 0.8f, 6, {4, 4, 6, 6, 8, 8}},
    {72, 18, 3, 4, 0.75f, 7, {2, 3, 4, 5, 6, 7, 8}},
    {88, 24, 2, 4, 0.5f, 10, {2, 2, 3, 4, 5, 6, 7, 8, 8, 8}},
    {88, 24, 1, 4, 0.5f, 10, {2, 2, 3, 4, 5, 6, 7, 8, 8, 8}},
};

// Iteration k starts reading at entry 4 * k, so it opens on a different track (0, 1, 2, 3) and the
// greedy placement gets a new starting point.
constexpr int track_order[36] = {0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1,
                                 2, 3, 1, 2, 3, 0, 2, 3, 0, 1, 3, 0, 1, 2, 0, 1, 2, 3};

// Depth-first pulse-pair search over 4 tracks of 16 positions; writes the codebook words of the mode.
void search_4_tracks(int mode, const float* c, float* d, const float* h, i16* code, float* y, i16* words) {
    // Requires a mode from 1 to 8; mode 0 uses the two-track search.
    const search_setting& cfg = search_settings[mode - 1];
    float sign[subframe], score[subframe];
    pulse_signs(c, d, cfg.mix, sign, score);

    // The eight most promising positions of each track by score, best first, with ties going to
    // the lower position.
    int ranked[4][8];
    for (int t = 0; t < 4; ++t) {
        bool taken[16] = {};
        for (int r = 0; r < 8; ++r) {
            int best = -1;
            for (int k = 0; k < 16; ++k) {
                if (!taken[k] && (best < 0 || score[t + 4 * k] > score[t + 4 * best]))
                    best = k;
            }
            taken[best] = true;
            ranked[t][r] = t + 4 * best;
        }
    }
    correlation_matrix rr;
    correlate(h, sign, rr);

    int best_positions[24] = {};
    float best_ps2 = -1.0f, best_alp = 1.0f;
    for (int k = 0; k < cfg.iterations; ++k) {
        int tracks[24];
        for (int p = 0; p < cfg.pulses; ++p)
            tracks[p] = track_order[4 * k + p];
        // With 10 or 18 pulses the count is not a multiple of four. Pinning the last pair to
        // tracks 0 and 1 keeps the split at 3, 3, 2, 2 or 5, 5, 4, 4 in each iteration, so the
        // codes add up to 13 + 13 + 9 + 9 = 44 or 20 + 20 + 16 + 16 = 72 bits.
        if (cfg.bits == 44) {
            tracks[8] = 0;
            tracks[9] = 1;
        } else if (cfg.bits == 72) {
            tracks[16] = 0;
            tracks[17] = 1;
        }
        int positions[24];
        float ps = 0.0f, alp = 0.0f;
        for (int p = 0; p < cfg.fixed; ++p) {
            const int i = ranked[tracks[p]][0];
            positions[p] = i;
            ps += d[i];
            alp += 0.5f * rr[i][i];
            // Energy grows by half the new pulse's own term plus its full cross term with each
            // pulse already placed.
            for (int q = 0; q < p; ++q)
                alp += rr[i][positions[q]];
        }
        for (int p = cfg.fixed, stage = 0; p < cfg.pulses; p += 2, ++stage) {
            // Correlation of every position with the pulses placed so far.
            float with_placed[subframe];
            // Precomputes what a pulse at each position would add to the energy, so the pair loops
            // below add just the cross term of the two new pulses.
            for (int i = 0; i < subframe; ++i) {
                float s = 0.5f * rr[i][i];
                for (int q = 0; q < p; ++q)
                    s += rr[i][positions[q]];
                with_placed[i] = s;
            }
            const int track0 = tracks[p], track1 = tracks[p + 1];
            float stage_sq = -1.0f, stage_alp = 1.0f;
            int best0 = ranked[track0][0], best1 = track1;
            for (int r = 0; r < cfg.candidates[stage]; ++r) {
                const int i0 = ranked[track0][r];
                const float ps1 = ps + d[i0];
                const float alp1 = alp + with_placed[i0];
                // The second pulse of a pair tries the 16 positions of its track, while the first
                // is limited to the ranked candidates.
                for (int i1 = track1; i1 < subframe; i1 += 4) {
                    const float ps2 = ps1 + d[i1];
                    const float alp2 = alp1 + with_placed[i1] + rr[i0][i1];
                    const float sq = ps2 * ps2;
                    if (stage_alp * sq > stage_sq * alp2) {
                        stage_sq = sq;
                        stage_alp = alp2;
                        best0 = i0;
                        best1 = i1;
                    }
                }
            }
            // The pair is now final for this iteration; later stages build on its sums and do not
            // revisit it.
            positions[p] = best0;
            positions[p + 1] = best1;
            ps += d[best0] + d[best1];
            alp = stage_alp;
        }
        const float ps2 = ps * ps;
        // The first iteration is accepted unconditionally so that best_positions holds a real
        // result even if its score is zero.
        if (k == 0 || best_alp * ps2 > best_ps2 * alp) {
            best_ps2 = ps2;
            best_alp = alp;
            std::memcpy(best_positions, positions, cfg.pulses * sizeof(int));
        }
    }
    build_code(best_positions, cfg.pulses, sign, h, code, y);

    for (int t = 0; t < 4; ++t) {
        int pulses[6];
        int count = 0;
        for (int p = 0; p < cfg.pulses; ++p) {
            const int i = best_positions[p];
            // The low two bits of a position name its track and the rest its place there: position
            // 22 is place 5 on track 2. A negative sign adds 16, the form the quantisers expect.
            if ((i & 3) == t)
                pulses[count++] = (i >> 2) + (sign[i] < 0.0f ? sign_bit : 0);
        }
        i32 index = 0;
        switch (count) {
        case 1:
            index = quant_1p(pulses[0], 4);
            break;
        case 2:
            index = quant_2p(pulses[0], pulses[1], 4);
            break;
        case 3:
            index = quant_3p(pulses[0], pulses[1], pulses[2], 4);
            break;
        case 4:
            index = quant_4p(pulses, 4);
            break;
        case 5:
            index = quant_5p(pulses, 4);
            break;
        default:
            index = quant_6p(pulses, 4);
            break;
        }
        if (mode <= 4) {
            words[t] = static_cast<i16>(index);
        } else {
            // An index longer than 13 bits is sent as two words, the high part in t and the low
            // part in t + 4. Four pulses split as 2 + 14 bits, five as 10 + 10 and six as 11 + 11.
            const int low_bits = count == 4 ? 14 : count == 5 ? 10 : 11;
            words[t] = static_cast<i16>(index >> low_bits);
            words[t + 4] = static_cast<i16>(index & ((1 << low_bits) - 1));
        }
    }
}

// --- Gains -----------------------------------------------------------------------------------------

struct quantised_gains {
    i16 pitch; // Q14
    i32 code;  // Q16
    // The same pitch gain in float, for the float side of the subframe loop.
    float pitch_f;
};

// Chooses pitch gain and code gain correction together from one codebook, returns the index and
// updates the code gain predictor. `g` holds the coefficients of the weighted error as a quadratic
// in the two gains, so no signal has to be filtered per entry.
i16 quantise_gains(AmrwbEncoderState& st, const i16* code, const float* g, float pitch_gain, bool clip,
                   int bits, quantised_gains& out) {
    i16 exp;
    i32 energy = dot_product12(code, code, subframe, exp);
    float code_energy = 0.0f;
    for (int n = 0; n < subframe; ++n) {
        const float v = static_cast<float>(code[n]) / 512.0f;
        code_energy += v * v;
    }
    const float energy_db = 10.0f * std::log10(code_energy / static_cast<float>(subframe));
    // The code is in Q9, so its energy carries 2^18, and averaging over 64 samples takes another
    // 2^6: 18 + 6 = 24.
    exp = static_cast<i16>(exp - 24);
    inverse_sqrt_norm(energy, exp);
    // The 3 bits taken off here are given back by the final shift of out.code.
    const i16 innovation_gain = extract_h(shl32(energy, static_cast<i16>(exp - 3)));

    // Predicted code energy in dB, Q8: a 30 dB base plus a weighted sum of the last four quantised
    // corrections.
    i32 acc_ = shl32(deposit_h(30), 8);
    for (int i = 0; i < 4; ++i)
        acc_ = mac32(acc_, gain_prediction[i], st.past_energy[i]);
    i16 predicted = extract_h(acc_);
    // The gain the predictor expects for this code. Codebook entries hold a correction factor to
    // it, so loudness changes need few bits.
    const float g0 = std::pow(10.0f, (static_cast<float>(predicted) / 256.0f - energy_db) / 20.0f);

    const i16* table = bits == 6 ? gain_codebook6 : gain_codebook7;
    int start = 0, size = 64;
    if (bits == 6) {
        if (clip)
            size = 48;
    } else {
        const int count = clip ? 37 : 64;
        // Seven bits address 128 entries, but 64 of them are searched. The window starts at the
        // count of reference entries that the unquantised pitch gain exceeds: exceeding 10 of them
        // searches entries 10 to 73. Clipping limits the start to 37, which keeps out the last
        // entries.
        for (int i = 0; i < count; ++i) {
            if (pitch_gain > static_cast<float>(table[(32 + i) * 2]) / 16384.0f)
                ++start;
        }
    }
    float best = std::numeric_limits<float>::max();
    int index = start;
    for (int i = start; i < start + size; ++i) {
        const float gp = static_cast<float>(table[i * 2]) / 16384.0f;
        const float gc = static_cast<float>(table[i * 2 + 1]) / 2048.0f * g0;
        // Squared weighted error less the target's constant energy, so it can be negative; the
        // comparison is unaffected.
        const float e = g[0] * gp * gp + g[1] * gp + g[2] * gc * gc + g[3] * gc + g[4] * gp * gc;
        if (e < best) {
            best = e;
            index = i;
        }
    }

    // 5443 / 32768 is log2(10) / 20, which turns dB into a base-2 exponent in Q16. A prediction of
    // 30 dB (7680) gives 326580, or 4.98, and 2^4.98 is about 31.6, the linear gain.
    acc_ = (static_cast<i32>(predicted) * 5443) >> 7;
    i16 exp_predicted, fraction;
    to_dpf(acc_, exp_predicted, fraction);
    predicted = static_cast<i16>(power_of_2(14, fraction));
    exp_predicted = static_cast<i16>(exp_predicted - 14);
    const i16 gamma = table[index * 2 + 1];
    out.pitch = table[index * 2];
    out.pitch_f = static_cast<float>(out.pitch) / 16384.0f;
    i32 gain_code = shl32(mul32(gamma, predicted), static_cast<i16>(exp_predicted + 4));
    i16 hi, lo;
    to_dpf(gain_code, hi, lo);
    out.code = shl32(mul_32by16(hi, lo, innovation_gain), 3);

    // The history runs newest first, so it is shifted from the old end before entry 0 is
    // overwritten.
    st.past_energy[3] = st.past_energy[2];
    st.past_energy[2] = st.past_energy[1];
    st.past_energy[1] = st.past_energy[0];
    i16 e, f;
    // Stores the correction in dB for the next prediction. Entries are Q11, so 2048 means 1.0; its
    // log2 of 11 minus 11 gives 0 dB. 24660 is 6.02, the dB in a doubling, times 4096.
    log2_of(gamma, e, f);
    e = static_cast<i16>(e - 11);
    st.past_energy[0] = static_cast<i16>(mul_32by16(e, f, 24660) >> 3);
    return static_cast<i16>(index);
}

// --- High band of 23.85 kbit/s ---------------------------------------------------------------------

i16 high_band_gain_index(AmrwbEncoderState& st, const float* aq, const float* excitation,
                         const std::int16_t* input, int vad_flag) {
    // Chooses the 4-bit level of the band above the core. It synthesises the low band, shapes
    // random noise the way the high band is generated, and picks a gain either from the measured
    // input energy or from the spectral tilt. The filter memories used here belong to this path,
    // so it has to run for each subframe in order.
    float synthesised[subframe];
    synthesis(aq, excitation, synthesised, subframe, st.high_synthesis_memory, true);
    deemphasise(synthesised, subframe, st.high_deemphasis_memory);
    high_pass50(synthesised, subframe, st.high_pass50_memory);

    float noise[subframe16k];
    float noise_energy = 0.01f;
    for (float& v : noise) {
        v = static_cast<float>(next_random(st.noise_seed));
        noise_energy += v * v;
    }
    const float excitation_energy = 0.01f + dot(excitation, excitation, subframe);
    // Gives the 80 noise samples the total energy of the 64 excitation samples. The 0.01 floors
    // keep the ratio finite.
    const float scale = std::sqrt(excitation_energy / noise_energy);
    for (float& v : noise)
        v *= scale;

    high_pass400(synthesised, subframe, st.high_pass400_memory);
    float r0 = 0.001f, r1 = 0.001f;
    for (int n = 0; n < subframe; ++n)
        r0 += synthesised[n] * synthesised[n];
    for (int n = 1; n < subframe; ++n)
        r1 += synthesised[n] * synthesised[n - 1];
    // r1 / r0 nears 1 when low frequencies dominate, leaving little high band; a noise-like signal
    // gives a gain near 1. A ratio of 0.8 yields 0.2, or 0.25 when no speech is detected.
    float tilt_gain = 1.0f - r1 / r0;
    if (vad_flag == 0)
        tilt_gain *= 1.25f;
    tilt_gain = std::clamp(tilt_gain, 0.1f, 1.0f);

    float weighted[order + 1];
    weight(aq, 0.6f, weighted);
    // Shapes the noise in place with a softened copy of the LP envelope, over 80 samples since
    // this stage runs at 16 kHz.
    synthesis(weighted, noise, noise, subframe16k, st.high_weighting_memory, true);

    float taps[31];
    for (int k = 0; k < 30; ++k)
        taps[k] = static_cast<float>(fir_6k_7k[k]) / 32768.0f;
    // The table supplies 30 taps; the 31st mirrors the first, as the filter is symmetric.
    taps[30] = taps[0];
    // Returns the energy of the filtered block and advances the memory it is given. Input speech
    // and noise need separate memories, as both are continuous signals of their own.
    auto band_pass = [&](const float* x, float* memory) {
        float buffer[30 + subframe16k];
        std::memcpy(buffer, memory, 30 * sizeof(float));
        std::memcpy(buffer + 30, x, subframe16k * sizeof(float));
        float energy = 0.001f;
        for (int n = 0; n < subframe16k; ++n) {
            float s = 0.0f;
            for (int k = 0; k < 31; ++k)
                s += taps[k] * buffer[n + 30 - k];
            s *= 0.25f;
            energy += s * s;
        }
        for (int k = 0; k < 30; ++k)
            memory[k] = flush(buffer[subframe16k + k]);
        return energy;
    };
    float speech[subframe16k];
    for (int n = 0; n < subframe16k; ++n)
        speech[n] = static_cast<float>(input[n]);
    const float speech_band = band_pass(speech, st.band_pass_input);
    const float noise_band = band_pass(noise, st.band_pass_excitation);
    // Ratio of band energies, so the common 0.25 factor inside the filter has practically no
    // influence.
    const float band_gain = std::sqrt(speech_band / noise_band);

    // The measured gain applies while the DTX hangover counter is above 6; below that the tilt
    // estimate takes over.
    const float gain = st.dtx.hangover > 6 ? band_gain : tilt_gain;
    static constexpr float levels[16] = {0.2212f, 0.2852f, 0.3416f, 0.3954f, 0.4532f, 0.5114f,
                                         0.5691f, 0.6265f, 0.6842f, 0.7450f, 0.8173f, 0.9060f,
                                         1.0236f, 1.1996f, 1.4825f, 1.9976f};
    int index = 0;
    float best = std::numeric_limits<float>::max();
    for (int i = 0; i < 16; ++i) {
        const float e = (gain - levels[i]) * (gain - levels[i]);
        if (e < best) {
            best = e;
            index = i;
        }
    }
    return static_cast<i16>(index);
}

// Least-squares gain of y towards x, held within 0 to 1.2. A silent y would divide by zero and
// gets 1. The clip flag lowers the ceiling to 0.95.
float pitch_gain_of(const float* x, const float* y, bool clip) {
    const float yy = dot(y, y, subframe);
    float g = yy == 0.0f ? 1.0f : dot(x, y, subframe) / yy;
    g = std::clamp(g, 0.0f, 1.2f);
    if (clip)
        g = std::min(g, 0.95f);
    return g;
}

// Causal convolution cut off at the subframe end, starting from zero state.
void convolve(const float* x, const float* h, float* y) {
    for (int n = 0; n < subframe; ++n) {
        float s = 0.0f;
        for (int i = 0; i <= n; ++i)
            s += x[i] * h[n - i];
        y[n] = s;
    }
}

// Returns 2 to the minus q, the factor that turns integer excitation stored with scaling q into
// true amplitude: q = 3 gives 0.125.
float power2(int q) {
    return std::ldexp(1.0f, -q);
}

} // namespace

// A partial reset clears the memories tied to coded speech: excitation, synthesis, ISF residual
// and gain smoothing. A full reset also clears the analysis histories, the VAD and the DTX state.
// After a SID frame the partial form is used, so the signal histories go on without a break.
void amrwbEncoderReset(AmrwbEncoderState& st, bool full) {
    if (full) {
        std::memset(st.speech_history, 0, sizeof st.speech_history);
        std::memset(st.weighted_history, 0, sizeof st.weighted_history);
        std::memset(st.decimation_memory, 0, sizeof st.decimation_memory);
        std::memset(st.high_pass_memory, 0, sizeof st.high_pass_memory);
        st.preemphasis_memory = 0.0f;
        st.deemphasis_memory = 0.0f;
        std::memset(st.decimation2_memory, 0, sizeof st.decimation2_memory);
        std::memset(st.high_passed_weighted, 0, sizeof st.high_passed_weighted);
        std::memset(st.high_pass_weighted_memory, 0, sizeof st.high_pass_weighted_memory);
        st.open_loop_gain = 0.0f;
        st.adaptive_weight = 0.0f;
        st.weighting = 0;
        // In half-rate units, so 40 means a pitch lag of 80 samples.
        for (int& lag : st.lag_history)
            lag = 40;
        st.lag_median = 40;
        // Evenly spaced ISPs describe a nearly flat spectrum, a neutral start for interpolation
        // and for the root-search fallback.
        for (int k = 0; k < order - 1; ++k)
            st.isp[k] = static_cast<float>(std::cos((k + 1) * std::numbers::pi / 16.0));
        st.isp[order - 1] = 0.045f;
        std::memcpy(st.isp_q, initial_isp, sizeof st.isp_q);
        for (int k = 0; k < order - 1; ++k)
            st.previous_isf[k] = 400.0f * static_cast<float>(k + 1);
        st.previous_isf[order - 1] = 1500.0f;
        for (auto& e : st.past_energy)
            e = -14336;
        for (auto& s : st.subframe_scaling)
            s = 8;
        st.excitation_scaling = 8;
        std::memset(st.high_synthesis_memory, 0, sizeof st.high_synthesis_memory);
        std::memset(st.high_weighting_memory, 0, sizeof st.high_weighting_memory);
        st.high_deemphasis_memory = 0.0f;
        std::memset(st.high_pass50_memory, 0, sizeof st.high_pass50_memory);
        std::memset(st.high_pass400_memory, 0, sizeof st.high_pass400_memory);
        std::memset(st.band_pass_excitation, 0, sizeof st.band_pass_excitation);
        std::memset(st.band_pass_input, 0, sizeof st.band_pass_input);
        st.noise_seed = 21845;
        st.noise_flag = 0;
        amrwbVadReset(&st.vad);
        amrwbDtxReset(&st.dtx);
    }
    std::memset(st.isf_residual, 0, sizeof st.isf_residual);
    std::memset(st.excitation, 0, sizeof st.excitation);
    std::memset(st.synthesis_memory, 0, sizeof st.synthesis_memory);
    st.weighted_error = 0.0f;
    st.code_tilt = 0;
    // Tells the next speech frame to take its own quantised ISPs as the previous ones, since none
    // are usable yet.
    st.first_frame = 1;
    st.isf_distance = 120.0f;
    st.pitch_gain = 0.6f;
    st.gain_threshold = 0.0f;
}

// Encodes one frame into parameter words. `mode` is read and written: with DTX it can come back as
// the SID mode. In a speech frame prm[0] is the VAD flag and the rest follows in transmission
// order. Returns 0, or -1 for a mode outside 0 to 8 that is not SID. The exits after analysis
// shift the speech histories, so the next frame lines up in each case.
int amrwbEncodeParameters(std::int16_t& mode, const std::int16_t* input, std::int16_t* prm,
                          AmrwbEncoderState& st, int dtx) {
    const int requested_mode = mode;

    // Pre-processing into the analysis buffer: decimation, 50 Hz high-pass, pre-emphasis.
    float buffer[window_length];
    std::memcpy(buffer, st.speech_history, sizeof st.speech_history);
    float in[frame16k];
    for (int i = 0; i < frame16k; ++i)
        in[i] = static_cast<float>(input[i]);
    float* fresh = buffer + new_speech;
    decimate(in, frame16k, fresh, st.decimation_memory);
    {
        // The resampler lags by 15 inputs, so the last 12 samples of the window are estimated by
        // feeding zeros. This runs on a copy of the memory: the true samples are produced from
        // real input in the next frame.
        float memory[30];
        std::memcpy(memory, st.decimation_memory, sizeof memory);
        const float zeros[15] = {};
        decimate(zeros, 15, fresh + frame, memory);
    }
    {
        high_pass50(fresh, frame, st.high_pass_memory);
        // The filter state is copied after the real frame and used for the provisional tail, so
        // the stored state never includes estimated samples.
        float memory[4];
        std::memcpy(memory, st.high_pass_memory, sizeof memory);
        high_pass50(fresh + frame, look_ahead, memory);
    }
    {
        preemphasise(fresh, frame, st.preemphasis_memory);
        float memory = st.preemphasis_memory;
        preemphasise(fresh + frame, look_ahead, memory);
    }

    const int vad_flag = amrwbVad(st.vad, fresh);
    st.noise_flag = vad_flag == 0 ? 1 : 0;
    // With DTX off its state is reset in each frame, so switching it on later starts from a
    // defined point. The decision can change `mode`, so code below must test the new value.
    if (dtx != 0)
        amrwbDtxDecide(st.dtx, vad_flag, mode);
    else
        amrwbDtxReset(&st.dtx);
    // A SID frame fills prm from the start with comfort-noise parameters and has no VAD word.
    if (mode != amrwb_sid_mode)
        prm[0] = static_cast<std::int16_t>(vad_flag);

    // LP analysis and the unquantised filters of the subframes.
    float r[order + 1], a_new[order + 1], isp_new[order];
    autocorrelation(buffer, r);
    levinson(r, a_new);
    lp_to_isp(a_new, isp_new, st.isp);
    float a[4][order + 1];
    // Share of the new ISPs per subframe: the first uses 0.55 old and 0.45 new, the last is
    // entirely new. Interpolating ISPs instead of filter coefficients gives a smooth change of the
    // spectrum.
    static constexpr float interpolation[4] = {0.45f, 0.8f, 0.96f, 1.0f};
    for (int k = 0; k < 4; ++k) {
        float isp[order];
        for (int i = 0; i < order; ++i)
            isp[i] = (1.0f - interpolation[k]) * st.isp[i] + interpolation[k] * isp_new[i];
        isp_to_lp_float(isp, a[k]);
    }
    // Replaced after the interpolation, which still needs the previous frame's values.
    std::memcpy(st.isp, isp_new, sizeof st.isp);
    float isf[order];
    // The factor is 6400 / pi, so an ISP of 0 maps to 3200 Hz.
    for (int i = 0; i < order; ++i)
        isf[i] = static_cast<float>(std::acos(isp_new[i]) * 2037.1832713102594);
    isf[order - 1] *= 0.5f;
    {
        // Smallest spacing between neighbouring ISFs; a narrow gap marks a sharp resonance.
        // Smoothing delays the reaction: with a steady 40 Hz gap the value falls from 120 to below
        // 60 in the seventh frame.
        float d = isf[1] - isf[0];
        for (int i = 2; i < order - 1; ++i)
            d = std::min(d, isf[i] - isf[i - 1]);
        st.isf_distance = std::min(120.0f, 0.8f * st.isf_distance + 0.2f * d);
    }

    // Weighted speech, decimated by 2 for the open-loop search.
    const float* speech = buffer + present_frame;
    float wsp[frame];
    // Weighted speech for the pitch search. The filter reads 16 samples before the frame, which
    // the 64 samples in front of it provide.
    for (int k = 0; k < 4; ++k) {
        float wa[order + 1];
        weight(a[k], weighting, wa);
        residual(wa, speech + k * subframe, wsp + k * subframe, subframe);
    }
    deemphasise(wsp, frame, st.deemphasis_memory);
    float old_wsp[open_loop_max + frame / 2];
    std::memcpy(old_wsp, st.weighted_history, sizeof st.weighted_history);
    {
        // Three samples from the previous frame let the five-tap filter run across the frame
        // border. The taps sum to 1, so the level is kept while the sampling rate halves.
        float x[frame + 3];
        std::memcpy(x, st.decimation2_memory, sizeof st.decimation2_memory);
        std::memcpy(x + 3, wsp, sizeof wsp);
        static constexpr float fir[5] = {0.13f, 0.23f, 0.28f, 0.23f, 0.13f};
        for (int i = 0, j = 0; i < frame; i += 2, ++j) {
            float s = 0.0f;
            for (int k = 0; k < 5; ++k)
                s += x[i + k] * fir[k];
            old_wsp[open_loop_max + j] = s;
        }
        for (int k = 0; k < 3; ++k)
            st.decimation2_memory[k] = flush(x[frame + k]);
    }
    int lag_open[2];
    // Mode 0 uses one open-loop lag for the whole frame, the others one per half. The second call
    // relies on the history left by the first, so their order matters.
    if (mode == 0) {
        lag_open[0] = lag_open[1] = open_loop_pitch(st, old_wsp + open_loop_max, frame / 2);
    } else {
        lag_open[0] = open_loop_pitch(st, old_wsp + open_loop_max, frame / 4);
        lag_open[1] = open_loop_pitch(st, old_wsp + open_loop_max + frame / 4, frame / 4);
    }

    // Moves the window on by one frame: 256 samples of speech and 128 of half-rate weighted
    // speech.
    auto shift_buffers = [&] {
        std::memcpy(st.speech_history, buffer + frame, sizeof st.speech_history);
        std::memcpy(st.weighted_history, old_wsp + frame / 2, sizeof st.weighted_history);
    };

    // The frame's spectrum and residual energy are handed to the DTX buffer before the SID
    // parameters are formed. The partial reset then makes the next speech frame start without old
    // coding memory.
    if (mode == amrwb_sid_mode) {
        float res[frame];
        for (int k = 0; k < 4; ++k)
            residual(a[3], speech + k * subframe, res + k * subframe, subframe);
        amrwbDtxBuffer(st.dtx, isf, dot(res, res, frame), requested_mode);
        amrwbDtxSid(st.dtx, prm);
        amrwbEncoderReset(st, false);
        shift_buffers();
        return 0;
    }
    if (mode < 0 || mode > 8) {
        shift_buffers();
        return -1;
    }

    // Quantised filters, rebuilt as the decoder does.
    i16 isf_q[order], isp_q[order];
    std::int16_t* p = prm + 1;
    quantise_isf(st, isf, mode == 0, p, isf_q);
    // The quantiser wrote five indices in mode 0 and seven otherwise.
    p += mode == 0 ? 5 : 7;
    isf_to_isp(isf_q, isp_q, order);
    float stability = 0.0f;
    // Measures how steady the spectrum is between frames: a summed squared change up to 100000
    // gives 1, and from 500000 on gives 0. It controls the gain smoothing of the high-band
    // excitation.
    if (mode == 8) {
        float distance = 0.0f;
        for (int i = 0; i < order - 1; ++i) {
            const float t = isf[i] - st.previous_isf[i];
            distance += t * t;
        }
        stability = std::clamp(1.25f - distance / 400000.0f, 0.0f, 1.0f);
        std::memcpy(st.previous_isf, isf, sizeof st.previous_isf);
    }
    // With no earlier quantised ISPs, the new ones serve as both ends and the interpolation stays
    // constant over the frame.
    if (st.first_frame != 0) {
        st.first_frame = 0;
        std::memcpy(st.isp_q, isp_q, sizeof st.isp_q);
    }
    i16 aq16[4 * (order + 1)];
    interpolate_isp(st.isp_q, isp_q, aq16);
    std::memcpy(st.isp_q, isp_q, sizeof st.isp_q);
    float aq[4][order + 1];
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i <= order; ++i)
            aq[k][i] = static_cast<float>(aq16[k * (order + 1) + i]) / 4096.0f;

    // Excitation buffers: the stored history, then the frame (LP residual until replaced), one spare.
    i16 exc16_buffer[past + frame + 1] = {};
    // The spare sample at the end is needed because 65 samples are predicted for a subframe of 64,
    // so that the three-tap filter can look one ahead.
    std::memcpy(exc16_buffer, st.excitation, sizeof st.excitation);
    i16* exc16 = exc16_buffer + past;
    float excf_buffer[past + frame + 1] = {};
    // The float copy is kept in true amplitude, so unlike the integer one it needs no rescaling
    // when the exponent changes.
    for (int i = 0; i < past; ++i)
        excf_buffer[i] = static_cast<float>(st.excitation[i]) * power2(st.excitation_scaling);
    float* excf = excf_buffer + past;
    // Fills the whole frame with the LP residual first. Each subframe later overwrites its part
    // with the coded excitation, while short-lag searches read the part still ahead.
    for (int k = 0; k < 4; ++k)
        residual(aq[k], speech + k * subframe, excf + k * subframe, subframe);
    if (st.noise_flag != 0)
        amrwbDtxBuffer(st.dtx, isf, dot(excf, excf, frame), requested_mode);

    lag_range range = range_around(lag_open[0]);

    for (int s = 0; s < 4; ++s) {
        const int i0 = s * subframe;
        const float* aq_s = aq[s];
        float wa[order + 1];
        weight(a[s], weighting, wa);

        // Target, residual-domain target and impulse response.
        float error[order + subframe];
        // Difference between the input and what the decoder has produced so far. Used as filter
        // memory, it removes the ringing of earlier subframes from the target.
        for (int i = 0; i < order; ++i)
            error[i] = speech[i0 - order + i] - st.synthesis_memory[i];
        {
            float memory[order];
            std::memcpy(memory, error, sizeof memory);
            synthesis(aq_s, excf + i0, error + order, subframe, memory, false);
        }
        float x[subframe];
        // The weighting reads the 16 error samples in front as history. De-emphasis then continues
        // from st.weighted_error, which is overwritten here and set to the true coded error after
        // the gains are known.
        residual(wa, error + order, x, subframe);
        deemphasise(x, subframe, st.weighted_error);

        float cn[subframe];
        {
            // Carries the first half of the target back to the excitation domain by undoing
            // de-emphasis and weighting and then applying the quantised inverse filter. The second
            // half simply takes the LP residual.
            float work[order + subframe / 2] = {};
            std::memcpy(work + order, x, subframe / 2 * sizeof(float));
            float memory = 0.0f;
            preemphasise(work + order, subframe / 2, memory);
            float zero[order] = {};
            synthesis(wa, work + order, work + order, subframe / 2, zero, false);
            residual(aq_s, work + order, cn, subframe / 2);
            std::memcpy(cn + subframe / 2, excf + i0 + subframe / 2, subframe / 2 * sizeof(float));
        }
        float h[subframe] = {};
        // The impulse response starts from the weighting filter's coefficients, passes through the
        // quantised synthesis filter and then de-emphasis, matching the path of the excitation to
        // the target.
        std::memcpy(h, wa, sizeof wa);
        {
            float zero[order] = {};
            synthesis(aq_s, h, h, subframe, zero, false);
            float memory = 0.0f;
            deemphasise(h, subframe, memory);
        }

        // Pitch lag and adaptive codebook.
        const bool absolute = s == 0 || (s == 2 && mode > 0);
        if (s == 2 && mode > 0)
            range = range_around(lag_open[1]);
        int lag, fraction;
        closed_loop_pitch(excf + i0, x, h, range, absolute, mode, lag, fraction);
        *p++ = static_cast<std::int16_t>(pitch_index(lag, fraction, absolute, mode, range));
        // Only an absolute lag moves the range. Following subframes share it, so a relative index
        // can be resolved from lags already sent.
        if (absolute)
            range = range_around(lag);
        // Sharp resonance together with sustained high pitch gain lets errors build up in the
        // long-term loop, so the gain is limited in that case.
        const bool clip = st.isf_distance < 60.0f && st.pitch_gain > 0.9f;

        predict_long_term(exc16 + i0, static_cast<i16>(lag), static_cast<i16>(fraction), subframe + 1);
        const float scale_old = power2(st.excitation_scaling);
        float v[subframe], y1[subframe];
        for (int n = 0; n < subframe; ++n)
            v[n] = static_cast<float>(exc16[i0 + n]) * scale_old;
        convolve(v, h, y1);
        float gain = pitch_gain_of(x, y1, clip);

        i16 filtered[subframe];
        for (int n = 0; n < subframe; ++n) {
            // Three-tap low-pass of 0.18, 0.64 and 0.18. The integer weights 5898, 20972 and 5898
            // sum to 32768, so the level is kept. The shift goes through unsigned to stay defined
            // for negative sums.
            i32 t = static_cast<i32>(exc16[i0 + n - 1]) + exc16[i0 + n + 1];
            t *= 5898;
            t += static_cast<i32>(exc16[i0 + n]) * 20972;
            filtered[n] = round16(static_cast<i32>(static_cast<std::uint32_t>(t) << 1));
        }
        float vf[subframe], y1f[subframe];
        for (int n = 0; n < subframe; ++n)
            vf[n] = static_cast<float>(filtered[n]) * scale_old;
        convolve(vf, h, y1f);
        const float gain_f = pitch_gain_of(x, y1f, clip);
        // Modes 0 and 1 use the filtered vector without a choice. Above them both versions are
        // compared, and a flag of 1 means unfiltered; the filtered one must reduce the error by at
        // least 0.1.
        bool use_filtered = true;
        if (mode >= 2) {
            float difference = 0.0f;
            for (int n = 0; n < subframe; ++n) {
                const float e1 = x[n] - gain * y1[n];
                const float e2 = x[n] - gain_f * y1f[n];
                difference += e1 * e1 - e2 * e2;
            }
            use_filtered = difference >= 0.1f;
            *p++ = use_filtered ? 0 : 1;
        }
        if (use_filtered) {
            std::memcpy(exc16 + i0, filtered, sizeof filtered);
            std::memcpy(v, vf, sizeof v);
            std::memcpy(y1, y1f, sizeof y1);
            gain = gain_f;
        }
        float g[5];
        g[0] = dot(y1, y1, subframe);
        g[1] = 0.01f - 2.0f * dot(x, y1, subframe);
        // Takes the pitch contribution out of both targets, leaving what the pulses have to
        // supply.
        for (int n = 0; n < subframe; ++n)
            cn[n] -= gain * v[n];
        float x2[subframe];
        for (int n = 0; n < subframe; ++n)
            x2[n] = x[n] - gain * y1[n];

        // Algebraic codebook.
        const float tilt = static_cast<float>(st.code_tilt) / 32768.0f;
        // Rounds the lag to a whole sample for the pulse repetition: a fraction of 3/4 goes up,
        // smaller ones are dropped.
        const int sharp_lag = fraction > 2 ? lag + 1 : lag;
        float h2[subframe];
        std::memcpy(h2, h, sizeof h);
        // Builds the tilt and pitch repetition into the impulse response, so the pulse search
        // judges codes as they sound after those filters. Going downwards applies the tilt as a
        // non-recursive filter; the next loop goes upwards because it is recursive.
        for (int n = subframe - 1; n > 0; --n)
            h2[n] -= tilt * h2[n - 1];
        for (int n = sharp_lag; n < subframe; ++n)
            h2[n] += 0.85f * h2[n - sharp_lag];
        float d[subframe];
        // Backward filtering: d[n] is the correlation of the target with a pulse placed at n,
        // which the search then sums per pulse.
        for (int n = 0; n < subframe; ++n) {
            float sum = 0.0f;
            for (int j = n; j < subframe; ++j)
                sum += x2[j] * h2[j - n];
            d[n] = sum;
        }
        i16 code[subframe];
        float y2[subframe];
        if (mode == 0) {
            *p++ = search_2_tracks(cn, d, h2, code, y2);
        } else {
            i16 words[8];
            search_4_tracks(mode, cn, d, h2, code, y2, words);
            const int count = mode <= 4 ? 4 : 8;
            for (int w = 0; w < count; ++w)
                *p++ = words[w];
        }
        // Applies the same two filters, in the same order, to the integer code. y2 needs no change
        // since h2 already contained them. 27853 is 0.85 in Q15.
        for (int n = subframe - 1; n > 0; --n)
            code[n] = round16(msu32(deposit_h(code[n]), code[n - 1], st.code_tilt));
        for (int n = sharp_lag; n < subframe; ++n)
            code[n] = round16(mac32(deposit_h(code[n]), code[n - sharp_lag], 27853));

        // Gains.
        g[2] = dot(y2, y2, subframe) + 0.01f;
        // Completes the quadratic used by quantise_gains: cross terms of the target with the code,
        // and of the pitch vector with the code.
        g[3] = -2.0f * (dot(x, y2, subframe) + 0.01f);
        g[4] = 2.0f * (dot(y1, y2, subframe) + 0.01f);
        quantised_gains q;
        *p++ = quantise_gains(st, code, g, gain, clip, mode <= 1 ? 6 : 7, q);

        // Excitation update, in the decoder's arithmetic.
        i16 limit = st.subframe_scaling[0];
        // Headroom of the last four subframes, at most 8. The shared exponent must suit the
        // loudest of them, otherwise rescaling the history would overflow.
        for (int i = 1; i < 4; ++i)
            limit = std::min(limit, st.subframe_scaling[i]);
        limit = std::min<i16>(limit, 8);
        i16 scaling = 0;
        i32 t = q.code;
        // Raises the Q16 gain for precision until it is large enough or the limit is met. A gain
        // of 100 (6553600) takes 5 shifts and gives gain_code 3200, which is 100 * 32.
        while (t < 0x08000000 && scaling < limit) {
            t <<= 1;
            ++scaling;
        }
        const i16 gain_code = round16(t);
        // The history and the current vector are brought to the new exponent together, so one
        // scaling value describes the whole integer buffer.
        scale_signal(exc16 + i0 - past, past + subframe, static_cast<i16>(scaling - st.excitation_scaling));
        st.excitation_scaling = scaling;
        // Slow average with a floor of 0.6; above 0.9 it contributes to the clipping decision in
        // later subframes.
        st.pitch_gain = std::max(0.6f, 0.9f * st.pitch_gain + 0.1f * q.pitch_f);

        i16 exc2[subframe];
        for (int n = 0; n < subframe; ++n)
            exc2[n] = static_cast<i16>((exc16[i0 + n] + (exc16[i0 + n] != max16 ? 4 : 0)) >> 3);
        const i16 voicing = voicing_factor(exc2, -3, q.pitch, code, gain_code);
        // Tilt for the next subframe: voicing from -1 to 1 maps to 0 to 0.5 in Q15.
        st.code_tilt = static_cast<i16>((voicing >> 2) + 8192);

        const float scale = power2(scaling);
        const float gain_code_f = static_cast<float>(gain_code) * scale;
        // The coding error at the last sample of the subframe, kept as the de-emphasis memory for
        // the next target.
        st.weighted_error =
            flush(x[subframe - 1] - q.pitch_f * y1[subframe - 1] - gain_code_f * y2[subframe - 1]);

        // Must be taken before the loop below, which replaces the pitch vector in exc16 with the
        // total excitation.
        float high_excitation[subframe];
        if (mode == 8) {
            for (int n = 0; n < subframe; ++n)
                high_excitation[n] = q.pitch_f * static_cast<float>(exc16[i0 + n]) * scale;
        }

        i32 largest = 1;
        for (int n = 0; n < subframe; ++n) {
            // The shift by 5 raises the Q9 code to the Q14 of the pitch gain, so that both
            // products can be added before rounding.
            i32 u = mul32(code[n], gain_code);
            u = shl32(u, 5);
            u = mac32(u, exc16[i0 + n], q.pitch);
            u = shl32(u, 1);
            i16 e = round16(u);
            exc16[i0 + n] = e;
            // Folds a negative sample to its magnitude; subtracting 1 first makes the inversion
            // exact, and -32768 becomes 32767. Or-ing keeps the highest bit in use, which is what
            // the normalisation needs, and starting from 1 avoids a zero.
            e = static_cast<i16>(e - (e < 0 ? 1 : 0));
            largest |= e ^ (e >> 15);
        }
        // The exponent this subframe could bear with one bit to spare. A peak of 1000 can be
        // shifted by 5, so with scaling 3 the result is 5 + 3 - 1 = 7.
        const i16 subframe_scale = static_cast<i16>(add16(norm_s(static_cast<i16>(largest)), scaling) - 1);
        st.subframe_scaling[3] = st.subframe_scaling[2];
        st.subframe_scaling[2] = st.subframe_scaling[1];
        st.subframe_scaling[1] = st.subframe_scaling[0];
        st.subframe_scaling[0] = subframe_scale;

        for (int n = 0; n < subframe; ++n)
            excf[i0 + n] = static_cast<float>(exc16[i0 + n]) * scale;
        {
            // The output is discarded; the call advances the synthesis memory that the next target
            // subtracts.
            float synthesised[subframe];
            synthesis(aq_s, excf + i0, synthesised, subframe, st.synthesis_memory, true);
        }

        if (mode == 8) {
            // The threshold follows the code gain but may differ from it by a factor of 1.19 at
            // most, about 1.5 dB. With a threshold of 10 and a gain of 5 it drops to 5.95.
            float& threshold = st.gain_threshold;
            if (threshold > 1.19f * gain_code_f)
                threshold = 1.19f * gain_code_f;
            else if (threshold < gain_code_f / 1.19f)
                threshold = gain_code_f / 1.19f;
            const float voiced = static_cast<float>(voicing) / 32768.0f;
            // Smoothing is strongest for unvoiced, spectrally steady sound and vanishes for fully
            // voiced or rapidly changing sound. The division by 512 below removes the Q9 of the
            // code.
            const float mixing = 0.5f * (1.0f - voiced) * stability;
            const float smoothed = (gain_code_f * (1.0f - mixing) + mixing * threshold) / 512.0f;
            float c[subframe];
            for (int n = 0; n < subframe; ++n)
                c[n] = static_cast<float>(code[n]) * smoothed;
            // Subtracts a share of both neighbours, 0 to 0.25 depending on voicing, which lifts
            // the high frequencies of the code. At the two ends the missing neighbour counts as
            // zero.
            const float f = 0.125f * (1.0f + voiced);
            high_excitation[0] += c[0] - f * c[1];
            for (int n = 1; n < subframe - 1; ++n)
                high_excitation[n] += c[n] - f * (c[n - 1] + c[n + 1]);
            high_excitation[subframe - 1] += c[subframe - 1] - f * c[subframe - 2];
            *p++ = high_band_gain_index(st, aq_s, high_excitation, input + s * subframe16k, vad_flag);
        }
    }

    // Saves the most recent part of the buffer, which is in the scale of st.excitation_scaling;
    // the two are meaningful only together.
    std::memcpy(st.excitation, exc16_buffer + frame, sizeof st.excitation);
    shift_buffers();
    return 0;
}

// Encodes and packs one frame, returning the result of the packing step. The input array is
// modified: its two low bits are cleared. Homing input bypasses the coder, and with DTX a
// requested speech mode may turn into a SID or an empty frame.
int amrwbEncodeFrame(AmrwbEncoderHandle& handle, int requested_mode, std::int16_t* input,
                     std::uint8_t* output, int dtx) {
    std::int16_t parameters[amrwb_max_parameters] = {};
    amrwb_tx_type type = amrwb_tx_type::speech;
    int mode = requested_mode;
    // Tested before the masking below, since samples of 9 to 11 would otherwise also turn into 8
    // and pass as the homing pattern. A match resets the encoder fully and sends the decoder's
    // homing frame.
    if (std::all_of(input, input + frame16k, [](std::int16_t v) { return v == 0x0008; })) {
        amrwbEncoderReset(*handle.state, true);
        handle.sid_update_counter = 3;
        handle.sid_handover_debt = 0;
        handle.previous_tx_type = amrwb_tx_type::speech;
        const std::span<const std::int16_t> homing = amrwb_decoder_homing_frame(requested_mode);
        std::copy(homing.begin(), homing.end(), parameters);
    } else {
        for (int i = 0; i < frame16k; ++i)
            input[i] = static_cast<std::int16_t>(input[i] & ~3);
        std::int16_t coded_mode = static_cast<std::int16_t>(requested_mode);
        amrwbEncodeParameters(coded_mode, input, parameters, *handle.state, dtx);
        mode = coded_mode;
        if (mode == amrwb_sid_mode) {
            // Schedules the SID frames. The first after speech is sid_first and sets the counter
            // to 3; two empty frames follow, then an update, and from there every eighth frame is
            // an update with seven empty ones between.
            --handle.sid_update_counter;
            if (handle.previous_tx_type == amrwb_tx_type::speech) {
                type = amrwb_tx_type::sid_first;
                handle.sid_update_counter = 3;
            } else if (handle.sid_update_counter == 0) {
                type = amrwb_tx_type::sid_update;
                handle.sid_update_counter = 8;
            } else {
                type = amrwb_tx_type::no_data;
                mode = 15;
            }
        } else {
            // Speech sets the counter back; the first SID frame that follows replaces it with 3.
            handle.sid_update_counter = 8;
        }
        // Stored after the decision, because the SID branch needs the type of the frame before.
        handle.previous_tx_type = type;
    }
    return amrwbPackFrame(mode, parameters, output, type, requested_mode);
}

// Writes one header byte plus the payload and returns the length: a no-data frame gets a one-byte
// span, a SID six, and speech the size given by its mode. `output` must have room for that.
int amrwbPackFrame(int mode, const std::int16_t* prm, std::uint8_t* output, amrwb_tx_type type,
                   int mode_indication) {
    if (type == amrwb_tx_type::no_data || mode == 15) {
        std::span<std::uint8_t, 1> out(output, 1);
        return amrwb_write_no_data(out);
    }
    if (mode == amrwb_sid_mode) {
        std::span<std::uint8_t, 6> out(output, 6);
        return amrwb_write_sid(std::span<const std::int16_t, amrwb_sid_parameters>(prm, amrwb_sid_parameters),
                               type == amrwb_tx_type::sid_update, mode_indication, out);
    }
    const int size = amrwb_frame_size(mode);
    // Cleared first, so bits that the packing does not reach are zero.
    std::memset(output, 0, size);
    // Frame type in bits 3 to 6 with bit 2 set to mark a good frame: mode 8 gives 0x44.
    output[0] = static_cast<std::uint8_t>((mode << 3) | 4);
    amrwb_pack_speech(mode, prm, std::span<std::uint8_t>(output + 1, size - 1));
    return size;
}

} // namespace Codecs
