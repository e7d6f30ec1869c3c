#include "Rtp_Codec_Plc.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Rtp::Codec {

namespace {

// The coarse pitch search looks at every second lag and sample.
constexpr std::int32_t decimation = 2;
constexpr float minimumCorrelationPower = 250.0f;
constexpr float attenuationPerFrame = 0.2f;

std::int16_t clip(float value) noexcept {
    if (value > 32767.0f)
        return 32767;
    if (value < -32768.0f)
        return -32768;
    return static_cast<std::int16_t>(value);
}

// Cross-fades from `left` to `right` over `count` samples into `out`.
template <class T> void overlapAdd(const T* left, const T* right, T* out, std::int32_t count) {
    if (count <= 0)
        return;
    const float increment = 1.0f / static_cast<float>(count);
    float lw = 1.0f - increment;
    float rw = increment;
    for (std::int32_t i = 0; i < count; ++i) {
        const float t = lw * static_cast<float>(left[i]) + rw * static_cast<float>(right[i]);
        if constexpr (std::is_same_v<T, float>)
            out[i] = std::clamp(t, -32768.0f, 32767.0f);
        else
            out[i] = clip(t);
        lw -= increment;
        rw += increment;
    }
}

} // namespace

PacketLossConcealment::PacketLossConcealment(std::int32_t sampleRate)
    : _frame(sampleRate / 100), _pitchMax(sampleRate / 66), _pitchDifference(sampleRate / 66 - sampleRate / 200),
      _overlapMax(sampleRate / 264), _historyLength(sampleRate / 264 + 3 * (sampleRate / 66)),
      _correlationLength(sampleRate / 50), _correlationBufferLength(sampleRate / 66 + sampleRate / 50),
      _overlapIncrement(sampleRate / 250), _pitchBuffer(static_cast<std::size_t>(_historyLength)),
      _lastQuarter(static_cast<std::size_t>(_overlapMax)), _history(static_cast<std::size_t>(_historyLength)) {}

bool PacketLossConcealment::update(std::span<std::int16_t> samples) {
    if (_frame <= 0 || samples.size() % static_cast<std::size_t>(_frame) != 0)
        return false;
    for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(_frame))
        addToHistory(samples.data() + at);
    return true;
}

bool PacketLossConcealment::conceal(std::span<std::int16_t> samples) {
    if (_frame <= 0 || samples.size() % static_cast<std::size_t>(_frame) != 0)
        return false;
    for (std::size_t at = 0; at < samples.size(); at += static_cast<std::size_t>(_frame))
        concealFrame(samples.data() + at);
    return true;
}

void PacketLossConcealment::addToHistory(std::int16_t* frame) {
    if (_eraseCount > 0) {
        // The first good frame after a loss starts with the concealment fading out into it; the longer
        // the loss, the longer the blend.
        std::vector<std::int16_t> tail(static_cast<std::size_t>(_frame));
        const std::int32_t length =
            std::min(_overlap + (_eraseCount - 1) * _overlapIncrement, _frame);
        continued(tail.data(), length);
        if (length > 0) {
            const float increment = 1.0f / static_cast<float>(length);
            const float gain = std::max(0.0f, 1.0f - static_cast<float>(_eraseCount - 1) * attenuationPerFrame);
            float lw = (1.0f - increment) * gain;
            float rw = increment;
            for (std::int32_t i = 0; i < length; ++i) {
                frame[i] = clip(lw * static_cast<float>(tail[static_cast<std::size_t>(i)]) +
                                rw * static_cast<float>(frame[i]));
                lw -= increment * gain;
                rw += increment;
            }
        }
        _eraseCount = 0;
    }
    saveSpeech(frame);
}

void PacketLossConcealment::saveSpeech(std::int16_t* frame) {
    std::int16_t* h = _history.data();
    std::copy(h + _frame, h + _historyLength, h);
    std::copy(frame, frame + _frame, h + _historyLength - _frame);
    std::copy(h + _historyLength - _frame - _overlapMax, h + _historyLength - _overlapMax, frame);
}

