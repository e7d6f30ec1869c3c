#pragma once

// The library's resampler: converts a 16-bit, float or double sample stream between two rates by a
// rational factor, block by block, keeping its filter history between blocks so that blocks join without
// clicks. Each stage is a polyphase windowed-sinc filter (Kaiser window, 24 x max(U, D) taps at the
// upsampled rate, cutoff at the lower rate's Nyquist frequency) computed in double precision; stages never
// have a term above 9, so larger ratios run as a cascade of small stages. Equal rates share one
// pass-through. The sums run in vector kernels (256-bit where the processor has AVX2, 128-bit otherwise)
// that give, on every machine, the samples of one plain sum per output from its oldest tap.
//
// A converter has no lock; one thread at a time. The shared pass-through has no state and serves any
// thread.

#include "krel_array.h"
#include "krel_random_fortuna.h"

#include <cstdint>
#include <memory>

namespace krel::dsp {

// A reduced conversion factor: `output` samples for every `input` samples.
struct resampling_ratio {
    std::int32_t input = 1;
    std::int32_t output = 1;

    friend bool operator==(const resampling_ratio&, const resampling_ratio&) = default;
};

// output_rate / input_rate reduced by their greatest common divisor (signs kept). 48000, 44100 gives
// output 160, input 147. Both zero gives 0/0.
resampling_ratio make_resampling_ratio(std::int32_t output_rate, std::int32_t input_rate) noexcept;

// "output/input", as "160/147".
void format_value(string& out, const resampling_ratio& ratio, array_const_ref<char> modifier);

// One polyphase stage with both terms at most 9 (also the element of a cascade).
class src_core_optimized {
public:
    // Outputs that one pass of the vector kernels computes side by side.
    static constexpr std::int32_t lanes = 4;

    explicit src_core_optimized(resampling_ratio ratio);

    resampling_ratio ratio() const noexcept { return _ratio; }
    // Stores one input sample and computes its outputs (0 to output_area_length of them).
    void push(double x) noexcept;
    // Stores n input samples and writes all their outputs to `out` (room for output_length(n) of them),
    // returning how many; afterwards produced() is 0. The same samples as n calls of push.
    std::int32_t push_block(const double* in, std::int32_t n, double* out) noexcept;
    const double* outputs() const noexcept { return _outputs.data(); }
    std::int32_t produced() const noexcept { return _produced; }
    std::int32_t phase_counter() const noexcept { return _phase; }
    std::int32_t taps_per_phase() const noexcept { return _taps; }
    std::int32_t output_area_length() const noexcept { return _output_area; }

    // The length formulas of a stage without pending outputs, from its current phase.
    std::int64_t output_length(std::int64_t inputs) const noexcept;
    std::int64_t input_length(std::int64_t outputs) const noexcept;
    std::int64_t initial_output_length(std::int64_t inputs) const noexcept;
    std::int64_t initial_input_length(std::int64_t outputs) const noexcept;

    void reset() noexcept;

private:
    // Inputs the history takes between two compactions.
    static constexpr std::int32_t chunk = 1024;

    resampling_ratio _ratio;
    std::int32_t _phase;
    std::int32_t _produced = 0;
    std::int32_t _output_area;
    std::int32_t _taps;
    // Samples every output of a group of `lanes` may reach back from the group's last newest sample:
    // taps plus the inputs the group spans (D > 1); the history keeps _reach - 1 of them.
    std::int32_t _reach;
    // Valid samples in the history, oldest first; the _reach - 1 before the newest are always there
    // (silence after a reset).
    std::int32_t _fill;
    // The 256-bit form of the kernels, chosen once when the stage is built.
    bool _wide;
    array<double> _outputs;      // the outputs of the last push
    array<double> _history;      // _reach - 1 + chunk samples
    array<double> _coefficients; // U phase filters of taps each, phase j's tap k for the input k back
    array<double> _by_tap;       // integer upsampling (D = 1): the same, tap by tap (k * U + j)
    // D > 1: for a group of `lanes` consecutive outputs whose first has phase j, _reach rows of `lanes`
    // coefficients at j * _reach * lanes, row t for the sample _reach - 1 - t before the group's last
    // newest one, zero where that sample is outside an output's window.
    array<double> _group_rows;
    // Where each group of the current block ends in the history, and its first output's phase.
    array<std::int32_t> _group_end;
    array<std::int32_t> _group_phase;
};

// Stages in processing order; each stage's outputs feed the next.
class src_multi_stage_core {
public:
    explicit src_multi_stage_core(resampling_ratio overall, array_const_ref<resampling_ratio> stages);

    resampling_ratio ratio() const noexcept { return _ratio; }
    // Pushes one input sample through every stage; the last stage's outputs land in outputs().
    void push(double x);
    const array<double>& outputs() const noexcept { return _outputs; }
    void clear_outputs() noexcept { _outputs.clear(); }
    const array<src_core_optimized>& stages() const noexcept { return _stages; }

