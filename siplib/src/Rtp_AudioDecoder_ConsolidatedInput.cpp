#include "Rtp_AudioDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "krel_incident.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace {

constexpr std::int32_t unity = 32768;
constexpr std::int32_t initialFrameCapacity = 1024;
// Comfort noise: Gaussian of variance 5e-9 of full scale, a level just above nothing that tells the
// listener the call is still up.
constexpr double comfortNoiseVariance = 5e-9;

// Linear fade from full level towards zero over the n samples (sample k x (32768 - k x (32768 / n))).
void fadeOut(std::int16_t* samples, std::int32_t n) noexcept {
    if (n <= 0)
        return;
    const std::int32_t step = unity / n;
    for (std::int32_t k = 0; k < n; ++k)
        samples[k] = static_cast<std::int16_t>(std::int32_t{samples[k]} * (unity - k * step) / unity);
}

// Linear fade from near zero up to full level over the n samples (sample k x (k + 1) x (32768 / n)).
void fadeIn(std::int16_t* samples, std::int32_t n) noexcept {
    if (n <= 0)
        return;
    const std::int32_t step = unity / n;
    for (std::int32_t k = 0; k < n; ++k)
        samples[k] = static_cast<std::int16_t>(std::int32_t{samples[k]} * ((k + 1) * step) / unity);
}

std::span<const std::uint8_t> payloadOf(const AudioDecoderBasic::JitterBufferQueue::Packet& packet) noexcept {
    return {packet.payload.data(), static_cast<std::size_t>(packet.payload.size())};
}

bool isSilent(const std::int16_t* samples, std::int32_t n) noexcept {
    for (std::int32_t i = 0; i < n; ++i) {
        // -32768 counts as 32768, which int32 holds.
        if (std::abs(std::int32_t{samples[i]}) > AudioDecoderBasic::ConsolidatedInput::SilenceThreshold)
            return false;
    }
    return true;
}

// Moves a timing by u units of the RTP clock: the timestamp by u, the NTP time by u / clock rate seconds.
void advance(PlayoutPosition& timing, std::int64_t units, std::int32_t clockRate) noexcept {
    timing.rtpTimestamp += static_cast<std::uint32_t>(units);
    const std::int64_t fraction = units * (std::int64_t{1} << 32) / clockRate;
    timing.time.value += static_cast<std::uint64_t>(fraction);
}

} // namespace

AudioDecoderBasic::ConsolidatedInput::ConsolidatedInput(AudioDecoderShared& shared, std::int32_t clockRate,
                                                        std::int32_t sampleRate,
                                                        const MediaParameters& parameters,
                                                        Bridge::IAudioDecoder& decoder,
                                                        JitterBufferQueue& queue)
    : _shared(shared), _logName(shared.logName), _clockRate(clockRate), _sampleRate(sampleRate),
      _decoder(decoder), _queue(queue), _historyLength(std::max(sampleRate / 100, 1)),
      _history(static_cast<std::size_t>(_historyLength), 0), _plc(parameters.AudioPlc),
      _noise(shared.comfortNoiseSeed), _frame(initialFrameCapacity, 0) {
    _logName.append("ConsolidatedInput");
}

void AudioDecoderBasic::ConsolidatedInput::ensureFrameCapacity(std::int32_t samples) {
    if (samples > 0 && static_cast<std::size_t>(samples) > _frame.size())
        _frame.resize(static_cast<std::size_t>(samples), 0);
}

bool AudioDecoderBasic::ConsolidatedInput::concealmentApplies() const {
    switch (_plc) {
    case Plc::Enabled:
        return true;
    case Plc::Disabled:
        return false;
    case Plc::Auto:
    default:
        return _shared.automaticConcealmentEnabled();
    }
}

