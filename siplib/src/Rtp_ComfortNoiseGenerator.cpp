#include "Rtp_ComfortNoiseGenerator.h"

#include <cstddef>
#include <limits>

namespace Rtp {

ComfortNoiseGenerator::ComfortNoiseGenerator(std::int32_t amplitude) : _amplitude(amplitude) {}

ComfortNoiseGenerator::ComfortNoiseGenerator(std::int32_t amplitude, std::uint32_t seed)
    : _random(seed), _amplitude(amplitude) {}

void ComfortNoiseGenerator::fill(std::span<std::int16_t> samples) {
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        samples = samples.first(static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    }
    fill(samples.data(), static_cast<std::int32_t>(samples.size()));
}

void ComfortNoiseGenerator::fill(std::int16_t* samples, std::int32_t count) {
    if (count <= 0 || samples == nullptr) {
        return;
    }
    // Every step is single precision and evaluated in this order (siplib builds without contraction),
    // so a given seed gives the same samples on every machine.
    const float high = static_cast<float>(_amplitude) / 32768.0f;
    const float low = -high;
    const float range = high - low;
    float y1 = _history[0], y2 = _history[1], y3 = _history[2];
    float y4 = _history[3], y5 = _history[4], y6 = _history[5];
    for (std::int32_t i = 0; i < count; ++i) {
        const auto r = static_cast<std::uint64_t>(_random.next());
        const float x = static_cast<float>(r) * 2.3283064e-10f * range + low;
        const float feedback = 0.10066729f * y2 - 0.9191479f * y1 + 0.08943641f * y3 - 0.21879491f * y4 -
                               0.18546133f * y5 + 0.15041f * y6;
        const float y = x - feedback;
        y6 = y5;
        y5 = y4;
        y4 = y3;
        y3 = y2;
        y2 = y1;
        y1 = y;
        float v = 32768.0f * y;
        v += v >= 0.0f ? 0.5f : -0.5f;
        if (v < -32768.0f) {
            samples[i] = -32768;
        } else if (v > 32767.0f) {
            samples[i] = 32767;
        } else {
            samples[i] = static_cast<std::int16_t>(v);
        }
    }
    _history = {y1, y2, y3, y4, y5, y6};
}

} // namespace Rtp
