#include "krel_sample_rate_converter.h"

#include "krel_cpu_features.h"
#include "krel_diagnostic_text.h"
#include "krel_exception.h"
#include "krel_formatter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace krel::dsp {
namespace {

constexpr double kaiser_beta = 7.856158;
constexpr double pi = 3.14159265358979323846;

std::int32_t binary_gcd(std::uint32_t a, std::uint32_t b) noexcept {
    if (a == 0)
        return static_cast<std::int32_t>(b);
    if (b == 0)
        return static_cast<std::int32_t>(a);
    int shift = 0;
    while (((a | b) & 1) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1) == 0)
        a >>= 1;
    do {
        while ((b & 1) == 0)
            b >>= 1;
        if (a > b)
            std::swap(a, b);
        b -= a;
    } while (b != 0);
    return static_cast<std::int32_t>(a << shift);
}

std::uint32_t magnitude(std::int32_t x) noexcept {
    return x < 0 ? 0u - static_cast<std::uint32_t>(x) : static_cast<std::uint32_t>(x);
}

std::int32_t clamp_length(std::int64_t n) noexcept {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::int32_t>::max()));
}

constexpr resampling_ratio r(std::int32_t output, std::int32_t input) { return resampling_ratio{input, output}; }

// Ratios above the single-stage limit, with their stages in processing order.
struct listed_cascade {
    resampling_ratio ratio;
    resampling_ratio stages[4];
    int count;
};

const listed_cascade cascade_table[] = {
    {r(1, 24), {r(1, 8), r(1, 3)}, 2},
    {r(20, 441), {r(1, 9), r(4, 7), r(5, 7)}, 3},
    {r(147, 2560), {r(1, 8), r(3, 5), r(7, 8), r(7, 8)}, 4},
    {r(1, 16), {r(1, 8), r(1, 2)}, 2},
    {r(1, 12), {r(1, 6), r(1, 2)}, 2},
    {r(40, 441), {r(1, 7), r(5, 7), r(8, 9)}, 3},
    {r(147, 1280), {r(1, 5), r(3, 4), r(7, 8), r(7, 8)}, 4},
    {r(80, 441), {r(2, 9), r(8, 7), r(5, 7)}, 3},
    {r(147, 640), {r(1, 4), r(7, 5), r(3, 4), r(7, 8)}, 4},
    {r(40, 147), {r(2, 7), r(4, 3), r(5, 7)}, 3},
    {r(441, 1280), {r(3, 8), r(7, 5), r(3, 4), r(7, 8)}, 4},
    {r(160, 441), {r(4, 9), r(8, 7), r(5, 7)}, 3},
    {r(147, 320), {r(3, 5), r(7, 8), r(7, 8)}, 3},
    {r(80, 147), {r(4, 7), r(4, 3), r(5, 7)}, 3},
    {r(441, 640), {r(3, 4), r(7, 5), r(3, 4), r(7, 8)}, 4},
    {r(320, 441), {r(8, 9), r(8, 7), r(5, 7)}, 3},
    {r(147, 160), {r(7, 5), r(3, 4), r(7, 8)}, 3},
    {r(160, 147), {r(8, 7), r(4, 3), r(5, 7)}, 3},
    {r(441, 320), {r(9, 8), r(7, 5), r(7, 8)}, 3},
    {r(640, 441), {r(8, 7), r(4, 3), r(5, 7), r(4, 3)}, 4},
    {r(147, 80), {r(7, 5), r(3, 4), r(7, 4)}, 3},
    {r(320, 147), {r(8, 7), r(8, 7), r(5, 3)}, 3},
    {r(441, 160), {r(7, 5), r(7, 8), r(9, 4)}, 3},
    {r(1280, 441), {r(8, 7), r(4, 3), r(5, 7), r(8, 3)}, 4},
    {r(147, 40), {r(7, 5), r(3, 4), r(7, 2)}, 3},
    {r(640, 147), {r(4, 3), r(8, 7), r(5, 7), r(4, 1)}, 4},
    {r(441, 80), {r(9, 8), r(7, 5), r(7, 2)}, 3},
    {r(1280, 147), {r(8, 7), r(8, 7), r(4, 3), r(5, 1)}, 4},
    {r(441, 40), {r(7, 5), r(3, 4), r(3, 2), r(7, 1)}, 4},
    {r(12, 1), {r(4, 1), r(3, 1)}, 2},
    {r(16, 1), {r(2, 1), r(8, 1)}, 2},
    {r(2560, 147), {r(8, 7), r(8, 7), r(5, 3), r(8, 1)}, 4},
    {r(441, 20), {r(7, 5), r(3, 4), r(3, 1), r(7, 1)}, 4},
    {r(24, 1), {r(3, 1), r(8, 1)}, 2},
};

