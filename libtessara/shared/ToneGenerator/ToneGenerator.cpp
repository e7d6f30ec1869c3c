/*
 * Renders tones through a tree of generators: sines and silence at the leaves, with sums, keypad
 * pairs and timed sequences above them. Single samples and blocks advance the same state, so a
 * caller may switch between them. Composites render a block by letting children add into it, and
 * go through a separate chunk when their own gain or ramp must not touch audio already there.
 * Fades act only in the block methods, so a parent pulling single samples hears its child unfaded.
 * Rate changes travel down the tree and restart the sines.
 */
#include "shared/ToneGenerator/ToneGenerator.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ToneGenerator {

namespace {

constexpr float maxAmplitude = 32767.0f;

// NaN compares false with both bounds, so std::clamp could not bring it into range. A negative
// amplitude is kept.
float clampAmplitude(float amplitude) noexcept {
    if (std::isnan(amplitude))
        return 0.0f;
    return std::clamp(amplitude, -maxAmplitude, maxAmplitude);
}

// A float count of samples as a non-negative int32; beyond the range it saturates, NaN is 0.
std::int32_t saturatingCount(float value) noexcept {
    // Written as a negated test so that NaN lands here together with zero and negative values.
    if (!(value > 0.0f))
        return 0;
    // As a float this constant is 2^31, so whatever passes below it fits an int32.
    if (value >= 2147483647.0f)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

void wrapAddInto(std::int16_t* target, const std::int16_t* source, std::int32_t count) noexcept {
    for (std::int32_t i = 0; i < count; ++i)
        target[i] = wrapAdd(target[i], source[i]);
}

} // namespace

std::int16_t truncateToSample(float value) noexcept {
    // The float-to-int step is undefined beyond the int32 range; a runaway oscillator or a hostile
    // level must still give a defined sample.
    std::int32_t whole = 0;
    if (std::isnan(value))
        whole = 0;
    else if (value >= 2147483648.0f)
        whole = std::numeric_limits<std::int32_t>::max();
    else if (value <= -2147483648.0f)
        whole = std::numeric_limits<std::int32_t>::min();
    else
        whole = static_cast<std::int32_t>(value);
    // Keeping the low 16 bits turns 40000.7 into 40000 and then -25536. A value saturated at the
    // top comes out as -1, one saturated at the bottom as 0.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole)));
}

// ---- Base

void Base::setSampleRate(float rate) {
    _sampleRate = rate;
}

// Steps before it answers, so a fade-in's first gain is one step above 0. Nothing clears the steps
// afterwards: a finished fade-out holds the gain at 0, and hasEnvelope stays true.
float Base::envelopeStep() noexcept {
    if (fadeInStep != 0.0f && fadeOutStep == 0.0f)
        fadeInGain = std::min(fadeInGain + fadeInStep, 1.0f);
    if (fadeOutStep != 0.0f)
        fadeOutGain = std::max(fadeOutGain - fadeOutStep, 0.0f);
    // With a fade-in frozen at 0.4, the gain stays 0.4 until the fade-out drops below it.
    return std::min(fadeInGain, fadeOutGain);
}

// Fallback built on nextSample alone; the subclasses in this file override it to render blocks
// their own way.
std::int32_t Base::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const float sample = nextSample();
        samples[i] = truncateToSample(sample * envelopeStep());
    }
    return count;
}

std::int32_t Base::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const float sample = nextSample();
        // The gain scales only the new sample, never the audio already in the block.
        samples[i] = wrapAdd(samples[i], truncateToSample(sample * envelopeStep()));
    }
    return count;
}

void Base::fadeIn(std::uint32_t ms) {
    if (ms == 0 || fadeInStep != 0.0f)
        return;
    fadeInGain = 0.0f;
    // The step is fixed from the current rate and not recomputed by a later rate change, so set
    // the rate first. For 10 ms at 48000 it is 1/480, reaching full gain after about 480 samples.
    fadeInStep = 1000.0f / (static_cast<float>(ms) * _sampleRate);
}

void Base::fadeOut(std::uint32_t ms) {
    if (ms == 0 || fadeOutStep != 0.0f)
        return;
    fadeOutGain = 1.0f;
    fadeOutStep = 1000.0f / (static_cast<float>(ms) * _sampleRate);
}

