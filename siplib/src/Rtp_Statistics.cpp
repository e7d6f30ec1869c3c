#include "Rtp_Statistics.h"

#include <limits>

namespace Rtp::Private {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

// Media times are the peer's numbers: differences saturate instead of wrapping, so a hostile
// timestamp gives a huge deviation (and a reset), never undefined arithmetic.
std::int64_t subtract(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out;
    if (__builtin_sub_overflow(a, b, &out))
        return b < 0 ? int64Max : int64Min;
    return out;
}

std::int64_t magnitude(std::int64_t value) noexcept {
    return value == int64Min ? int64Max : (value < 0 ? -value : value);
}

constexpr std::int32_t maxStepCount = 1000000;

} // namespace

void RunningStatistics::add(double sample) noexcept {
    Maximum = Count == 0 || sample > Maximum ? sample : Maximum;
    Mean = (Count * Mean + sample) / (Count + 1);
    Count += 1;
}

RunningStatistics::Taken RunningStatistics::takeAndReset() noexcept {
    const Taken out{Maximum, Mean};
    *this = RunningStatistics();
    return out;
}

void IntervalLoss::add(std::uint32_t extendedSequence) noexcept {
    ++_received;
    if (!_started) {
        _started = true;
        _priorLast = extendedSequence - 1;
        _last = extendedSequence;
        return;
    }
    // A late packet does not move the last number back: the next interval would count the packets
    // between it and the real last one as expected again and report them lost.
    if (static_cast<std::int32_t>(extendedSequence - _last) > 0)
        _last = extendedSequence;
}

std::uint32_t IntervalLoss::takeLossPercent() noexcept {
    if (!_started)
        return 0;
    const std::uint32_t expected = _last - _priorLast;
    const std::uint32_t received = _received - _priorReceived;
    _priorLast = _last;
    _priorReceived = _received;
    // Only a jump of more than 2^31 can make `expected` look negative; that is a restarted stream,
    // not billions lost.
    if (static_cast<std::int32_t>(expected) <= 0 || expected < received)
        return 0;
    return static_cast<std::uint32_t>(std::uint64_t{expected - received} * 100 / expected);
}

std::uint32_t takePairPercent(std::uint32_t& total, std::uint32_t& good) noexcept {
    const std::uint32_t t = total;
    const std::uint32_t g = good;
    total = 0;
    good = 0;
    if (t == 0 || g >= t)
        return 0;
    return static_cast<std::uint32_t>(std::uint64_t{t - g} * 100 / t);
}

void RoundTripTimeWindow::add(std::uint32_t value) noexcept {
    if (_count == capacity) {
        for (std::int32_t i = 1; i < capacity; ++i)
            _values[static_cast<std::size_t>(i - 1)] = _values[static_cast<std::size_t>(i)];
        --_count;
    }
    _values[static_cast<std::size_t>(_count++)] = value;
}

double RoundTripTimeWindow::averageSeconds() const noexcept {
    if (_count == 0)
        return 0;
    const double scale = static_cast<double>(_count) * 65536.0;
    double sum = 0;
    for (std::int32_t i = 0; i < _count; ++i)
        sum += _values[static_cast<std::size_t>(i)] / scale;
    return sum;
}

ArrivalOffsetTracker::ArrivalOffsetTracker(std::int32_t windowMs, std::int32_t limitMs,
                                           bool recentre) noexcept
    : _windowUs(std::int64_t{windowMs} * 1000), _limitUs(std::int64_t{limitMs} * 1000), _recentre(recentre) {}

void ArrivalOffsetTracker::reset() {
    _samples.clear();
    _samples.shrink_to_fit();
    _baseArrival = 0;
    _baseMedia = 0;
    _largest = 0;
    _lastStep = 0;
    _stepCount = 0;
}

void ArrivalOffsetTracker::recomputeLargest() noexcept {
    _largest = 0;
    for (const Sample& s : _samples) {
        const std::int64_t deviation = magnitude(subtract(s.media, s.arrival));
        if (deviation > _largest)
            _largest = deviation;
    }
}

void ArrivalOffsetTracker::add(std::int64_t arrivalUs, std::int64_t mediaUs) {
    if (_baseArrival == 0) {
        _baseArrival = arrivalUs;
        _baseMedia = mediaUs;
    }
    const Sample sample{subtract(arrivalUs, _baseArrival), subtract(mediaUs, _baseMedia)};
    _samples.push_back(sample);
    const std::int64_t deviation = magnitude(subtract(sample.media, sample.arrival));
    if (deviation > _largest) {
        if (deviation > _limitUs) {
            reset();
            return;
        }
        _largest = deviation;
    }

    // Samples that left the window, and the oldest ones beyond what the tracker holds at most.
    const std::int64_t oldestKept = subtract(sample.arrival, _windowUs);
    bool droppedLargest = false;
    while (!_samples.empty() && (_samples.front().arrival < oldestKept || _samples.size() > maxSamples)) {
        const Sample& front = _samples.front();
        droppedLargest = droppedLargest || magnitude(subtract(front.media, front.arrival)) == _largest;
        _samples.pop_front();
    }
    if (droppedLargest)
        recomputeLargest();

    if (_samples.size() >= 2) {
        const std::int64_t step = subtract(_samples.back().media, _samples[_samples.size() - 2].media);
        if (step == _lastStep) {
            if (_stepCount < maxStepCount)
                ++_stepCount;
        } else {
            _lastStep = step;
            _stepCount = 1;
        }
    } else {
        _lastStep = 0;
        _stepCount = 0;
    }

    if (_recentre && _stepCount > recentreSamples)
        recentre();
}

void ArrivalOffsetTracker::recentre() {
    if (_samples.size() < static_cast<std::size_t>(recentreSamples))
        return;
    const std::size_t first = _samples.size() - recentreSamples;
    // Held samples deviate by at most the limit (a larger one resets the tracker), so 50 of them sum
    // well inside 64 bits.
    std::int64_t sum = 0;
    for (std::size_t i = first; i < _samples.size(); ++i)
        sum += subtract(_samples[i].media, _samples[i].arrival);
    const std::int64_t mean = sum / recentreSamples;
    const std::int64_t tolerance = magnitude(sum) / (recentreSamples * 8);
    for (std::size_t i = first; i < _samples.size(); ++i)
        if (magnitude(subtract(subtract(_samples[i].media, _samples[i].arrival), mean)) > tolerance)
            return;

    std::deque<Sample> kept(_samples.begin() + static_cast<std::ptrdiff_t>(first), _samples.end());
    for (Sample& s : kept)
        s.media = subtract(s.media, mean);
    _samples.swap(kept);
    _baseMedia = subtract(_baseMedia, -mean);
    recomputeLargest();
}

bool ArrivalOffsetTracker::query(std::int64_t& deviationUs) const noexcept {
    if (_samples.size() < 3 || subtract(_samples.back().arrival, _samples.front().arrival) < minQuerySpanUs)
        return false;
    deviationUs = _largest;
    return true;
}

} // namespace Rtp::Private
