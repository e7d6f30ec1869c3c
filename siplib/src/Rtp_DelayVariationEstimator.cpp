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
    _pairs.clear();
    _deviation = 0;
}

void DelayVariationEstimator::add(std::int64_t localUs, std::int64_t mediaUs) {
    _pairs.push_back({localUs, mediaUs});
    while (_pairs.size() > MaxPairs || (_pairs.size() > 1 && localUs - _pairs.front().local > _windowUs))
        _pairs.pop_front();
    _deviation = deviation();
    if (_deviation > _resetThresholdUs) {
        _pairs.clear();
        _pairs.push_back({localUs, mediaUs});
        _deviation = 0;
    }
}

std::int64_t DelayVariationEstimator::deviation() const noexcept {
    if (_pairs.size() < 2)
        return 0;
    const Pair& first = _pairs.front();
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
