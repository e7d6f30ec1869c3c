#pragma once

// The adaptive jitter buffer of one incoming audio stream segment. The receive side stores each RTP
// packet (put), the playback side asks once per playback tick for the packet to decode now (get). It
// reorders by sequence number, holds playback back until enough audio is buffered, answers one Lost per
// missing packet, asks the player to go Faster or Slower when the buffered audio drifts away from a
// target delay that follows the owner's delay-variation estimate (update), and cuts the buffer down when
// it grows far beyond its maximum. Every packet handed out, every number reported missing and every
// packet thrown away is announced through the packet-status callback (for the RTCP XR VoIP metrics,
// RFC 3611 section 4.7). A number skipped while the timestamps run on without a gap is not missing
// audio (another payload of the stream, such as its telephone events, took it): the packet after it
// plays at once and nothing is reported for the number.
//
// Units: delays, spans, timestamps and durations are samples of the stream's RTP clock.
//
// Everything that arrives from the network is taken as hostile: the queue never holds more than
// MaxQueuedPackets packets nor MaxQueuedBytes payload bytes (the oldest go first, reported Discarded);
// timestamps may repeat, wrap at 2^32 or jump by any amount and still give a bounded, meaningful span:
// the span is the timestamp extent of the queue read as serial-number arithmetic (RFC 1982; an extent
// that runs backwards counts as none), but never less than the audio the queued packets cover.
//
// Thread: no lock and no thread of its own; the owner serialises every call (receive path: put, update;
// playback path: get, peek, isEmpty).

#include <cstdint>
#include <memory>

#include "Rtp_RtcpStats.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_string.h"

namespace Rtp {

class AdaptiveJitterBuffer2 {
public:
    using PacketStatus = Private::Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats::PacketStatus;
    using PacketStatusCallback = krel::callback<void(const AdaptiveJitterBuffer2&, unsigned int, PacketStatus)>;

    // Bounds on what the network can make the buffer hold. A 900 ms maximum delay of 2.5 ms frames is
    // under 410 packets; a 20 ms frame of the widest audio payloads is a few kilobytes.
    static constexpr std::int32_t MaxQueuedPackets = 512;
    static constexpr std::int64_t MaxQueuedBytes = 4 * 1024 * 1024;
    // Lost answers in a row, while packets wait, after which playback starts over from the queue's head.
    static constexpr std::uint32_t MaxLostRun = 100;

    // What the buffer needs of the audio I/O context that owns it.
    class Owner {
    public:
        virtual ~Owner() = default;
        // The prefix of the buffer's log origin (the owner's own origin).
        virtual krel::string_ref jitterBufferLogOrigin() const noexcept = 0;
        // The account switch "enableRtpJitterBufferLogging": whether the per-packet trace is written.
        virtual bool jitterBufferLoggingEnabled() const noexcept = 0;
    };

    struct Parameters {
        std::uint32_t clockRate = 8000; // Hz; must not be 0
        std::uint32_t bandwidth = 8000; // Hz of the decoded audio; only logged
        std::uint32_t minDelay = 240;   // clock units
        std::uint32_t maxDelay = 7200;  // clock units; a value below minDelay is taken as minDelay
        std::uint32_t shrinkMode = 0;   // 1 front dropping, anything else thinning

        // From the account settings: delays in milliseconds (0 gives 30 and 900; negative counts as 0),
        // and the "enableRtpJitterBufferLegacyShrink" switch (thinning while on, front dropping while off).
        static Parameters fromAccountSettings(std::uint32_t clockRate, std::uint32_t bandwidth, std::int32_t minDelayMs,
                                              std::int32_t maxDelayMs, bool legacyShrink) noexcept;
    };

    // Owned by the buffer; records are recycled.
    struct Packet {
        krel::array<std::uint8_t> payload;
        std::int64_t arrivalTime = 0; // microseconds since 1970
        std::uint32_t timestamp = 0;
        std::uint32_t duration = 0;       // clock units
        std::uint32_t sequenceNumber = 0; // extended: the wrap count in the upper 16 bits
    };

    enum class PlayState : std::int32_t { Normal = 0, Lost = 1, Buffering = 2, Faster = 3, Slower = 4 };

