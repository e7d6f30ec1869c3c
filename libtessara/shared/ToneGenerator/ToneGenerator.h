// Sample generators for every tone played without a recorded source: silence, sines, sums of
// generators, keypad (DTMF) pairs, timed sequences that repeat for ever (Periodic) or a fixed number of
// times (Repeat), and the recording warning. Each yields signed 16-bit mono samples at the rate its user
// sets, one at a time (nextSample) or a block at a time (generate), or adds a block into audio that is
// already there (mixInto).
//
// Arithmetic is single-precision; "truncate" converts toward zero, and a sample keeps the low 16 bits of
// the truncated value. Blocks mix by 16-bit wrap-around addition (no saturation); only Compound's
// nextSample clamps its sum. The sine is the resonator y = y1·C + K − y2 shifted by −amplitude, so it is
// not zero-mean: its first sample is K − amplitude, and 0 Hz gives the constant −amplitude.
//
// Hostile values are bounded rather than trusted: amplitudes are clamped to ±32767, every float that
// becomes a sample saturates to the 32-bit range first (NaN reads 0), so a resonator that runs away at a
// frequency that is a multiple of the rate still gives defined samples; a sequence whose period is 0
// samples (no segments, or only segments shorter than a sample) yields silence instead of looping, and
// segment ends saturate at 2^31 − 1 samples however long the durations are.
//
// Ownership: a composite owns its children and segments; they are handed over as unique_ptr.
// Thread: one thread at a time per generator; no locks (IndependentAudioSourceAdapter is the boundary).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ToneGenerator {

class Base {
public:
    virtual std::int16_t nextSample() = 0;
    virtual ~Base() = default;
    virtual void setSampleRate(float rate);
    // Write (or add, wrapping) `count` samples, each scaled by the fade envelope; return the number
    // produced (0 for a count that is not positive).
    virtual std::int32_t generate(std::int16_t* samples, std::int32_t count);
    virtual std::int32_t mixInto(std::int16_t* samples, std::int32_t count);

    // A fade-in over `ms` (> 0) from gain 0; ignored while one is set. A fade-out over `ms` from 1.0;
    // ignored while one is set. A running fade-out freezes the fade-in where it stands; the applied gain
    // is the smaller of the two.
    void fadeIn(std::uint32_t ms);
    void fadeOut(std::uint32_t ms);
    // Scales the samples in place by the envelope, one step per sample; nothing without a fade.
    void applyEnvelope(std::int16_t* samples, std::int32_t count);

    float sampleRate() const noexcept { return _sampleRate; }
    // The element's play time in a sequence, set by the description parser or a file tone's creator.
    std::int32_t durationMs = 0;

protected:
    bool hasEnvelope() const noexcept { return fadeInStep != 0.0f || fadeOutStep != 0.0f; }
    // One envelope step: the gain for the sample just produced.
    float envelopeStep() noexcept;

    float fadeInGain = 1.0f;
    float fadeInStep = 0.0f;
    float fadeOutGain = 1.0f;
    float fadeOutStep = 0.0f;
    float _sampleRate = 0.0f;
};

// The low 16 bits of the truncated value; values beyond the 32-bit range saturate first, NaN is 0.
std::int16_t truncateToSample(float value) noexcept;
// 16-bit wrap-around addition.
inline std::int16_t wrapAdd(std::int16_t a, std::int16_t b) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint16_t>(a) + static_cast<std::uint16_t>(b)));
}

// Runs `step(chunk, n, out)` over the block in pieces of a buffer on the stack, so that a generator
// that renders before it adds allocates nothing on the audio path. `step` fills `chunk` with the
// next n samples, adds them into `out` and answers how many it produced; fewer than n ends the run.
// Answers the samples produced in all.
template <class Step>
std::int32_t mixInChunks(std::int16_t* samples, std::int32_t count, Step step) {
    constexpr std::int32_t chunkSize = 960; // 20 ms at 48 kHz: most blocks take one piece
    std::int16_t chunk[chunkSize];
    std::int32_t done = 0;
    while (done < count) {
        const std::int32_t n = count - done < chunkSize ? count - done : chunkSize;
        const std::int32_t got = step(chunk, n, samples + done);
        done += got;
        if (got < n)
            break;
    }
    return done;
}

class Silence final : public Base {
public:
    Silence() = default;
    std::int16_t nextSample() override { return 0; }
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;
};

