#include "Rtp_MediaClock.h"

#include <algorithm>

#include "krel_exception.h"
#include "krel_random_fortuna.h"
#include "krel_time.h"

namespace Rtp::Private {

namespace {

std::uint32_t randomRtpTimestamp() {
    unsigned char bytes[4];
    krel::random::secure_bytes(bytes, sizeof bytes);
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// Milliseconds since start in 64 bits: a 32-bit count would run out after 24.8 days of one call, and
// a clock that throws then would take the stream down with it.
std::int64_t elapsedSince(std::int64_t start) noexcept {
    return krel::time::counter_elapsed_ms(start, krel::time::performance_counter());
}

} // namespace

std::uint32_t IMediaClock::mediaClockSample(krel::time::ntp_timestamp& wallClock) const {
    wallClock = krel::time::to_ntp(krel::time::now());
    return mediaClockTimestamp();
}

// --- MediaClock ---

MediaClock::MediaClock(std::uint32_t samplesPerFrame, std::uint32_t frameDurationUs)
    : _samplesPerFrame(samplesPerFrame), _frameDurationUs(frameDurationUs),
      _ticksPerMillisecond(frameDurationUs == 0 ? 0
                                                : static_cast<std::int32_t>(std::uint64_t{samplesPerFrame} *
                                                                            1000 / frameDurationUs)),
      _start(krel::time::performance_counter()), _base(0), _anchor(0) {
    if (frameDurationUs == 0)
        krel::throw_general_exception("Media clock with a zero frame duration", KREL_LOCATION);
    _base = randomRtpTimestamp();
    _anchor = elapsedMs();
}

MediaClock MediaClock::forFrames(std::uint32_t clockRate, std::uint32_t sampleRate, std::uint32_t frameSize) {
    if (sampleRate == 0)
        krel::throw_general_exception("Media clock with a zero sample rate", KREL_LOCATION);
    const auto units = static_cast<std::uint32_t>(std::uint64_t{clockRate} * frameSize / sampleRate);
    const auto durationUs = static_cast<std::uint32_t>(std::uint64_t{frameSize} * 1'000'000 / sampleRate);
    return MediaClock(units, durationUs);
}

MediaClock::MediaClock(const MediaClock& other)
    : _samplesPerFrame(other._samplesPerFrame), _frameDurationUs(other._frameDurationUs),
      _ticksPerMillisecond(other._ticksPerMillisecond) {
    krel::scoped_lock lock(other._lock);
    _start = other._start;
    _base = other._base;
    _anchor = other._anchor;
}

std::int64_t MediaClock::elapsedMs() const noexcept {
    return elapsedSince(_start);
}

std::uint32_t MediaClock::mediaClockTimestamp() const {
    krel::scoped_lock lock(_lock);
    // The share of a frame is capped before it is scaled, so no pause between frames, however long,
    // can overflow the product or carry the reading past the next frame boundary.
    const std::int64_t sinceBoundaryMs = std::max<std::int64_t>(elapsedMs() - _anchor, 0);
    const std::uint64_t us = std::min<std::uint64_t>(
        static_cast<std::uint64_t>(std::min<std::int64_t>(sinceBoundaryMs, _frameDurationUs)) * 1000,
        _frameDurationUs);
    return _base + static_cast<std::uint32_t>(us * _samplesPerFrame / _frameDurationUs);
}

std::uint32_t MediaClock::mediaClockAdvanceFrame() {
    return mediaClockAdvance(_samplesPerFrame);
}

std::uint32_t MediaClock::mediaClockAdvance(std::uint32_t units) {
    krel::scoped_lock lock(_lock);
    _anchor = elapsedMs();
    _base += units;
    return _base;
}

void MediaClock::mediaClockFollow(const IMediaClock& other) {
    if (&other == this)
        return;
    if (const auto* stepped = dynamic_cast<const MediaClock*>(&other)) {
        std::int64_t start = 0, anchor = 0;
        std::uint32_t base = 0;
        {
            krel::scoped_lock theirs(stepped->_lock);
            start = stepped->_start;
            base = stepped->_base;
            anchor = stepped->_anchor;
        }
        krel::scoped_lock lock(_lock);
        _start = start;
        _base = base;
        _anchor = anchor;
        return;
    }
    const std::uint32_t reading = other.mediaClockTimestamp();
    krel::scoped_lock lock(_lock);
    _base = reading;
    _anchor = elapsedMs();
}

// --- MediaClock2 ---

MediaClock2::MediaClock2(std::int32_t ticksPerMillisecond)
    : _ticksPerMillisecond(ticksPerMillisecond), _start(krel::time::performance_counter()), _base(0),
      _anchor(0) {
    if (ticksPerMillisecond < 0)
        krel::throw_general_exception("Media clock with a negative rate", KREL_LOCATION);
    _base = randomRtpTimestamp();
    _anchor = elapsedMs();
}

std::int64_t MediaClock2::elapsedMs() const noexcept {
    return elapsedSince(_start);
}

std::uint32_t MediaClock2::timestampAt(std::int64_t elapsed) const noexcept {
    // Modulo 2^32 like every RTP timestamp; the 64-bit product cannot overflow for any real span.
    const auto since = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed - _anchor, 0));
    return _base + static_cast<std::uint32_t>(since * static_cast<std::uint64_t>(_ticksPerMillisecond));
}

std::uint32_t MediaClock2::mediaClockTimestamp() const {
    krel::scoped_lock lock(_lock);
    return timestampAt(elapsedMs());
}

std::uint32_t MediaClock2::mediaClockTick() {
    krel::scoped_lock lock(_lock);
    const std::int64_t now = elapsedMs();
    _base = timestampAt(now);
    _anchor = now;
    return _base;
}

} // namespace Rtp::Private