// Composites call this on the finished sum, so the envelope moves once per output sample however
// many children there are.
void Base::applyEnvelope(std::int16_t* samples, std::int32_t count) {
    if (!hasEnvelope())
        return;
    for (std::int32_t i = 0; i < count; ++i) {
        const float gain = envelopeStep();
        samples[i] = truncateToSample(static_cast<float>(samples[i]) * gain);
    }
}

// ---- Silence

std::int32_t Silence::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::fill(samples, samples + count, std::int16_t{0});
    return count;
}

std::int32_t Silence::mixInto(std::int16_t*, std::int32_t count) {
    // The block is left alone, yet the count is reported as produced so that callers do not take
    // it for a short run.
    return std::max(count, 0);
}

// ---- RecurentSine

RecurentSine::RecurentSine(float sampleRate, float frequency, float amplitude)
    : _frequency(frequency), _amplitude(clampAmplitude(amplitude)) {
    _sampleRate = sampleRate;
    setUp();
}

// From zero history the recurrence swings about K / (2 - C), which approaches the amplitude at low
// frequencies; resonate subtracts the amplitude to bring the wave near zero. For 1000 Hz at 8000,
// K is 0.555 and the centre 0.948 times the amplitude. A rate of 0 makes the coefficients NaN,
// which yields zero samples.
void RecurentSine::setUp() {
    const float omega = static_cast<float>(static_cast<double>(_frequency) * 6.283185307179586 /
                                           static_cast<double>(_sampleRate));
    K = std::sin(omega) * (omega * _amplitude);
    C = 2.0f * std::cos(omega);
    // History belongs to the old coefficients; clearing it also removes any NaN left from a spell
    // at rate 0.
    y1 = 0.0f;
    y2 = 0.0f;
}

void RecurentSine::setSampleRate(float rate) {
    _sampleRate = rate;
    setUp();
}

float RecurentSine::resonate() noexcept {
    const float y = y1 * C + K - y2;
    // The older value must be saved before y1 is overwritten. With amplitude 10000, 1000 Hz and a
    // rate of 8000, the first results are about -4446, 3408 and 8961.
    y2 = y1;
    y1 = y;
    return y - _amplitude;
}

std::int16_t RecurentSine::nextSample() {
    return truncateToSample(resonate());
}

std::int32_t RecurentSine::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        // Truncated once before the gain as well, which gives the same result as scaling
        // nextSample's value in Base.
        const float sample = static_cast<float>(truncateToSample(resonate()));
        samples[i] = truncateToSample(sample * envelopeStep());
    }
    return count;
}

std::int32_t RecurentSine::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const float sample = static_cast<float>(truncateToSample(resonate()));
        samples[i] = wrapAdd(samples[i], truncateToSample(sample * envelopeStep()));
    }
    return count;
}

// ---- Compound

void Compound::addChild(std::unique_ptr<Base> child) {
    // Null children are dropped here, so the loops below dereference without a check. A child
    // keeps its own rate until the next setSampleRate.
    if (child)
        _children.push_back(std::move(child));
}

std::int16_t Compound::nextSample() {
    std::int32_t sum = 0;
    for (const auto& child : _children)
        sum += child->nextSample();
    // 30000 and 10000 give 32767 here, while the block methods wrap the same sum to -25536.
    return static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
}

void Compound::setSampleRate(float rate) {
    _sampleRate = rate;
    for (const auto& child : _children)
        child->setSampleRate(rate);
}

std::int32_t Compound::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    // Children only add, so the block has to start from zero.
    std::fill(samples, samples + count, std::int16_t{0});
    for (const auto& child : _children)
        child->mixInto(samples, count);
    applyEnvelope(samples, count);
    return count;
}

std::int32_t Compound::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    // Without a fade the children can add straight into the target. With one, the sum is rendered
    // apart first, or the gain would scale the audio already there.
    if (!hasEnvelope()) {
        for (const auto& child : _children)
            child->mixInto(samples, count);
        return count;
    }
    return mixInChunks(samples, count, [this](std::int16_t* chunk, std::int32_t n, std::int16_t* out) {
        generate(chunk, n);
        wrapAddInto(out, chunk, n);
        return n;
    });
}