// The prime factors of n (at most 7 each), largest first; false when n has a larger one.
bool small_prime_factors(std::int32_t n, array<std::int32_t>& factors) {
    for (std::int32_t p : {7, 5, 3, 2}) {
        while (n % p == 0) {
            factors.push_back(p);
            n /= p;
        }
    }
    std::sort(factors.begin(), factors.end(), [](std::int32_t a, std::int32_t b) { return a > b; });
    return n == 1;
}

// Packs factors (largest first) into as few products of at most 9 as first fit allows, largest first.
array<std::int32_t> pack_terms(const array<std::int32_t>& factors) {
    array<std::int32_t> terms;
    for (std::int32_t f : factors) {
        bool placed = false;
        for (std::int32_t& t : terms) {
            if (t * f <= 9) {
                t *= f;
                placed = true;
                break;
            }
        }
        if (!placed)
            terms.push_back(f);
    }
    std::sort(terms.begin(), terms.end(), [](std::int32_t a, std::int32_t b) { return a > b; });
    return terms;
}

template <class T> double to_double(T x) noexcept { return static_cast<double>(x); }
double to_double(std::int16_t x) noexcept { return static_cast<double>(x) / 32768.0; }

template <class T> T from_double(double y) noexcept;
template <> double from_double<double>(double y) noexcept { return y; }
template <> float from_double<float>(double y) noexcept { return static_cast<float>(y); }
template <> std::int16_t from_double<std::int16_t>(double y) noexcept {
    const double scaled = std::round(y * 32768.0); // half away from zero
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

class one_to_one_sample_rate_converter final : public sample_rate_converter::abstract_concept {
public:
    std::unique_ptr<abstract_concept> clone() const override { return nullptr; }
    resampling_ratio get_ratio() const override { return resampling_ratio{1, 1}; }
    std::int32_t output_length(std::int32_t n) const override { return n; }
    std::int32_t input_length(std::int32_t m) const override { return m; }
    std::int32_t initial_output_length(std::int32_t n) const override { return n; }
    std::int32_t initial_input_length(std::int32_t m) const override { return m; }
    void reset() override {}
    std::int32_t process(array_ref<double> out, array_const_ref<double> in) override { return copy(out, in); }
    std::int32_t process(array_ref<float> out, array_const_ref<float> in) override { return copy(out, in); }
    std::int32_t process(array_ref<std::int16_t> out, array_const_ref<std::int16_t> in) override {
        return copy(out, in);
    }

private:
    // Reports what it wrote: with the equal spans callers pass that is the input length, and a short
    // output span is not claimed as filled.
    template <class T> static std::int32_t copy(array_ref<T> out, array_const_ref<T> in) noexcept {
        const std::int32_t n = std::min(out.size(), in.size());
        if (n > 0)
            std::memmove(out.data(), in.data(), static_cast<std::size_t>(n) * sizeof(T));
        return std::max(n, 0);
    }
};

} // namespace

resampling_ratio make_resampling_ratio(std::int32_t output_rate, std::int32_t input_rate) noexcept {
    const std::int32_t g = binary_gcd(magnitude(output_rate), magnitude(input_rate));
    if (g == 0)
        return resampling_ratio{0, 0};
    return resampling_ratio{input_rate / g, output_rate / g};
}

void format_value(string& out, const resampling_ratio& ratio, array_const_ref<char>) {
    format(out, "%{}/%{}", ratio.output, ratio.input);
}

// ---- single stage