void PacketLossConcealment::concealFrame(std::int16_t* out) {
    if (_eraseCount == 0) {
        std::transform(_history.begin(), _history.end(), _pitchBuffer.begin(),
                       [](std::int16_t s) { return static_cast<float>(s); });
        _pitch = findPitch();
        _overlap = _pitch >> 2;
        std::copy(pitchEnd() - _overlap, pitchEnd(), _lastQuarter.begin());
        _offset = 0;
        _pitchBlockLength = _pitch;
        continued(out, _frame);
    } else if (_eraseCount == 1 || _eraseCount == 2) {
        // Each of the next two losses repeats one more pitch period, blended into the buffer's start
        // so that the longer repetition has no seam.
        std::vector<std::int16_t> tail(static_cast<std::size_t>(_overlapMax));
        const std::int32_t saved = _offset;
        continued(tail.data(), _overlap);
        _offset = saved;
        while (_offset > _pitch)
            _offset -= _pitch;
        _pitchBlockLength += _pitch;
        float* start = pitchEnd() - _pitchBlockLength;
        overlapAdd(_lastQuarter.data(), start, start, _overlap);
        continued(out, _frame);
        overlapAdd(tail.data(), out, out, _overlap);
        scale(out);
    } else if (_eraseCount > 5) {
        std::fill(out, out + _frame, std::int16_t{0});
    } else {
        continued(out, _frame);
        scale(out);
    }
    ++_eraseCount;
    saveSpeech(out);
}

std::int32_t PacketLossConcealment::findPitch() const {
    const float* last = pitchEnd() - _correlationLength;
    const float* reference = pitchEnd() - _correlationBufferLength;
    const auto normalised = [](float correlation, float energy) {
        return correlation / std::sqrt(std::max(energy, minimumCorrelationPower));
    };

    // Coarse search over every second lag and sample.
    const float* rp = reference;
    float energy = 0.0f;
    float correlation = 0.0f;
    for (std::int32_t i = 0; i < _correlationLength; i += decimation) {
        energy += rp[i] * rp[i];
        correlation += rp[i] * last[i];
    }
    float best = normalised(correlation, energy);
    std::int32_t bestMatch = 0;
    for (std::int32_t j = decimation; j <= _pitchDifference; j += decimation) {
        energy -= rp[0] * rp[0];
        energy += rp[_correlationLength] * rp[_correlationLength];
        rp += decimation;
        correlation = 0.0f;
        for (std::int32_t i = 0; i < _correlationLength; i += decimation)
            correlation += rp[i] * last[i];
        const float c = normalised(correlation, energy);
        if (c >= best) {
            best = c;
            bestMatch = j;
        }
    }

    // Fine search around the coarse result.
    const std::int32_t from = std::max(bestMatch - (decimation - 1), 0);
    const std::int32_t to = std::min(bestMatch + (decimation - 1), _pitchDifference);
    rp = reference + from;
    energy = 0.0f;
    correlation = 0.0f;
    for (std::int32_t i = 0; i < _correlationLength; ++i) {
        energy += rp[i] * rp[i];
        correlation += rp[i] * last[i];
    }
    best = normalised(correlation, energy);
    bestMatch = from;
    for (std::int32_t j = from + 1; j <= to; ++j) {
        energy -= rp[0] * rp[0];
        energy += rp[_correlationLength] * rp[_correlationLength];
        ++rp;
        correlation = 0.0f;
        for (std::int32_t i = 0; i < _correlationLength; ++i)
            correlation += rp[i] * last[i];
        const float c = normalised(correlation, energy);
        if (c > best) {
            best = c;
            bestMatch = j;
        }
    }
    return _pitchMax - bestMatch;
}

void PacketLossConcealment::continued(std::int16_t* out, std::int32_t count) {
    while (count > 0) {
        const std::int32_t n = std::min(_pitchBlockLength - _offset, count);
        const float* from = pitchEnd() - _pitchBlockLength + _offset;
        for (std::int32_t i = 0; i < n; ++i)
            out[i] = clip(from[i]);
        _offset += n;
        if (_offset == _pitchBlockLength)
            _offset = 0;
        out += n;
        count -= n;
    }
}

void PacketLossConcealment::scale(std::int16_t* out) const {
    float gain = 1.0f - static_cast<float>(_eraseCount - 1) * attenuationPerFrame;
    const float step = attenuationPerFrame / static_cast<float>(_frame);
    for (std::int32_t i = 0; i < _frame; ++i) {
        out[i] = static_cast<std::int16_t>(static_cast<float>(out[i]) * gain);
        gain -= step;
    }
}

} // namespace Rtp::Codec