bool AudioDecoderBasic::ConsolidatedInput::getFrameFromJitterBuffer() {
    _queue.dropDrainedEntries();

    const JitterBufferQueue::Packet* packet = _queue.get(_status);
    std::int32_t size = 0;
    if (packet) {
        size = _decoder.audioDecoderFrameSize(payloadOf(*packet));
        if (size <= 0 || size > MaxFrameSize) {
            size = 0;
            packet = nullptr;
        }
    }
    {
        std::lock_guard<std::mutex> guard(_shared.statisticsLock);
        ++_shared.statistics.framesRequested;
        if (packet)
            ++_shared.statistics.framesFromPackets;
    }

    bool restored = false;
    if (!packet) {
        // The get's answer says why the gap is there (still buffering, ran empty, lost); a peek that
        // finds nothing must not overwrite it, or concealment could not tell those apart.
        JitterBufferQueue::PlayState peeked = _status;
        packet = _queue.peekNext(peeked);
        if (!packet)
            return false;
        _status = peeked;
        size = _decoder.audioDecoderFrameSizeFromNextOne(payloadOf(*packet));
        if (size <= 0 || size > MaxFrameSize)
            return false;
        restored = true;
    }

    // Room for the frame stretched to twice its length.
    ensureFrameCapacity(2 * size);
    std::span<std::int16_t> pcm(_frame.data(), static_cast<std::size_t>(size));
    if (restored) {
        if (!_decoder.audioDecoderDecodeLostPacketFromNextOne(pcm, payloadOf(*packet)))
            return false;
        if (logging()) {
            if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view())) {
                s.message("Rtp::AudioIo::DecoderBasic::ConsolidatedInput::getFrameFromJitterBuffer");
                s.add_field("mDecoder.audioDecoderDecodeLostPacketFromNextOne", size);
            }
        }
    } else {
        const std::int32_t decoded = _decoder.audioDecoderDecode(pcm, payloadOf(*packet));
        // A payload that sized but would not decode is a gap like any other.
        if (decoded <= 0)
            return false;
        size = std::min(decoded, size);
    }

    const std::int32_t decodedSize = size;
    std::int16_t* f = _frame.data();
    if (isSilent(f, size)) {
        ++_silentRun;
        if (_status == JitterBufferQueue::PlayState::Slower) {
            const std::int32_t half = size / 2;
            if (_fadeInPending)
                std::fill(f + half, f + size, std::int16_t{0});
            else
                fadeOut(f + half, size - half);
            std::fill(f + size, f + 2 * size, std::int16_t{0});
            size *= 2;
            _modified = true;
        } else if (_status == JitterBufferQueue::PlayState::Faster && _silentRun > 2 && size / 4 > 0) {
            const std::int32_t quarter = size / 4;
            if (_fadeInPending)
                std::fill(f, f + quarter, std::int16_t{0});
            else
                fadeOut(f, quarter);
            size = quarter;
            _modified = true;
            if (logging()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view()))
                    s.message(
                        "Rtp::AudioIo::DecoderBasic::ConsolidatedInput::getFrameFromJitterBuffer\nSkipping "
                        "silent packet.");
            }
        }
    } else {
        _silentRun = 0;
    }

    _frameSize = size;
    _readOffset = 0;
    _available = size;
    _timing.valid = true;
    _timing.time = krel::time::to_ntp(krel::time::timestamp{packet->arrivalTime});
    _timing.rtpTimestamp = packet->timestamp;
    if (restored) {
        // The restored frame is the one before the packet it came from.
        const std::int64_t units = std::int64_t{_clockRate} * decodedSize / _sampleRate;
        advance(_timing, -units, _clockRate);
    }
    return true;
}