class RecurentSine final : public Base {
public:
    // The amplitude is clamped to ±32767 (NaN reads 0).
    RecurentSine(float sampleRate, float frequency, float amplitude);
    std::int16_t nextSample() override;
    // Restarts the wave.
    void setSampleRate(float rate) override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;

    float frequency() const noexcept { return _frequency; }
    float amplitude() const noexcept { return _amplitude; }

private:
    void setUp();
    float resonate() noexcept;

    float _frequency;
    float _amplitude;
    float y1 = 0.0f;
    float y2 = 0.0f;
    float K = 0.0f;
    float C = 0.0f;
};

class Compound final : public Base {
public:
    Compound() = default;
    void addChild(std::unique_ptr<Base> child);
    std::int16_t nextSample() override;
    void setSampleRate(float rate) override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;

    const std::vector<std::unique_ptr<Base>>& children() const noexcept { return _children; }

private:
    std::vector<std::unique_ptr<Base>> _children;
};

// The ITU-T Q.23 keypad pair for "0"-"9", "*", "#" and "A"-"D"; any other character gives 0 Hz for both
// components, a constant −2 × level.
class DTMF final : public Base {
public:
    DTMF(char digit, float level, float sampleRate);
    std::int16_t nextSample() override;
    void setSampleRate(float rate) override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;

    const RecurentSine& low() const noexcept { return *_low; }
    const RecurentSine& high() const noexcept { return *_high; }

private:
    std::unique_ptr<RecurentSine> _low;
    std::unique_ptr<RecurentSine> _high;
};

// Segments played one after the other and the period repeated for ever. With a ramp, every segment
// rises linearly over its first `rampLength` samples and falls over its last; the fade envelope then
// applies too (without a ramp it does not).
class Periodic : public Base {
public:
    struct Segment {
        std::unique_ptr<Base> generator;
        float durationMs = 0.0f;
        std::int32_t start = 0;
        std::int32_t end = 0;
    };

    // A negative ramp length counts as none.
    Periodic(float sampleRate, std::int32_t rampLength);
    void addSegment(std::unique_ptr<Base> generator, float durationMs);
    std::int16_t nextSample() override;
    // Rescales the position to the new rate (the segment index stays); restarts when the old rate was 0.
    void setSampleRate(float rate) override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    std::int32_t mixInto(std::int16_t* samples, std::int32_t count) override;
    virtual void restart();

    const std::vector<Segment>& segments() const noexcept { return _segments; }
    std::int32_t periodLength() const noexcept { return _periodLength; }
    std::int32_t currentSegment() const noexcept { return _currentSegment; }
    std::int32_t periodPosition() const noexcept { return _periodPosition; }
    std::int32_t rampLength() const noexcept { return _rampLength; }

protected:
    // Brings the position and segment index to a playable segment (one that ends after the position);
    // false when the period is empty.
    bool locate() noexcept;
    // Plays one chunk of at most `count` samples into `samples`; returns its length (> 0).
    std::int32_t playChunk(std::int16_t* samples, std::int32_t count);
    std::int16_t periodicNextSample();
    std::int32_t segmentEnd(std::int32_t start, float durationMs) const noexcept;

    std::vector<Segment> _segments;
    std::int32_t _periodLength = 0;
    std::int32_t _currentSegment = 0;
    std::int32_t _periodPosition = 0;
    std::int32_t _rampLength = 0;
};

// A Periodic that plays `maxRepetitions` periods (−1: unlimited) and then stays silent for good.
class Repeat final : public Periodic {
public:
    Repeat(float sampleRate, std::int32_t rampLength);
    std::int16_t nextSample() override;
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override;
    // The interrupted period counts as played.
    void restart() override;

    std::int32_t maxRepetitions = -1;
    std::int32_t repetitions() const noexcept { return _repetitions; }

private:
    bool limitReached() const noexcept { return maxRepetitions != -1 && _repetitions >= maxRepetitions; }
    void countRepetition() noexcept {
        if (_repetitions < maxRepetitions)
            ++_repetitions;
    }

    std::int32_t _repetitions = 0;
};

namespace Phone {

// 500 ms of 1400 Hz at the level, then 15 s of silence, repeating, beginning with the beep.
class RecorderWarning final : public Periodic {
public:
    RecorderWarning(float level, float sampleRate);
};

} // namespace Phone

} // namespace ToneGenerator
