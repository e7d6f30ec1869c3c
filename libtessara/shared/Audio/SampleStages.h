#pragma once

// Sample stages of the audio file chain (see AudioFilters.h), stacked by the chain's owner over a
// source or a decoding stage: the adapter from PCM bytes to samples, stereo to mono, speed, reverse and
// sample-rate conversion. Each holds a non-owning pointer to its inner stage. A count that is not
// positive reads nothing below; a negative count from below is passed on unchanged.
//
// Scratch buffers grow to the largest request seen and are zeroed before they are released or
// replaced. Requests are capped so that no scratch size overflows (a stage asked for more than it can
// hold delivers less, as a short read).
//
// The rate stage is usable on its own: it takes any SampleFilter and a reduced ratio.
//
// One thread at a time.
#include "AudioFilters.h"

#include "krel_sample_rate_converter.h"

#include <cstdint>
#include <vector>

namespace Player {

// Samples from a byte stage: reads 2n bytes and halves the counts.
class SampleFilterAdapter final : public SampleFilter {
public:
    explicit SampleFilterAdapter(DataFilter* inner) noexcept : _inner(inner) {}

    // SampleFilter
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    // The inner milliseconds; 0 when the inner stage reports none.
    std::int64_t duration() override;

private:
    DataFilter* _inner;
};

// Sums each interleaved pair, clamped to 16 bits (the sum, not the average).
class Stereo2Mono final : public SampleFilter {
public:
    explicit Stereo2Mono(SampleFilter* inner) noexcept : _inner(inner) {}
    ~Stereo2Mono() override;

    // SampleFilter
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    std::int64_t duration() override;

private:
    SampleFilter* _inner;
    std::vector<std::int16_t> _scratch;
};

// Plays faster by a whole factor: each output sample is the mean of `factor` inner samples
// (truncating toward zero). Factor 0 delivers nothing; 1 passes samples through.
class Speed final : public SampleFilter {
public:
    static constexpr std::int32_t maxFactor = 32;

    explicit Speed(SampleFilter* inner) noexcept : _inner(inner) {}
    ~Speed() override;

    // Limited to 0 ... maxFactor.
    void setFactor(std::int32_t factor) noexcept;
    std::int32_t factor() const noexcept { return _factor; }

    // SampleFilter; positions, lengths and seeks are the inner ones.
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    std::int64_t duration() override;

private:
    SampleFilter* _inner;
    std::int32_t _factor = 1;
    std::vector<std::int16_t> _scratch;
};

// Plays backwards while reversed: each read of n samples steps the inner position back by n and
// delivers the n samples before the old position in reverse order. The inner stage's seek decides what
// happens at the start (a looping source wraps to its end, a non-looping one stays at 0).
class Reverse final : public SampleFilter {
public:
    explicit Reverse(SampleFilter* inner) noexcept : _inner(inner) {}

    void setReversed(bool reversed) noexcept { _reversed = reversed; }
    bool reversed() const noexcept { return _reversed; }

    // SampleFilter; positions, lengths and seeks are the inner ones.
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override;
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    std::int64_t duration() override;

private:
    SampleFilter* _inner;
    bool _reversed = false;
};

// Converts the inner stage's rate by a reduced ratio (output factor in the upper 32 bits, input factor
// in the lower 32, as packRatio gives it). Positions and lengths are the converter's output counts for
// the inner values.
class SampleRateConverter final : public SampleFilter {
public:
    // outputRate / inputRate reduced by their greatest common divisor, packed.
    static std::uint64_t packRatio(std::int32_t outputRate, std::int32_t inputRate) noexcept;

    // Raises krel::general_exception for a ratio the converter cannot run (a factor that is not
    // positive, or a prime factor above 7).
    SampleRateConverter(SampleFilter* inner, std::uint64_t ratio);
    ~SampleRateConverter() override;

    krel::dsp::resampling_ratio ratio() const { return _converter.get_ratio(); }

    // SampleFilter
    std::int32_t read(std::int16_t* buffer, std::int32_t count) override;
    // Resets the converter and seeks the inner stage to the input position of `position`; returns the
    // output position of where the inner stage landed.
    std::int32_t seek(std::int32_t position) override;
    std::int32_t position() override;
    std::int32_t length() override;
    std::int64_t duration() override;

private:
    SampleFilter* _inner;
    std::vector<std::int16_t> _scratch;
    krel::dsp::sample_rate_converter _converter;
};

} // namespace Player