void AudioDecoderBasic::ConsolidatedInput::comfortNoise() {
    const float deviation = static_cast<float>(std::sqrt(comfortNoiseVariance));
    for (std::int32_t i = 0; i < _historyLength; ++i) {
        const double v = std::round(double(_noise(0.0f, deviation)) * unity);
        _frame[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
}

void AudioDecoderBasic::ConsolidatedInput::replayHistory() {
    // Backwards from the newest sample, so the replay starts where the audio stopped.
    for (std::int32_t i = 0; i < _historyLength; ++i)
        _frame[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            std::int32_t{_history[static_cast<std::size_t>(_historyLength - 1 - i)]} * ReplayNumerator /
            ReplayDenominator);
}

bool AudioDecoderBasic::ConsolidatedInput::prepareMoreInput(bool allowed) {
    if (getFrameFromJitterBuffer())
        return true;
    if (!allowed)
        return false;

    _readOffset = 0;
    if (concealmentApplies()) {
        // A stretched last frame asks the codec for twice a packet; the buffer has room for it.
        ensureFrameCapacity(std::max(_frameSize, _historyLength));
        if (_frameSize > 0 && _decoder.audioDecoderDecode(std::span<std::int16_t>(
                                  _frame.data(), static_cast<std::size_t>(_frameSize)))) {
            _available = _frameSize;
            if (logging()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view()))
                    s.message("Rtp::AudioIo::DecoderBasic::ConsolidatedInput::prepareMoreInput\nNot enough "
                              "data; got "
                              "frame from PLC.");
            }
        } else if (_status == JitterBufferQueue::PlayState::Buffering) {
            comfortNoise();
            _available = _historyLength;
            if (logging()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view()))
                    s.message("Rtp::AudioIo::DecoderBasic::ConsolidatedInput::prepareMoreInput\nNot enough "
                              "data; got "
                              "frame from comfort noise generator.");
            }
        } else {
            replayHistory();
            _available = _historyLength;
            if (logging()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view()))
                    s.message("Rtp::AudioIo::DecoderBasic::ConsolidatedInput::prepareMoreInput\nNot enough "
                              "data; got "
                              "frame from history.");
            }
        }
    } else {
        ensureFrameCapacity(_historyLength);
        std::fill(_frame.begin(), _frame.begin() + _historyLength, std::int16_t{0});
        _available = _historyLength;
    }
    return true;
}

void AudioDecoderBasic::ConsolidatedInput::appendHistory(const std::int16_t* samples, std::int32_t count) {
    const std::int32_t k = std::min(count, _historyLength);
    const std::int16_t* newest = samples + (count - k);
    std::int16_t* h = _history.data();
    std::memmove(h, h + k, static_cast<std::size_t>(_historyLength - k) * sizeof(std::int16_t));
    std::memcpy(h + (_historyLength - k), newest, static_cast<std::size_t>(k) * sizeof(std::int16_t));
}

std::int32_t AudioDecoderBasic::ConsolidatedInput::read(std::int16_t* buffer, std::int32_t capacity,
                                                        std::int32_t required, PlayoutPosition& position) {
    if (!buffer || capacity <= 0)
        return 0;
    std::int32_t written = 0;
    while (written < capacity) {
        const std::int32_t n = std::min(capacity - written, _available);
        if (n > 0) {
            if (written == 0)
                position = _timing;
            std::memcpy(buffer + written, _frame.data() + _readOffset,
                        static_cast<std::size_t>(n) * sizeof(std::int16_t));
            appendHistory(buffer + written, n);
            written += n;
            _readOffset += n;
            _available -= n;
            if (_timing.valid)
                advance(_timing, std::int64_t{n} * _clockRate / _sampleRate, _clockRate);
            if (_available == 0)
                _readOffset = 0;
            if (written == capacity)
                break;
        }

        if (!prepareMoreInput(written < required))
            break;

        if (_fadeInPending) {
            if (logging()) {
                if (auto s = krel::incident::log_debug(KREL_LOCATION, _logName.view()))
                    s.message("Rtp::AudioIo::DecoderBasic::ConsolidatedInput::read\nFade-in frame.");
            }
            fadeIn(_frame.data(), std::min(_available / 2, _clockRate / 200));
            _fadeInPending = false;
        }
        if (_modified) {
            _fadeInPending = true;
            _modified = false;
        }
    }
    return written;
}

} // namespace Rtp::Private