src_core_optimized::src_core_optimized(resampling_ratio ratio) : _ratio(ratio) {
    const std::int32_t U = ratio.output, D = ratio.input, M = std::max(U, D);
    _phase = std::min(U, D);
    _output_area = (U - 1) / D + 1;
    _taps = (24 * M + U - 1) / U;
    // The last output of a group lies (j + (lanes - 1) x D) / U inputs after the first, j the first's phase.
    _reach = _taps + (D == 1 ? 0 : (U - 1 + (lanes - 1) * D) / U);
    _fill = _reach - 1;
    _wide = cpu::supports(cpu::avx2_requirement);
    for (std::int32_t i = 0; i < _output_area; ++i)
        _outputs.push_back(0.0);
    _history.reserve(_reach - 1 + chunk);
    for (std::int32_t i = 0; i < _reach - 1 + chunk; ++i)
        _history.push_back(0.0);
    _coefficients.reserve(U * _taps);
    for (std::int32_t i = 0; i < U * _taps; ++i)
        _coefficients.push_back(0.0);

    const std::int32_t g = 24 * M, c = g / 2;
    array<double> h;
    h.reserve(g);
    for (std::int32_t i = 0; i < g; ++i)
        h.push_back(0.0);
    const double i0_beta = std::fabs(math::bessel_i0(kaiser_beta));
    auto window = [&](std::int32_t n) {
        const double t = double(n - c) / double(c);
        return math::bessel_i0(kaiser_beta * std::sqrt(1.0 - t * t)) / i0_beta;
    };
    const double gain = double(U) / double(M);
    h[c] = window(c) * gain;
    for (std::int32_t n = 0; n < c; ++n) {
        if (n % M == 0)
            continue;
        const double x = double(n - c) / double(M);
        h[n] = window(n) * gain * std::sin(pi * x) / (pi * x);
    }
    for (std::int32_t k = 1; k < c; ++k)
        h[c + k] = h[c - k];
    for (std::int32_t j = 0; j < U; ++j)
        for (std::int32_t k = 0; j + k * U < g; ++k)
            _coefficients[j * _taps + k] = h[j + k * U];
    if (D == 1) {
        _by_tap.reserve(U * _taps);
        for (std::int32_t k = 0; k < _taps; ++k)
            for (std::int32_t j = 0; j < U; ++j)
                _by_tap.push_back(_coefficients[j * _taps + k]);
    } else {
        // Output l of a group lands on phase (j + l x D) mod U, (j + l x D) / U inputs after the first.
        _group_rows.reserve(U * _reach * lanes);
        for (std::int32_t j = 0; j < U; ++j) {
            const std::int32_t last = (j + (lanes - 1) * D) / U;
            for (std::int32_t t = 0; t < _reach; ++t) {
                for (std::int32_t l = 0; l < lanes; ++l) {
                    const std::int32_t position = j + l * D, phase = position % U;
                    const std::int32_t k = _reach - 1 - t - (last - position / U);
                    _group_rows.push_back(k >= 0 && k < _taps ? _coefficients[phase * _taps + k] : 0.0);
                }
            }
        }
        const std::int32_t groups = (chunk * U + D - 1) / D / lanes + 1;
        _group_end.reserve(groups);
        _group_phase.reserve(groups);
        for (std::int32_t g = 0; g < groups; ++g) {
            _group_end.push_back(0);
            _group_phase.push_back(0);
        }
    }
    // The prototype is not needed any more; wipe it as it goes.
    std::fill(h.data(), h.data() + g, 0.0);
}