// ---- DTMF

namespace {

struct KeypadPair {
    float low = 0.0f;
    float high = 0.0f;
};

// ITU-T Q.23: rows 697, 770, 852, 941 Hz; columns 1209, 1336, 1477, 1633 Hz.
KeypadPair keypadPair(char digit) noexcept {
    constexpr float rows[] = {697.0f, 770.0f, 852.0f, 941.0f};
    constexpr float columns[] = {1209.0f, 1336.0f, 1477.0f, 1633.0f};
    static constexpr struct {
        char digit;
        int row;
        int column;
    } keys[] = {{'1', 0, 0}, {'2', 0, 1}, {'3', 0, 2}, {'A', 0, 3}, {'4', 1, 0}, {'5', 1, 1},
                {'6', 1, 2}, {'B', 1, 3}, {'7', 2, 0}, {'8', 2, 1}, {'9', 2, 2}, {'C', 2, 3},
                {'*', 3, 0}, {'0', 3, 1}, {'#', 3, 2}, {'D', 3, 3}};
    // '5' finds row 1 and column 1, giving 770 and 1336 Hz. The match is exact, so a lower-case
    // 'a' finds nothing.
    for (const auto& key : keys)
        if (key.digit == digit)
            return {rows[key.row], columns[key.column]};
    return {};
}

} // namespace

// Each component gets the full level, so the pair can reach about twice that; at 20000 the sum can
// pass 32767 and wrap.
DTMF::DTMF(char digit, float level, float sampleRate) {
    const KeypadPair pair = keypadPair(digit);
    _sampleRate = sampleRate;
    _low = std::make_unique<RecurentSine>(sampleRate, pair.low, level);
    _high = std::make_unique<RecurentSine>(sampleRate, pair.high, level);
}

std::int16_t DTMF::nextSample() {
    return wrapAdd(_low->nextSample(), _high->nextSample());
}

void DTMF::setSampleRate(float rate) {
    // A sine restarts its wave on every rate call, so an unchanged rate is stopped here to keep
    // the tone unbroken.
    if (rate == _sampleRate)
        return;
    _sampleRate = rate;
    _low->setSampleRate(rate);
    _high->setSampleRate(rate);
}

std::int32_t DTMF::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::fill(samples, samples + count, std::int16_t{0});
    _low->mixInto(samples, count);
    _high->mixInto(samples, count);
    applyEnvelope(samples, count);
    return count;
}

std::int32_t DTMF::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    if (!hasEnvelope()) {
        _low->mixInto(samples, count);
        _high->mixInto(samples, count);
        return count;
    }
    return mixInChunks(samples, count, [this](std::int16_t* chunk, std::int32_t n, std::int16_t* out) {
        // The first component overwrites the chunk's old contents and the second adds to it;
        // swapping the calls' kinds would mix in stale samples.
        _low->generate(chunk, n);
        _high->mixInto(chunk, n);
        for (std::int32_t i = 0; i < n; ++i) {
            const float gain = envelopeStep();
            out[i] = wrapAdd(out[i], truncateToSample(static_cast<float>(chunk[i]) * gain));
        }
        return n;
    });
}

// ---- Periodic

Periodic::Periodic(float sampleRate, std::int32_t rampLength) : _rampLength(std::max(rampLength, 0)) {
    _sampleRate = sampleRate;
}

// Fractions of a sample are dropped per segment: 0.01 ms at 48000 is 0.48 samples, so the segment
// ends where it starts. The 64-bit sum cannot overflow before it is capped.
std::int32_t Periodic::segmentEnd(std::int32_t start, float durationMs) const noexcept {
    const std::int64_t end =
        static_cast<std::int64_t>(start) + saturatingCount(durationMs / 1000.0f * _sampleRate);
    return static_cast<std::int32_t>(std::min<std::int64_t>(end, std::numeric_limits<std::int32_t>::max()));
}

