#pragma once

// The receiver statistics behind the RTCP reports:
//  - ReceptionStats: sequence-number validation, loss counting and interarrival jitter of one incoming
//    RTP source (RFC 3550 appendices A.1, A.3 and A.8), from which the report blocks are made
//    (ReportBlock::fromReceptionStats);
//  - Xr::VoipMetricsReportBlock::ReceiverStats: the fate of each sequence number of one incoming audio
//    stream as its jitter buffer reports it, over a sliding window of 1024 sequence numbers, folded into
//    the burst/gap model of RFC 3611 section 4.7.2 with Gmin 16 as slots leave the window
//    (VoipMetricsReportBlock::fromReceiverStats).
//
// Plain records: not synchronised; their owner's lock guards them.

#include <cstdint>

#include "Rtp_Rtcp.h"

namespace Rtp::Private::Rtcp {

struct ReceptionStats {
    // RFC 3550 appendix A.1: a jump of up to MaxDropout ahead is taken as loss; up to MaxMisorder behind
    // as reordering or duplication; anything else waits for a second packet in sequence.
    static constexpr std::uint32_t MaxDropout = 3000;
    static constexpr std::uint32_t MaxMisorder = 100;
    static constexpr std::uint32_t NoBadSequence = 0x10000;
    // Transit changes of this many timestamp units or more (a clock step, a resynchronised sender)
    // are kept out of the jitter estimate.
    static constexpr double MaxJitterStep = 1000.0;

    std::uint32_t ssrc = 0;
    std::int32_t probation = 1; // packets still to see before the source counts as valid
    std::uint16_t maxSequence = 0;
    std::uint32_t cycles = 0; // sequence-number wraps
    std::uint32_t badSequence = NoBadSequence;
    double transitAtBadSequence = 0;
    std::uint32_t baseSequence = 0;
    std::uint32_t extendedMaxSequence = 0; // cycles × 65536 + max sequence
    std::uint32_t received = 1;
    std::uint32_t priorExtendedMaxSequence = 0xFFFFFFFF;
    std::uint32_t priorReceived = 0;
    std::uint32_t senderReportCount = 0;
    double lastTransit = 0; // timestamp units
    double jitter = 0;      // timestamp units
    std::uint64_t lastSrNtpTimestamp = 0;
    std::int64_t lastSrArrivalUs = 0; // monotonic microseconds; set with the NTP timestamp

    // Starts the record over with the first packet of a source (which counts as received); the SSRC
    // and the last sender report's arrival are left alone.
    void reset(std::uint16_t firstSequence, double firstTransit);
    // One received packet with its transit time (arrival minus RTP timestamp, in timestamp units).
    // True when the packet counts: the source is past probation and the packet is not the first of an
    // unconfirmed jump.
    bool update(std::uint16_t sequence, double transit);
    // Records a sender report of the source (its NTP timestamp and when it arrived).
    void senderReportReceived(std::uint64_t ntpTimestamp, std::int64_t arrivalUs);
};

struct Xr::VoipMetricsReportBlock::ReceiverStats {
    enum class PacketStatus : std::uint8_t { Lost = 0, Received = 1, Discarded = 2 };

    static constexpr std::uint32_t WindowSize = 1024;
    static constexpr std::uint32_t Slide = 512;
    static constexpr std::uint32_t Gmin = 16;

    std::uint32_t windowStart = 0;
    std::uint32_t processed = 0; // sequence numbers that left the window
    std::uint32_t lost = 0;
    std::uint32_t discarded = 0;
    std::uint32_t mode = 0; // 0 gap, 1 burst
    std::uint32_t run = Gmin;
    std::uint32_t length = 0;
    std::uint32_t gapCount = 0;
    std::uint32_t gapLengthSum = 0;
    std::uint32_t gapLosses = 0;
    std::uint32_t burstCount = 0;
    std::uint32_t burstLengthSum = 0;
    std::uint32_t burstLosses = 0;
    std::uint32_t window[WindowSize / 16] = {}; // 2 bits per slot, slot i at bits 2 × (i mod 16)
    bool started = false;

    void reset();
    // The fate of one sequence number. A number at or before the window start is ignored; one 1024 or
    // more from the window's middle starts the window over (the counters stay). A Discarded report does
    // not overwrite a Received one.
    void update(std::uint32_t sequence, PacketStatus status);

    // The status held for window start + `slot` (0 to 1023).
    std::uint32_t slotStatus(std::uint32_t slot) const noexcept { return (window[slot / 16] >> (2 * (slot % 16))) & 3; }

private:
    void setSlot(std::uint32_t slot, std::uint32_t status) noexcept;
    void restart(std::uint32_t sequence) noexcept;
    void feed(std::uint32_t status) noexcept;
};

} // namespace Rtp::Private::Rtcp