namespace {

constexpr std::int32_t lanes = src_core_optimized::lanes;

// W doubles (2 on the 128-bit baseline, 4 in the 256-bit form), one output each. Every lane takes the same
// multiplications and additions, in the same order, as that output's plain sum (products are not fused:
// the converter builds with -ffp-contract=off), so both forms give the same samples on every machine.
template <int W> struct vector_of;
template <> struct vector_of<2> {
    typedef double type __attribute__((vector_size(2 * sizeof(double))));
    // The same at any double's address: a load of it is one unaligned vector load.
    typedef double loose __attribute__((vector_size(2 * sizeof(double)), aligned(alignof(double)), may_alias));
};
template <> struct vector_of<4> {
    typedef double type __attribute__((vector_size(4 * sizeof(double))));
    typedef double loose __attribute__((vector_size(4 * sizeof(double)), aligned(alignof(double)), may_alias));
};

// By reference: a vector passed or returned by value would change the calling convention between the
// two forms.
template <int W> [[gnu::always_inline]] inline void load(typename vector_of<W>::type& v, const double* p) noexcept {
    v = *reinterpret_cast<const typename vector_of<W>::loose*>(p);
}
template <int W>
[[gnu::always_inline]] inline void store(double* p, const typename vector_of<W>::type& v) noexcept {
    *reinterpret_cast<typename vector_of<W>::loose*>(p) = v;
}

// G groups of `lanes` consecutive outputs side by side, so that G sums are in flight at once. Group g ends
// at history[end[g]] and uses the rows of its first output's phase: row t holds, for every output of the
// group, the coefficient of the sample reach - 1 - t before that end, or zero outside the output's window.
// Each output thus adds its terms from the oldest, as its plain sum does, and the zeros change nothing:
// a finite sample times zero is a zero, and adding a zero to a sum that started at +0 leaves it as it is.
// (An infinite or NaN sample under a zero makes the output NaN, as the plain sum's own zero taps do.)
template <int W, int G>
[[gnu::always_inline]] inline void group_pass(const double* history, const std::int32_t* end, const std::int32_t* phase,
                                              const double* rows, std::int32_t reach, double* out) noexcept {
    using V = typename vector_of<W>::type;
    constexpr int P = lanes / W;
    V y[G][P] = {};
    const double* x[G];
    const double* c[G];
    for (int g = 0; g < G; ++g) {
        x[g] = history + end[g] - (reach - 1);
        c[g] = rows + phase[g] * reach * lanes;
    }
    for (std::int32_t t = 0; t < reach; ++t) {
        for (int g = 0; g < G; ++g) {
            const double sample = x[g][t];
            for (int p = 0; p < P; ++p) {
                V row;
                load<W>(row, c[g] + t * lanes + p * W);
                y[g][p] += sample * row;
            }
        }
    }
    for (int g = 0; g < G; ++g)
        for (int p = 0; p < P; ++p)
            store<W>(out + g * lanes + p * W, y[g][p]);
}

template <int W>
[[gnu::always_inline]] inline void group_sums(std::int32_t groups, const double* history, const std::int32_t* end,
                                              const std::int32_t* phase, const double* rows, std::int32_t reach,
                                              double* out) noexcept {
    constexpr int together = 4;
    std::int32_t g = 0;
    for (; g + together <= groups; g += together)
        group_pass<W, together>(history, end + g, phase + g, rows, reach, out + g * lanes);
    for (; g < groups; ++g)
        group_pass<W, 1>(history, end + g, phase + g, rows, reach, out + g * lanes);
}

void group_sums_plain(std::int32_t groups, const double* history, const std::int32_t* end, const std::int32_t* phase,
                      const double* rows, std::int32_t reach, double* out) noexcept {
    group_sums<2>(groups, history, end, phase, rows, reach, out);
}

__attribute__((target("avx,avx2"))) void group_sums_wide(std::int32_t groups, const double* history,
                                                         const std::int32_t* end, const std::int32_t* phase,
                                                         const double* rows, std::int32_t reach, double* out) noexcept {
    group_sums<4>(groups, history, end, phase, rows, reach, out);
}

// Integer upsampling (D = 1): every input yields one output of each phase over the same window, so W
// consecutive inputs share each load of the history, one vector per phase; small U takes several such
// vectors at once to keep enough sums in flight. Returns the inputs done (a multiple of the block).
template <int W, int U>
[[gnu::always_inline]] inline std::int32_t upsample_pass(const double* newest, std::int32_t count, std::int32_t taps,
                                                         const double* by_tap, double* out) noexcept {
    using V = typename vector_of<W>::type;
    // Vectors of inputs per block: about a dozen sums in flight, within the registers.
    constexpr int B = W == 2 ? std::clamp(12 / U, 1, 4) : std::clamp(10 / U, 1, 3);
    std::int32_t i = 0;
    for (; i + B * W <= count; i += B * W) {
        V y[B][U] = {};
        const double* w = newest + i;
        for (std::int32_t k = taps - 1; k >= 0; --k) {
            V x[B];
            for (int b = 0; b < B; ++b)
                load<W>(x[b], w + b * W - k);
            const double* c = by_tap + k * U;
            for (int j = 0; j < U; ++j)
                for (int b = 0; b < B; ++b)
                    y[b][j] += x[b] * c[j];
        }
        for (int b = 0; b < B; ++b)
            for (int l = 0; l < W; ++l)
                for (int j = 0; j < U; ++j)
                    out[(i + b * W + l) * U + j] = y[b][j][l];
    }
    return i;
}

template <int W>
[[gnu::always_inline]] inline std::int32_t upsample_blocks(std::int32_t U, const double* newest, std::int32_t count,
                                                           std::int32_t taps, const double* by_tap,
                                                           double* out) noexcept {
    switch (U) {
    case 2: return upsample_pass<W, 2>(newest, count, taps, by_tap, out);
    case 3: return upsample_pass<W, 3>(newest, count, taps, by_tap, out);
    case 4: return upsample_pass<W, 4>(newest, count, taps, by_tap, out);
    case 5: return upsample_pass<W, 5>(newest, count, taps, by_tap, out);
    case 6: return upsample_pass<W, 6>(newest, count, taps, by_tap, out);
    case 7: return upsample_pass<W, 7>(newest, count, taps, by_tap, out);
    case 8: return upsample_pass<W, 8>(newest, count, taps, by_tap, out);
    default: return upsample_pass<W, 9>(newest, count, taps, by_tap, out);
    }
}

std::int32_t upsample_blocks_plain(std::int32_t U, const double* newest, std::int32_t count, std::int32_t taps,
                                   const double* by_tap, double* out) noexcept {
    return upsample_blocks<2>(U, newest, count, taps, by_tap, out);
}

__attribute__((target("avx,avx2"))) std::int32_t upsample_blocks_wide(std::int32_t U, const double* newest,
                                                                      std::int32_t count, std::int32_t taps,
                                                                      const double* by_tap, double* out) noexcept {
    return upsample_blocks<4>(U, newest, count, taps, by_tap, out);
}

// The U outputs of one input when every phase yields one (the inputs left after the blocks): a sum per
// phase, each in its fixed order. `coefficients` holds tap k of every phase together (k * U + j).
template <std::int32_t U>
void integer_upsample_fixed(const double* newest, std::int32_t taps, const double* coefficients, double* out) noexcept {
    double y[U] = {};
    for (std::int32_t k = taps - 1; k >= 0; --k) {
        const double w = newest[-k];
        const double* c = coefficients + k * U;
        for (std::int32_t j = 0; j < U; ++j)
            y[j] += w * c[j];
    }
    for (std::int32_t j = 0; j < U; ++j)
        out[j] = y[j];
}

void integer_upsample(std::int32_t U, const double* newest, std::int32_t taps, const double* coefficients,
                      double* out) noexcept {
    switch (U) {
    case 2: return integer_upsample_fixed<2>(newest, taps, coefficients, out);
    case 3: return integer_upsample_fixed<3>(newest, taps, coefficients, out);
    case 4: return integer_upsample_fixed<4>(newest, taps, coefficients, out);
    case 5: return integer_upsample_fixed<5>(newest, taps, coefficients, out);
    case 6: return integer_upsample_fixed<6>(newest, taps, coefficients, out);
    case 7: return integer_upsample_fixed<7>(newest, taps, coefficients, out);
    case 8: return integer_upsample_fixed<8>(newest, taps, coefficients, out);
    default: return integer_upsample_fixed<9>(newest, taps, coefficients, out);
    }
}

} // namespace