void Periodic::addSegment(std::unique_ptr<Base> generator, float durationMs) {
    if (!generator)
        return;
    Segment segment;
    segment.generator = std::move(generator);
    segment.durationMs = durationMs;
    // Each segment starts where the previous one ended, so the half-open ranges cover the period
    // without gaps. The duration is stored because a rate change recomputes these bounds from it.
    segment.start = _periodLength;
    segment.end = segmentEnd(segment.start, durationMs);
    _periodLength = segment.end;
    _segments.push_back(std::move(segment));
}

// Must succeed before playChunk, which indexes the segment and relies on at least one sample
// remaining in it.
bool Periodic::locate() noexcept {
    // An empty period would take the segment index modulo 0 and never advance the position: it plays
    // as silence instead.
    if (_periodLength <= 0 || _segments.empty())
        return false;
    if (_periodPosition < 0 || _periodPosition >= _periodLength) {
        _periodPosition = 0;
        _currentSegment = 0;
    }
    const auto n = static_cast<std::int32_t>(_segments.size());
    if (_currentSegment < 0 || _currentSegment >= n)
        _currentSegment = 0;
    const Segment& current = _segments[static_cast<std::size_t>(_currentSegment)];
    if (current.start <= _periodPosition && _periodPosition < current.end)
        return true;
    // Segments shorter than a sample are passed over, and a position rescaled by a new rate that
    // slipped past its segment's edge plays on in the segment that holds it.
    for (std::int32_t i = 0; i < n; ++i) {
        const Segment& s = _segments[static_cast<std::size_t>(i)];
        if (s.start <= _periodPosition && _periodPosition < s.end) {
            _currentSegment = i;
            return true;
        }
    }
    return false;
}

std::int32_t Periodic::playChunk(std::int16_t* samples, std::int32_t count) {
    Segment& segment = _segments[static_cast<std::size_t>(_currentSegment)];
    // A chunk stops at the segment's edge, so it never needs two generators; callers loop for the
    // rest.
    const std::int32_t k = std::min(count, segment.end - _periodPosition);
    segment.generator->generate(samples, k);
    if (_rampLength != 0) {
        const std::int64_t rampEnd = static_cast<std::int64_t>(segment.start) + _rampLength;
        const std::int64_t rampStart = static_cast<std::int64_t>(segment.end) - _rampLength;
        const auto ramp = static_cast<float>(_rampLength);
        for (std::int32_t j = 0; j < k; ++j) {
            const std::int64_t i = static_cast<std::int64_t>(_periodPosition) + j;
            std::int16_t sample = samples[j];
            // With a ramp of 4, the first samples are scaled by 0, 1/4, 2/4, 3/4 and 1, and the
            // last four by 1, 3/4, 2/4 and 1/4. In a segment shorter than two ramps both factors
            // apply to the overlap.
            if (i <= rampEnd)
                sample = truncateToSample(static_cast<float>(i - segment.start) * static_cast<float>(sample) / ramp);
            if (i >= rampStart)
                sample = truncateToSample(static_cast<float>(segment.end - i) * static_cast<float>(sample) / ramp);
            const float gain = envelopeStep();
            samples[j] = truncateToSample(static_cast<float>(sample) * gain);
        }
    }
    _periodPosition += k;
    // Finishing the last segment wraps the index and the position together. A position of 0 after
    // a chunk therefore means a completed period, which Repeat counts on.
    if (_periodPosition >= segment.end)
        _currentSegment = (_currentSegment + 1) % static_cast<std::int32_t>(_segments.size());
    if (_periodPosition >= _periodLength)
        _periodPosition = 0;
    return k;
}

std::int16_t Periodic::periodicNextSample() {
    if (!locate())
        return 0;
    const Segment& segment = _segments[static_cast<std::size_t>(_currentSegment)];
    std::int16_t sample = segment.generator->nextSample();
    // Advanced before the ramps are worked out, so they read one position later than in playChunk:
    // with a ramp of 4 the first sample gets 1/4 and the last gets 0. `segment` still refers to
    // the one just played after the index moves on.
    const std::int64_t p = static_cast<std::int64_t>(++_periodPosition);
    if (p >= segment.end)
        _currentSegment = (_currentSegment + 1) % static_cast<std::int32_t>(_segments.size());
    if (_rampLength != 0) {
        const auto ramp = static_cast<float>(_rampLength);
        if (p <= static_cast<std::int64_t>(segment.start) + _rampLength)
            sample = truncateToSample(static_cast<float>(p - segment.start) / ramp * static_cast<float>(sample));
        if (p >= static_cast<std::int64_t>(segment.end) - _rampLength)
            sample = truncateToSample(static_cast<float>(segment.end - p) / ramp * static_cast<float>(sample));
    }
    if (_periodPosition >= _periodLength)
        _periodPosition = 0;
    return sample;
}

