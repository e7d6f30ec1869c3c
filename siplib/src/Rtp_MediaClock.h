#pragma once

// The media clocks that stamp the RTP packets of an outgoing stream (RFC 3550 section 5.1).
//
// Each clock starts at a random RTP timestamp, drawn from the secure random generator so that the
// first timestamp of a stream tells an observer nothing (RFC 3550 section 5.1; with SRTP, a known
// starting value would hand an attacker known plaintext). It can be read at any moment, also between
// two frames, so that an RTCP sender report pairs the wall-clock time with the RTP timestamp that
// belongs to it (RFC 3550 section 6.4.1).
//
//  - MediaClock, for audio, moves in whole frames as the encoder hands out packets; between two
//    advances a reading follows the elapsed time but never passes the next frame boundary, so it never
//    runs more than one frame ahead of the last packet, however late the next frame is.
//  - MediaClock2, for video, runs freely at a fixed rate; the encoder ticks it once per captured frame
//    to take the current reading as the frame's timestamp.
//
// All timestamp arithmetic wraps modulo 2^32, as RTP timestamps do. Elapsed time is kept in 64-bit
// milliseconds of the monotonic clock (krel::time::performance_counter, which tests replace with
// krel::time::fake_clock), so a clock keeps working however long a call lasts.
//
// Thread: any. Each clock has its own lock, taken by every read and every advance, because the encoder
// advances the clock on the audio or capture thread while RTCP reads it on the network thread.
// A clock belongs to the encoder that made it.

#include <cstdint>

#include "krel_scoped_lock.h"
#include "krel_time_common.h"

namespace Rtp::Private {

class IMediaClock {
public:
    virtual ~IMediaClock() = default;

    // Writes the current wall-clock time and returns mediaClockTimestamp() read right after it.
    virtual std::uint32_t mediaClockSample(krel::time::ntp_timestamp& wallClock) const;
    // The RTP timestamp that corresponds to now.
    virtual std::uint32_t mediaClockTimestamp() const = 0;
};

// The frame-stepped audio clock.
class MediaClock final : public IMediaClock {
public:
    // samplesPerFrame: RTP timestamp units in one frame; frameDurationUs: microseconds in one frame.
    // A zero frame duration is a programming error (krel::general_exception).
    MediaClock(std::uint32_t samplesPerFrame, std::uint32_t frameDurationUs);
    // A clock for frames of frameSize samples at sampleRate, stamped at clockRate: clockRate × frameSize
    // / sampleRate units per frame (G.722 samples at 16 kHz but stamps at 8 kHz), frameSize × 10^6 /
    // sampleRate µs per frame. A zero sample rate is a programming error (krel::general_exception).
    static MediaClock forFrames(std::uint32_t clockRate, std::uint32_t sampleRate, std::uint32_t frameSize);

    // The same base, anchor, frame and start as the other clock, with a lock of its own.
    MediaClock(const MediaClock& other);
    MediaClock& operator=(const MediaClock&) = delete;

    // --- IMediaClock ---
    // The base plus the share of a frame that the time since the last advance covers, at most one frame.
    std::uint32_t mediaClockTimestamp() const override;

    // Moves the base on by one frame and re-anchors it at now; returns the new base.
    std::uint32_t mediaClockAdvanceFrame();
    // Moves the base on by units and re-anchors it at now; returns the new base.
    std::uint32_t mediaClockAdvance(std::uint32_t units);
    // Takes over the other clock's timeline: its start, base and anchor when it is a frame-stepped
    // clock, otherwise its reading now as the base. A second encoder for the same stream (a conference
    // member's) thus stamps its frames where the first would have, and the peer sees no jump.
    void mediaClockFollow(const IMediaClock& other);

    // samplesPerFrame × 1000 / frameDurationUs: what the audio/video alignment reads.
    std::int32_t ticksPerMillisecond() const noexcept { return _ticksPerMillisecond; }
    std::uint32_t samplesPerFrame() const noexcept { return _samplesPerFrame; }
    std::uint32_t frameDurationUs() const noexcept { return _frameDurationUs; }

private:
    std::int64_t elapsedMs() const noexcept;

    // Set at construction and never changed.
    std::uint32_t _samplesPerFrame;
    std::uint32_t _frameDurationUs;
    std::int32_t _ticksPerMillisecond;

    mutable krel::critical_section _lock;
    // Guarded by _lock.
    std::int64_t _start;  // performance counter; changed only by mediaClockFollow
    std::uint32_t _base;  // RTP timestamp of the last frame boundary
    std::int64_t _anchor; // elapsed milliseconds at the last frame boundary
};

// The free-running video clock.
class MediaClock2 final : public IMediaClock {
public:
    // ticksPerMillisecond: 90 for the 90 kHz video clock. A negative rate is a programming error
    // (krel::general_exception).
    explicit MediaClock2(std::int32_t ticksPerMillisecond);
    MediaClock2(const MediaClock2&) = delete;
    MediaClock2& operator=(const MediaClock2&) = delete;

    // --- IMediaClock ---
    // The base plus the time since the last tick at the clock's rate; changes nothing.
    std::uint32_t mediaClockTimestamp() const override;

    // Takes the current reading as the new base, anchored at now; returns it. Called once per frame.
    std::uint32_t mediaClockTick();

    std::int32_t ticksPerMillisecond() const noexcept { return _ticksPerMillisecond; }

private:
    std::int64_t elapsedMs() const noexcept;
    std::uint32_t timestampAt(std::int64_t elapsed) const noexcept;

    std::int32_t _ticksPerMillisecond;
    std::int64_t _start; // performance counter

    mutable krel::critical_section _lock;
    // Guarded by _lock.
    std::uint32_t _base;
    std::int64_t _anchor; // elapsed milliseconds at the last tick
};

} // namespace Rtp::Private