std::int32_t src_core_optimized::push_block(const double* in, std::int32_t n, double* out) noexcept {
    const std::int32_t U = _ratio.output, D = _ratio.input, taps = _taps, keep = _reach - 1;
    std::int32_t written = 0;
    while (n > 0) {
        if (_fill == keep + chunk) {
            // Keep the newest samples any window reaches at the front; the copy is paid once per chunk.
            std::memmove(_history.data(), _history.data() + chunk, static_cast<std::size_t>(keep) * sizeof(double));
            _fill = keep;
        }
        const std::int32_t take = std::min(n, keep + chunk - _fill);
        double* history = _history.data();
        std::memcpy(history + _fill, in, static_cast<std::size_t>(take) * sizeof(double));
        if (D == 1) {
            const double* newest = history + _fill;
            const std::int32_t done = (_wide ? upsample_blocks_wide : upsample_blocks_plain)(U, newest, take, taps,
                                                                                             _by_tap.data(), out + written);
            written += done * U;
            for (std::int32_t i = done; i < take; ++i) {
                integer_upsample(U, newest + i, taps, _by_tap.data(), out + written);
                written += U;
            }
        } else {
            // Walk the outputs in order: the next one lies phase counter - 1 upsampled positions after the
            // first new input's phase 0, and every D-th position after it is one, of phase position mod U
            // over input position / U. Whole groups go to the vector kernel, the last few outputs are summed
            // one by one.
            const std::int32_t step_inputs = D / U, step_phase = D % U;
            std::int32_t input = (_phase - 1) / U, phase = (_phase - 1) % U;
            std::int32_t count = 0, groups = 0;
            std::int32_t tail_end[lanes], tail_phase[lanes];
            while (input < take) {
                const std::int32_t slot = count % lanes;
                tail_end[slot] = _fill + input;
                tail_phase[slot] = phase;
                if (slot == lanes - 1) {
                    _group_end[groups] = _fill + input;
                    _group_phase[groups] = tail_phase[0];
                    ++groups;
                }
                ++count;
                input += step_inputs;
                phase += step_phase;
                if (phase >= U) {
                    phase -= U;
                    ++input;
                }
            }
            _phase = (input - take) * U + phase + 1;
            (_wide ? group_sums_wide : group_sums_plain)(groups, history, _group_end.data(), _group_phase.data(),
                                                         _group_rows.data(), _reach, out + written);
            written += groups * lanes;
            for (std::int32_t s = 0; s < count % lanes; ++s) {
                const double* w = history + tail_end[s];
                const double* c = _coefficients.data() + tail_phase[s] * taps;
                double y = 0;
                for (std::int32_t k = taps - 1; k >= 0; --k)
                    y += w[-k] * c[k];
                out[written++] = y;
            }
        }
        _fill += take;
        in += take;
        n -= take;
    }
    _produced = 0;
    return written;
}