std::int16_t Periodic::nextSample() {
    return periodicNextSample();
}

std::int32_t Periodic::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::int32_t done = 0;
    // Every pass makes progress, because a located segment has at least one sample left. An empty
    // period fills the remainder with zeros, and the full count is still returned.
    while (done < count) {
        if (!locate()) {
            std::fill(samples + done, samples + count, std::int16_t{0});
            break;
        }
        done += playChunk(samples + done, count - done);
    }
    return count;
}

std::int32_t Periodic::mixInto(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    return mixInChunks(samples, count, [this](std::int16_t* chunk, std::int32_t n, std::int16_t* out) {
        // A virtual call, so Repeat's limit holds for mixing too without an override of its own.
        // The separate chunk keeps ramps and fades off the audio already in the target.
        generate(chunk, n);
        wrapAddInto(out, chunk, n);
        return n;
    });
}

void Periodic::setSampleRate(float rate) {
    const float old = _sampleRate;
    _sampleRate = rate;
    _periodLength = 0;
    // Bounds are rebuilt in order, since each start depends on the end before it.
    for (Segment& segment : _segments) {
        segment.start = _periodLength;
        segment.end = segmentEnd(segment.start, segment.durationMs);
        _periodLength = segment.end;
        segment.generator->setSampleRate(rate);
    }
    // Keeps the place in time: position 4000 at 8000 becomes 24000 at 48000. Rounding may leave it
    // outside the current segment or the period, which locate corrects on the next pull.
    if (old != 0.0f)
        _periodPosition = saturatingCount(rate / old * static_cast<float>(_periodPosition));
    else
        restart();
}

// Rewinds only the sequence; the segments' generators keep their phase and fades.
void Periodic::restart() {
    _currentSegment = 0;
    _periodPosition = 0;
}

// ---- Repeat

Repeat::Repeat(float sampleRate, std::int32_t rampLength) : Periodic(sampleRate, rampLength) {}

std::int16_t Repeat::nextSample() {
    if (limitReached())
        return 0;
    const std::int16_t sample = periodicNextSample();
    // Position 0 after a sample marks the end of a period. Without a limit the count stays at 0,
    // because countRepetition finds that 0 is not below -1.
    if (_periodPosition == 0)
        countRepetition();
    return sample;
}

std::int32_t Repeat::generate(std::int16_t* samples, std::int32_t count) {
    if (count <= 0)
        return 0;
    std::int32_t done = 0;
    while (done < count) {
        // Checked before every chunk, so the limit can fall inside a block: two repetitions of a
        // 100-sample period in a block of 250 give 200 samples of tone and 50 zeros.
        if (limitReached() || !locate()) {
            std::fill(samples + done, samples + count, std::int16_t{0});
            break;
        }
        done += playChunk(samples + done, count - done);
        if (_periodPosition == 0)
            countRepetition();
    }
    return count;
}

void Repeat::restart() {
    _currentSegment = 0;
    _periodPosition = 0;
    // The count is not cleared: with a limit of 3, a restart during the first period leaves two,
    // and a sequence that has reached its limit stays silent.
    if (maxRepetitions != -1)
        countRepetition();
}

// ---- Phone::RecorderWarning

namespace Phone {

// At a rate of 8000 the beep takes 4000 samples and the pause 120000, a period of 124000. The sine
// does not advance during the pause, so each beep resumes the wave where the last one stopped.
RecorderWarning::RecorderWarning(float level, float sampleRate) : Periodic(sampleRate, 0) {
    addSegment(std::make_unique<RecurentSine>(sampleRate, 1400.0f, level), 500.0f);
    auto pause = std::make_unique<Silence>();
    pause->setSampleRate(sampleRate);
    addSegment(std::move(pause), 15000.0f);
}

} // namespace Phone

} // namespace ToneGenerator
