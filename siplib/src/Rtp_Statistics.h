#pragma once

// Statistics helpers of the media stack: a running maximum and mean, the loss of an interval of
// received packets, a percentage of two counters, a window of round-trip times and the tracker of
// how far a stream's media clock drifts from our arrival clock.
//
// Plain values without locks: the owner guards them (the stream's shared lock, or the decoder's
// own thread). Every input may come from a peer's packets or reports, so nothing here overflows or
// divides by zero whatever the numbers are.

#include <array>
#include <cstdint>
#include <deque>

namespace Rtp::Private {

// Count, maximum and mean of a series of samples (the received jitter, for one).
struct RunningStatistics {
    double Count = 0;
    double Maximum = 0;
    double Mean = 0;

    void add(double sample) noexcept;

    struct Taken {
        double Maximum = 0;
        double Mean = 0;
    };
    // The maximum and mean so far; all three values become 0.
    Taken takeAndReset() noexcept;
};

// Loss over the interval since the previous query, from the extended sequence numbers of the
// packets accepted in it.
class IntervalLoss {
public:
    // Each accepted packet. The last number only moves forward (in serial-number order, RFC 1982):
    // a late packet counts as received but leaves the last number where it is.
    void add(std::uint32_t extendedSequence) noexcept;

    // Percent lost (0 to 100) since the previous query: (expected - received) x 100 / expected with
    // expected = last - last at the previous query. 0 before the first packet, when nothing was
    // expected and when more arrived than expected (duplicates, late packets). The interval then
    // restarts.
    std::uint32_t takeLossPercent() noexcept;

    bool started() const noexcept { return _started; }

private:
    std::uint32_t _received = 0;
    std::uint32_t _last = 0;
    std::uint32_t _priorReceived = 0;
    std::uint32_t _priorLast = 0;
    bool _started = false;
};

// (total - good) x 100 / total, 0 when total is 0 or good is not below it; both counters become 0.
std::uint32_t takePairPercent(std::uint32_t& total, std::uint32_t& good) noexcept;

// The last 12 round-trip times, in units of 1/65536 s (the RTCP DLSR and LSR unit).
class RoundTripTimeWindow {
public:
    static constexpr std::int32_t capacity = 12;

    // Drops the oldest value once 12 are held.
    void add(std::uint32_t value) noexcept;
    // The mean in seconds; 0 for an empty window.
    double averageSeconds() const noexcept;
    std::int32_t count() const noexcept { return _count; }

private:
    std::int32_t _count = 0;
    std::array<std::uint32_t, capacity> _values{};
};

// How far the media time a peer stamps on its packets drifts from our arrival time, both in
// microseconds: the largest deviation |media offset - arrival offset| within a sliding window of
// arrival time, where offsets are counted from the first sample. A deviation above the limit
// restarts the tracker (the stream jumped). With re-centring on, once the media steps have stayed
// equal for more than 50 samples and the last 50 deviations agree within an eighth of their mean,
// that mean is taken as the new zero.
class ArrivalOffsetTracker {
public:
    // Most samples held; a window denser than this (over a million packets a second at a 10 s
    // window) keeps only the newest.
    static constexpr std::size_t maxSamples = 1 << 16;
    static constexpr std::int32_t recentreSamples = 50;
    static constexpr std::int64_t minQuerySpanUs = 100000;

    ArrivalOffsetTracker(std::int32_t windowMs, std::int32_t limitMs, bool recentre) noexcept;

    void add(std::int64_t arrivalUs, std::int64_t mediaUs);
    // The largest deviation held, in microseconds; false with fewer than 3 samples or when they span
    // less than 100 ms of arrival time.
    [[nodiscard]] bool query(std::int64_t& deviationUs) const noexcept;

    std::size_t sampleCount() const noexcept { return _samples.size(); }
    std::int64_t baseMediaUs() const noexcept { return _baseMedia; }

private:
    struct Sample {
        std::int64_t arrival = 0; // from the base arrival time
        std::int64_t media = 0;   // from the base media time
    };

    void reset();
    void recomputeLargest() noexcept;
    void recentre();

    std::deque<Sample> _samples;
    std::int64_t _baseArrival = 0;
    std::int64_t _baseMedia = 0;
    std::int64_t _largest = 0;
    std::int64_t _lastStep = 0;
    std::int32_t _stepCount = 0;
    std::int64_t _windowUs;
    std::int64_t _limitUs;
    bool _recentre;
};

} // namespace Rtp::Private