void src_core_optimized::push(double x) noexcept {
    const std::int32_t n = push_block(&x, 1, _outputs.data());
    _produced = n;
}

std::int64_t src_core_optimized::output_length(std::int64_t n) const noexcept {
    const std::int64_t U = _ratio.output, D = _ratio.input;
    return (U * n - _phase + D) / D;
}

std::int64_t src_core_optimized::input_length(std::int64_t m) const noexcept {
    const std::int64_t U = _ratio.output, D = _ratio.input;
    if (m <= 0)
        return 0;
    return (D * (m - 1) + U + _phase - 1) / U;
}

std::int64_t src_core_optimized::initial_output_length(std::int64_t n) const noexcept {
    const std::int64_t U = _ratio.output, D = _ratio.input;
    return (U * n - std::min(U, D) + D) / D;
}

std::int64_t src_core_optimized::initial_input_length(std::int64_t m) const noexcept {
    const std::int64_t U = _ratio.output, D = _ratio.input;
    if (m <= 0)
        return 0;
    return (D * (m - 1) + U + std::min(U, D) - 1) / U;
}

void src_core_optimized::reset() noexcept {
    _produced = 0;
    _phase = std::min(_ratio.output, _ratio.input);
    _fill = _reach - 1;
    std::fill(_history.data(), _history.data() + _history.size(), 0.0);
    std::fill(_outputs.data(), _outputs.data() + _outputs.size(), 0.0);
}

// ---- cascade

src_multi_stage_core::src_multi_stage_core(resampling_ratio overall, array_const_ref<resampling_ratio> stages)
    : _ratio(overall) {
    _stages.reserve(stages.size());
    for (const resampling_ratio& s : stages)
        _stages.push_back(src_core_optimized(s));
}

void src_multi_stage_core::push_at(std::int32_t depth, double x) {
    if (depth == _stages.size()) {
        _outputs.push_back(x);
        return;
    }
    src_core_optimized& stage = _stages[depth];
    stage.push(x);
    const std::int32_t n = stage.produced();
    for (std::int32_t i = 0; i < n; ++i)
        push_at(depth + 1, stage.outputs()[i]);
}

void src_multi_stage_core::push(double x) { push_at(0, x); }

std::int64_t src_multi_stage_core::room(const src_core_optimized& stage, std::int64_t n) noexcept {
    return stage.output_length(n);
}

std::int32_t src_multi_stage_core::push_block(const double* in, std::int32_t n, double* out) {
    // Stage by stage over the whole block: each stage's outputs are the next one's inputs, in the same
    // order as pushing sample by sample would feed them.
    const double* from = in;
    std::int32_t count = n;
    for (std::int32_t s = 0; s < _stages.size(); ++s) {
        src_core_optimized& stage = _stages[s];
        const bool last = s + 1 == _stages.size();
        double* to = out;
        if (!last) {
            array<double>& buffer = _scratch[s % 2];
            const std::int64_t need = room(stage, count);
            while (buffer.size() < need)
                buffer.push_back(0.0);
            to = buffer.data();
        }
        count = stage.push_block(from, count, to);
        from = to;
    }
    _outputs.clear();
    return count;
}

void src_multi_stage_core::reset() noexcept {
    for (src_core_optimized& s : _stages)
        s.reset();
    _outputs.clear();
}

// ---- the converters

