#pragma once

// How far one clock wanders against another: fed with pairs of a local time and the media time of the
// same event (a packet's arrival against its RTP timestamp, a playback read against its nominal
// spacing), it keeps the pairs of a sliding window and gives the largest absolute deviation of the
// media clock's progress from the local clock's progress since the window's first pair. With drift
// compensation the steady drift between the two clocks (the straight line from the window's first pair
// to its last) is taken out before the deviations are measured, so a sender whose clock runs 0.1 %
// fast does not look like jitter.
//
// A deviation above the reset threshold (a clock step, a new talk spurt after a long silence, a
// resynchronised sender) starts the window over from the pair that caused it.
//
// The window holds at most MaxPairs pairs whatever the peer sends (the oldest go first).
//
// Units: microseconds. Plain value, no lock: its owner serialises the calls.

#include <cstdint>
#include <deque>

#include "krel_optional.h"

namespace Rtp::Private {

class DelayVariationEstimator {
public:
    // A 10-second window of 2.5 ms packets, with room to spare.
    static constexpr std::size_t MaxPairs = 4096;
    // An estimate needs at least this many pairs spanning at least MinimumSpanUs.
    static constexpr std::size_t MinimumPairs = 3;
    static constexpr std::int64_t MinimumSpanUs = 100000;

    DelayVariationEstimator(std::int32_t windowMs, std::int32_t resetThresholdMs,
                            bool driftCompensation) noexcept;

    void add(std::int64_t localUs, std::int64_t mediaUs);
    // The deviation in µs, or none until the window holds enough pairs.
    krel::optional<std::int64_t> estimate() const noexcept;
    void reset() noexcept;

    std::size_t pairCount() const noexcept { return _pairs.size(); }

private:
    struct Pair {
        std::int64_t local;
        std::int64_t media;
    };
    // A pair's media time less its local time, with the pair's serial number.
    struct Offset {
        std::uint64_t serial;
        std::int64_t value;
    };
    std::int64_t deviation() const noexcept;
    void push(std::int64_t localUs, std::int64_t mediaUs);
    void popOldest() noexcept;
    void clear() noexcept;

    std::int64_t _windowUs;
    std::int64_t _resetThresholdUs;
    bool _driftCompensation;
    std::deque<Pair> _pairs;
    std::int64_t _deviation = 0;
    // Without drift compensation the deviation is the widest gap between the first pair's offset and
    // any other, so the window's largest and smallest offsets suffice. They are kept as monotonic
    // queues (the candidates for the extreme once older pairs leave), which makes each pair cost
    // O(1) instead of a scan of the window: a 10 ms playback read would otherwise walk 1,000 pairs.
    std::deque<Offset> _highest; // offsets falling from the front
    std::deque<Offset> _lowest;  // offsets rising from the front
    std::uint64_t _nextSerial = 0;
};

} // namespace Rtp::Private