    // "Normal", "Lost", "Buffering", "Faster", "Slower"; "!!!" for any other value.
    static const char* playStateName(PlayState state) noexcept;

    // The owner must outlive the buffer. Raises krel::general_exception "Invalid clock rate" for a clock
    // rate of 0. An empty callback raises "this->_fun == nullptr" at the first report.
    AdaptiveJitterBuffer2(const Owner& owner, const Parameters& parameters, PacketStatusCallback packetStatusCallback);
    ~AdaptiveJitterBuffer2();
    AdaptiveJitterBuffer2(const AdaptiveJitterBuffer2&) = delete;
    AdaptiveJitterBuffer2& operator=(const AdaptiveJitterBuffer2&) = delete;

    // Stores one packet (payload copied), or reports it Discarded when it was played already or is too
    // old; a duplicate of a queued packet is dropped without a report.
    void put(krel::array_const_ref<std::uint8_t> payload, std::int64_t arrivalTime, std::uint32_t timestamp,
             std::uint32_t duration, std::uint32_t sequenceNumber);
    // The packet to play now, or null (with Lost, Buffering or Slower). The packet stays valid until the
    // next get or the buffer's destruction.
    const Packet* get(PlayState& state);
    // The packet that would come next, or null; changes nothing. Valid until the next put or get.
    const Packet* peek(PlayState& state) const;
    // Recomputes the target delay from a delay-variation estimate in milliseconds.
    void update(std::int32_t delayMs);
    // Cuts the queue down (front dropping towards `target`, or thinning by a third).
    void forceShrinkJitterBuffer(std::uint32_t target);

    bool isEmpty() const noexcept { return _queue.empty(); }
    // No more packets will come: what is left plays without the buffering gate. Never cleared.
    void setStreamEnded() noexcept { _ended = true; }

    std::uint32_t targetDelay() const noexcept { return _targetDelay; }
    std::int32_t queueLength() const noexcept { return _queue.size(); }
    // The buffered audio in clock units, as the decisions use it.
    std::uint32_t span() const noexcept;
    const Parameters& parameters() const noexcept { return _parameters; }

private:
    using PacketPtr = std::unique_ptr<Packet>;

    bool tracing() const noexcept { return _owner.jitterBufferLoggingEnabled(); }
    void report(std::uint32_t sequenceNumber, PacketStatus status);
    void recycle(PacketPtr packet);
    PacketPtr removeHead();
    // The last sequence number accounted for (played, reported lost or dropped), if any.
    bool lastAccounted(std::uint32_t& sequenceNumber) const noexcept;
    void setLastAccounted(std::uint32_t sequenceNumber) noexcept;
    // After packets were dropped from the front up to `lastDropped`: the new head follows what was
    // accounted for, so no loss is reported for the dropped numbers.
    void droppedFront(std::uint32_t lastDropped) noexcept;
    void enforceCaps();
    void frontDrop(std::uint32_t target);
    void thin();
    void appendSequenceNumbers(krel::string& out) const;
    std::uint32_t milliseconds(std::uint64_t clockUnits) const noexcept;

    const Owner& _owner;
    Parameters _parameters;
    krel::string _logOrigin;
    std::uint32_t _targetDelay;
    std::int64_t _lastArrivalTime = 0;
    std::int64_t _lastGetTime = 0;
    PacketPtr _currentPacket;
    // The last number accounted for while no current packet is held (after an underrun, a restart or
    // dropping before the first play), so that a late copy of an old packet cannot replay old audio.
    std::uint32_t _releasedSequence = 0;
    bool _haveReleasedSequence = false;
    bool _buffering = true;
    bool _ended = false;
    PacketStatusCallback _packetStatusCallback;
    krel::array<PacketPtr> _queue; // ascending sequence numbers, no two equal
    krel::array<PacketPtr> _sparePackets;
    std::uint64_t _queuedDuration = 0; // sum of the queued packets' durations
    std::int64_t _queuedBytes = 0;
    std::uint32_t _capDropCount = 0; // packets dropped by the caps so far
    std::uint32_t _lostSequenceStart = 0;
    std::uint32_t _lostSequenceLength = 0;
};

} // namespace Rtp