template <class Core> class sample_rate_converter::src final : public sample_rate_converter::abstract_concept {
public:
    explicit src(Core core) : _core(std::move(core)) {}

    std::unique_ptr<abstract_concept> clone() const override { return std::make_unique<src>(*this); }
    resampling_ratio get_ratio() const override { return _core.ratio(); }

    std::int32_t output_length(std::int32_t n) const override {
        std::int64_t count = n;
        if constexpr (std::is_same_v<Core, src_core_optimized>) {
            count = _core.output_length(count);
        } else {
            for (const src_core_optimized& s : _core.stages())
                count = s.output_length(count);
        }
        return clamp_length(count + pending_count());
    }

    std::int32_t input_length(std::int32_t m) const override {
        std::int64_t count = std::int64_t(m) - pending_count();
        if (count <= 0)
            return 0;
        if constexpr (std::is_same_v<Core, src_core_optimized>) {
            count = _core.input_length(count);
        } else {
            const auto& stages = _core.stages();
            for (std::int32_t i = stages.size() - 1; i >= 0; --i)
                count = stages[i].input_length(count);
        }
        return clamp_length(count);
    }

    std::int32_t initial_output_length(std::int32_t n) const override {
        std::int64_t count = n;
        if constexpr (std::is_same_v<Core, src_core_optimized>) {
            count = _core.initial_output_length(count);
        } else {
            for (const src_core_optimized& s : _core.stages())
                count = s.initial_output_length(count);
        }
        return clamp_length(count);
    }

    std::int32_t initial_input_length(std::int32_t m) const override {
        std::int64_t count = m;
        if constexpr (std::is_same_v<Core, src_core_optimized>) {
            count = _core.initial_input_length(count);
        } else {
            const auto& stages = _core.stages();
            for (std::int32_t i = stages.size() - 1; i >= 0; --i)
                count = stages[i].initial_input_length(count);
        }
        return clamp_length(count);
    }

    void reset() override {
        _core.reset();
        _pending = 0;
    }

    std::int32_t process(array_ref<double> out, array_const_ref<double> in) override { return run(out, in); }
    std::int32_t process(array_ref<float> out, array_const_ref<float> in) override { return run(out, in); }
    std::int32_t process(array_ref<std::int16_t> out, array_const_ref<std::int16_t> in) override {
        return run(out, in);
    }

private:
    std::int32_t produced() const noexcept {
        if constexpr (std::is_same_v<Core, src_core_optimized>)
            return _core.produced();
        else
            return _core.outputs().size();
    }
    const double* outputs() const noexcept {
        if constexpr (std::is_same_v<Core, src_core_optimized>)
            return _core.outputs();
        else
            return _core.outputs().data();
    }
    std::int64_t pending_count() const noexcept { return produced() - _pending; }

    template <class T> std::int32_t run(array_ref<T> out, array_const_ref<T> in) {
        const std::int32_t capacity = std::max(out.size(), 0);
        std::int32_t written = 0;
        {
            const std::int32_t n = std::min<std::int32_t>(capacity, produced() - _pending);
            const double* from = outputs() + _pending;
            for (std::int32_t i = 0; i < n; ++i)
                out[written + i] = from_double<T>(from[i]);
            _pending += n;
            written += n;
        }
        if (in.size() > 0 && capacity - written >= output_length(in.size())) {
            // Everything fits (the usual case: callers size the span with output_length): the whole block
            // runs at once and nothing stays pending.
            written += run_block(out.data() + written, in);
            return written;
        }
        for (std::int32_t i = 0; i < in.size(); ++i) {
            if constexpr (!std::is_same_v<Core, src_core_optimized>)
                _core.clear_outputs();
            _core.push(to_double(in[i]));
            const std::int32_t n = std::min(capacity - written, produced());
            const double* from = outputs();
            for (std::int32_t k = 0; k < n; ++k)
                out[written + k] = from_double<T>(from[k]);
            _pending = n;
            written += n;
        }
        return written;
    }

    template <class T> std::int32_t run_block(T* out, array_const_ref<T> in) {
        const double* source;
        if constexpr (std::is_same_v<T, double>) {
            source = in.data();
        } else {
            grow(_input, in.size());
            for (std::int32_t i = 0; i < in.size(); ++i)
                _input[i] = to_double(in[i]);
            source = _input.data();
        }
        std::int32_t n;
        if constexpr (std::is_same_v<T, double>) {
            n = _core.push_block(source, in.size(), out);
        } else {
            grow(_output, output_length(in.size()));
            n = _core.push_block(source, in.size(), _output.data());
            for (std::int32_t i = 0; i < n; ++i)
                out[i] = from_double<T>(_output[i]);
        }
        _pending = 0;
        return n;
    }

    static void grow(array<double>& buffer, std::int32_t n) {
        while (buffer.size() < n)
            buffer.push_back(0.0);
    }

    std::int32_t _pending = 0;
    Core _core;
    // Block conversions of 16-bit and float samples, grown on demand.
    array<double> _input;
    array<double> _output;
};

