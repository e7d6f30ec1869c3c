#include "Rtp_DelayVariationEstimator.h"

#include <algorithm>
#include <cstdlib>

namespace Rtp::Private {

DelayVariationEstimator::DelayVariationEstimator(std::int32_t windowMs, std::int32_t resetThresholdMs,
                                                 bool driftCompensation) noexcept
    : _windowUs(std::int64_t{std::max(windowMs, 0)} * 1000),
      _resetThresholdUs(std::int64_t{std::max(resetThresholdMs, 0)} * 1000),
      _driftCompensation(driftCompensation) {}

void DelayVariationEstimator::reset() noexcept {
    clear();
    _deviation = 0;
}

void DelayVariationEstimator::clear() noexcept {
    _pairs.clear();
    _highest.clear();
    _lowest.clear();
}

void DelayVariationEstimator::push(std::int64_t localUs, std::int64_t mediaUs) {
    _pairs.push_back({localUs, mediaUs});
    if (_driftCompensation)
        return;
    const Offset offset{_nextSerial++, mediaUs - localUs};
    while (!_highest.empty() && _highest.back().value <= offset.value)
        _highest.pop_back();
    _highest.push_back(offset);
    while (!_lowest.empty() && _lowest.back().value >= offset.value)
        _lowest.pop_back();
    _lowest.push_back(offset);
}

void DelayVariationEstimator::popOldest() noexcept {
    _pairs.pop_front();
    if (_driftCompensation)
        return;
    const std::uint64_t first = _nextSerial - _pairs.size();
    while (!_highest.empty() && _highest.front().serial < first)
        _highest.pop_front();
    while (!_lowest.empty() && _lowest.front().serial < first)
        _lowest.pop_front();
}

void DelayVariationEstimator::add(std::int64_t localUs, std::int64_t mediaUs) {
    push(localUs, mediaUs);
    while (_pairs.size() > MaxPairs || (_pairs.size() > 1 && localUs - _pairs.front().local > _windowUs))
        popOldest();
    _deviation = deviation();
    if (_deviation > _resetThresholdUs) {
        clear();
        push(localUs, mediaUs);
        _deviation = 0;
    }
}

std::int64_t DelayVariationEstimator::deviation() const noexcept {
    if (_pairs.size() < 2)
        return 0;
    const Pair& first = _pairs.front();
    if (!_driftCompensation) {
        // The same value as the scan below with no drift: offsets differ exactly in 64 bits, and
        // the scan's doubles hold them exactly for any time a call can reach (under 2^53 µs).
        const std::int64_t firstOffset = first.media - first.local;
        return std::max(_highest.front().value - firstOffset, firstOffset - _lowest.front().value);
    }
    const Pair& last = _pairs.back();
    // The drift line runs from the first pair's offset to the last pair's; without compensation it is flat.
    const double localSpan = double(last.local - first.local);
    const double drift = _driftCompensation && localSpan > 0
                             ? (double(last.media - first.media) - localSpan) / localSpan
                             : 0.0;
    double largest = 0;
    for (const Pair& p : _pairs) {
        const double local = double(p.local - first.local);
        const double media = double(p.media - first.media);
        largest = std::max(largest, std::abs(media - local - drift * local));
    }
    return static_cast<std::int64_t>(largest);
}

krel::optional<std::int64_t> DelayVariationEstimator::estimate() const noexcept {
    if (_pairs.size() < MinimumPairs || _pairs.back().local - _pairs.front().local < MinimumSpanUs)
        return {};
    return _deviation;
}

} // namespace Rtp::Private