    // Pushes n input samples through every stage and writes all final outputs to `out` (room for the
    // cascade's output length of n), returning how many; the output list is left empty.
    std::int32_t push_block(const double* in, std::int32_t n, double* out);
    // Room one stage's outputs need for n more inputs.
    static std::int64_t room(const src_core_optimized& stage, std::int64_t n) noexcept;

    void reset() noexcept;

private:
    void push_at(std::int32_t depth, double x);

    resampling_ratio _ratio;
    array<double> _outputs;
    array<src_core_optimized> _stages;
    // Intermediate blocks between stages, grown on demand.
    array<double> _scratch[2];
};

class sample_rate_converter {
public:
    class abstract_concept {
    public:
        virtual ~abstract_concept() = default;
        // A deep copy; the pass-through gives null.
        virtual std::unique_ptr<abstract_concept> clone() const = 0;
        virtual resampling_ratio get_ratio() const = 0;
        // Outputs that n more inputs yield from the current state, pending ones included.
        virtual std::int32_t output_length(std::int32_t inputs) const = 0;
        // Inputs needed from the current state for m outputs after the pending ones.
        virtual std::int32_t input_length(std::int32_t outputs) const = 0;
        virtual std::int32_t initial_output_length(std::int32_t inputs) const = 0;
        virtual std::int32_t initial_input_length(std::int32_t outputs) const = 0;
        virtual void reset() = 0;
        // Every input sample is consumed; outputs that do not fit are dropped, except those of the
        // last input, which stay pending for the next call. Returns the number written.
        virtual std::int32_t process(array_ref<double> out, array_const_ref<double> in) = 0;
        virtual std::int32_t process(array_ref<float> out, array_const_ref<float> in) = 0;
        // 16-bit samples enter as x / 32768 and leave rounded half away from zero, clamped.
        virtual std::int32_t process(array_ref<std::int16_t> out, array_const_ref<std::int16_t> in) = 0;
    };

    template <class Core> class src;

    // Picks the implementation: 1/1 the shared pass-through; both terms at most 9 one stage; the
    // listed larger ratios their fixed cascades; any other ratio whose terms have no prime factor
    // above 7 a cascade planned from those factors. Throws krel::general_exception for a term that is
    // not positive and for a ratio with a larger prime factor (11025 -> 11000 has 441/440 = 441/(8 x 5 x
    // 11)): no cascade of small stages reaches it, and passing the samples through unconverted would
    // play them at the wrong speed.
    explicit sample_rate_converter(resampling_ratio ratio);
    // Copies clone the implementation (the pass-through is shared).
    sample_rate_converter(const sample_rate_converter& other);
    sample_rate_converter& operator=(const sample_rate_converter& other);
    sample_rate_converter(sample_rate_converter&& other) noexcept;
    sample_rate_converter& operator=(sample_rate_converter&& other) noexcept;
    ~sample_rate_converter();

    // The process-wide pass-through (created on first use, thread-safe).
    static abstract_concept& one_to_one();

    std::unique_ptr<abstract_concept> clone() const { return _impl->clone(); }
    resampling_ratio get_ratio() const { return _impl->get_ratio(); }
    std::int32_t output_length(std::int32_t inputs) const { return _impl->output_length(inputs); }
    std::int32_t input_length(std::int32_t outputs) const { return _impl->input_length(outputs); }
    std::int32_t initial_output_length(std::int32_t inputs) const { return _impl->initial_output_length(inputs); }
    std::int32_t initial_input_length(std::int32_t outputs) const { return _impl->initial_input_length(outputs); }
    void reset() { _impl->reset(); }
    std::int32_t process(array_ref<double> out, array_const_ref<double> in) { return _impl->process(out, in); }
    std::int32_t process(array_ref<float> out, array_const_ref<float> in) { return _impl->process(out, in); }
    std::int32_t process(array_ref<std::int16_t> out, array_const_ref<std::int16_t> in) {
        return _impl->process(out, in);
    }

    bool is_pass_through() const noexcept { return _impl == &one_to_one(); }
    // The stages the converter runs, in order (empty for the pass-through).
    array<resampling_ratio> stage_ratios() const;
    // The stage ratios of a listed ratio, empty when the ratio is not in the fixed table.
    static array<resampling_ratio> listed_stages(resampling_ratio ratio);
    // The stages planned for a ratio outside the table; empty when a prime factor above 7 rules it out.
    static array<resampling_ratio> planned_stages(resampling_ratio ratio);

private:
    void release() noexcept;

    abstract_concept* _impl;
};

// White Gaussian noise for float blocks.
class gaussian_noise {
public:
    gaussian_noise() = default;
    explicit gaussian_noise(std::uint32_t seed) : _generator(seed) {}
    // Each element receives a normal value with mean 0 and the square root of `variance` as deviation.
    void fill(array_ref<float> out, float variance);

private:
    random::normal::generator _generator;
};

} // namespace krel::dsp