sample_rate_converter::abstract_concept& sample_rate_converter::one_to_one() {
    static one_to_one_sample_rate_converter instance;
    return instance;
}

array<resampling_ratio> sample_rate_converter::listed_stages(resampling_ratio ratio) {
    array<resampling_ratio> stages;
    for (const listed_cascade& entry : cascade_table) {
        if (entry.ratio == ratio) {
            for (int i = 0; i < entry.count; ++i)
                stages.push_back(entry.stages[i]);
            break;
        }
    }
    return stages;
}

array<resampling_ratio> sample_rate_converter::planned_stages(resampling_ratio ratio) {
    array<std::int32_t> up_factors, down_factors;
    if (ratio.output <= 0 || ratio.input <= 0 || !small_prime_factors(ratio.output, up_factors) ||
        !small_prime_factors(ratio.input, down_factors))
        return {};
    const array<std::int32_t> up = pack_terms(up_factors), down = pack_terms(down_factors);
    // Pair the largest terms; stages that raise the rate run first, so no intermediate rate falls below
    // the lower of the two end rates and no stage cuts away band the output keeps.
    array<resampling_ratio> rising, falling;
    for (std::int32_t i = 0; i < std::max(up.size(), down.size()); ++i) {
        const resampling_ratio stage{i < down.size() ? down[i] : 1, i < up.size() ? up[i] : 1};
        (stage.output > stage.input ? rising : falling).push_back(stage);
    }
    for (const resampling_ratio& s : falling)
        rising.push_back(s);
    return rising;
}

sample_rate_converter::sample_rate_converter(resampling_ratio ratio) : _impl(nullptr) {
    if (ratio.input <= 0 || ratio.output <= 0)
        throw general_exception(string::format("Resampling ratio %{} has a term that is not positive", ratio));
    ratio = make_resampling_ratio(ratio.output, ratio.input);
    if (ratio.input == 1 && ratio.output == 1) {
        _impl = &one_to_one();
        return;
    }
    if (std::max(ratio.input, ratio.output) <= 9) {
        _impl = new src<src_core_optimized>(src_core_optimized(ratio));
        return;
    }
    array<resampling_ratio> stages = listed_stages(ratio);
    if (stages.empty())
        stages = planned_stages(ratio);
    if (stages.empty())
        throw general_exception(
            string::format("Resampling ratio %{} has a prime factor above 7: no cascade of small stages reaches it",
                           ratio));
    _impl = new src<src_multi_stage_core>(src_multi_stage_core(ratio, stages));
}

sample_rate_converter::sample_rate_converter(const sample_rate_converter& other) : _impl(&one_to_one()) {
    if (!other.is_pass_through())
        _impl = other._impl->clone().release();
}

sample_rate_converter& sample_rate_converter::operator=(const sample_rate_converter& other) {
    if (this != &other) {
        sample_rate_converter copy(other);
        std::swap(_impl, copy._impl);
    }
    return *this;
}

sample_rate_converter::sample_rate_converter(sample_rate_converter&& other) noexcept : _impl(other._impl) {
    other._impl = &one_to_one();
}

sample_rate_converter& sample_rate_converter::operator=(sample_rate_converter&& other) noexcept {
    std::swap(_impl, other._impl);
    return *this;
}

sample_rate_converter::~sample_rate_converter() { release(); }

void sample_rate_converter::release() noexcept {
    if (_impl != &one_to_one())
        delete _impl;
    _impl = nullptr;
}

array<resampling_ratio> sample_rate_converter::stage_ratios() const {
    array<resampling_ratio> out;
    if (auto* single = dynamic_cast<const src<src_core_optimized>*>(_impl)) {
        out.push_back(single->get_ratio());
    } else if (!is_pass_through()) {
        const resampling_ratio ratio = get_ratio();
        out = listed_stages(ratio);
        if (out.empty())
            out = planned_stages(ratio);
    }
    return out;
}

void gaussian_noise::fill(array_ref<float> out, float variance) {
    const float deviation = std::sqrt(variance);
    for (float& x : out)
        x = _generator(0.0f, deviation);
}

} // namespace krel::dsp
