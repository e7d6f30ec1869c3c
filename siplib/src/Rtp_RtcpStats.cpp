#include "Rtp_RtcpStats.h"

#include <algorithm>
#include <cmath>

namespace Rtp::Private::Rtcp {

void ReceptionStats::reset(std::uint16_t firstSequence, double firstTransit) {
    probation = 1;
    maxSequence = firstSequence;
    cycles = 0;
    badSequence = NoBadSequence;
    transitAtBadSequence = 0;
    baseSequence = firstSequence;
    extendedMaxSequence = firstSequence;
    received = 1;
    priorExtendedMaxSequence = std::uint32_t{firstSequence} - 1;
    priorReceived = 0;
    senderReportCount = 0;
    lastTransit = firstTransit;
    jitter = 0;
    lastSrNtpTimestamp = 0;
}

bool ReceptionStats::update(std::uint16_t sequence, double transit) {
    const std::uint16_t delta = static_cast<std::uint16_t>(sequence - maxSequence);
    if (delta < MaxDropout) {
        badSequence = NoBadSequence;
        if (probation > 0)
            --probation;
        if (sequence < maxSequence)
            ++cycles;
        maxSequence = sequence;
        extendedMaxSequence = cycles * 65536u + sequence;
    } else if (delta > 65536 - MaxMisorder) {
        // A duplicate or a late packet.
        badSequence = NoBadSequence;
        if (probation > 0)
            --probation;
    } else if (sequence != badSequence) {
        // A jump: believed only when the next packet follows it (RFC 3550 appendix A.1). Any other packet
        // in between leaves the record as it is, so stray packets cannot throw the statistics away.
        badSequence = (sequence + 1u) & 0xFFFFu;
        transitAtBadSequence = transit;
        return false;
    } else {
        // The sender restarted its numbering: start over from the packet that announced the jump.
        lastTransit = transitAtBadSequence;
        baseSequence = (sequence - 1u) & 0xFFFFu;
        priorExtendedMaxSequence = baseSequence - 1;
        received = 1;
        priorReceived = 0;
        jitter = 0;
        lastSrNtpTimestamp = 0;
        probation = 0;
        cycles = sequence < baseSequence ? 1 : 0;
        badSequence = NoBadSequence;
        maxSequence = sequence;
        extendedMaxSequence = cycles * 65536u + sequence;
    }
    ++received;
    // RFC 3550 appendix A.8.
    const double d = std::fabs(transit - lastTransit);
    if (d < MaxJitterStep)
        jitter += (d - jitter) / 16.0;
    lastTransit = transit;
    return probation == 0;
}

void ReceptionStats::senderReportReceived(std::uint64_t ntpTimestamp, std::int64_t arrivalUs) {
    lastSrNtpTimestamp = ntpTimestamp;
    lastSrArrivalUs = arrivalUs;
    ++senderReportCount;
}

ReportBlock ReportBlock::fromReceptionStats(ReceptionStats& stats, std::int64_t nowUs) {
    ReportBlock block;
    block.ssrc = stats.ssrc;

    // RFC 3550 appendix A.3.
    const std::uint32_t expectedInterval = stats.extendedMaxSequence - stats.priorExtendedMaxSequence;
    const std::uint32_t receivedInterval = stats.received - stats.priorReceived;
    if (expectedInterval != 0 && expectedInterval > receivedInterval) {
        const std::uint64_t lostInterval = expectedInterval - receivedInterval;
        // When nothing at all arrived the quotient is 256, which the 8-bit field cannot carry: report
        // the highest fraction rather than a wrapped 0 (no loss).
        block.fractionLost = static_cast<std::uint32_t>(std::min<std::uint64_t>(255, (lostInterval << 8) / expectedInterval));
    }
    stats.priorExtendedMaxSequence = stats.extendedMaxSequence;
    stats.priorReceived = stats.received;

    const std::int64_t expected = std::int64_t{stats.extendedMaxSequence} - stats.baseSequence + 1;
    const std::int64_t lost = std::clamp<std::int64_t>(expected - stats.received, -0x800000, 0x7FFFFF);
    block.cumulativeLost = static_cast<std::uint32_t>(static_cast<std::int32_t>(lost));
    block.extendedHighestSequence = stats.extendedMaxSequence;
    // Written as a comparison that a NaN fails, so that no value outside the 32-bit range is converted.
    block.jitter = stats.jitter >= 0 ? static_cast<std::uint32_t>(std::min(stats.jitter, 4294967295.0)) : 0;

    if (stats.senderReportCount != 0) {
        block.lastSr = static_cast<std::uint32_t>(stats.lastSrNtpTimestamp >> 16);
        const std::int64_t elapsedUs = std::max<std::int64_t>(0, nowUs - stats.lastSrArrivalUs);
        // 1/65536 s units: elapsed × 65536 / 10^6 = elapsed × 1024 / 15625 (no overflow below 285 years).
        const std::int64_t delay = std::min<std::int64_t>(elapsedUs, std::int64_t{1} << 53) * 1024 / 15625;
        block.delaySinceLastSr = static_cast<std::uint32_t>(std::min<std::int64_t>(delay, 0xFFFFFFFF));
    }
    return block;
}

void Xr::VoipMetricsReportBlock::ReceiverStats::reset() {
    *this = ReceiverStats();
}

void Xr::VoipMetricsReportBlock::ReceiverStats::setSlot(std::uint32_t slot, std::uint32_t status) noexcept {
    std::uint32_t& word = window[slot / 16];
    const std::uint32_t shift = 2 * (slot % 16);
    word = (word & ~(3u << shift)) | ((status & 3u) << shift);
}

void Xr::VoipMetricsReportBlock::ReceiverStats::restart(std::uint32_t sequence) noexcept {
    windowStart = sequence - 255;
    mode = 0;
    run = Gmin;
    length = 0;
    gapCount = gapLengthSum = gapLosses = 0;
    burstCount = burstLengthSum = burstLosses = 0;
    // The 255 sequence numbers before the first report count as received; the first report's own slot
    // (255) and everything after it wait for their reports, so that even a Discarded first report is
    // kept.
    for (std::uint32_t slot = 0; slot < WindowSize; ++slot)
        setSlot(slot, slot < 255 ? static_cast<std::uint32_t>(PacketStatus::Received)
                                 : static_cast<std::uint32_t>(PacketStatus::Lost));
}

void Xr::VoipMetricsReportBlock::ReceiverStats::feed(std::uint32_t status) noexcept {
    const bool loss = status == static_cast<std::uint32_t>(PacketStatus::Lost) ||
                      status == static_cast<std::uint32_t>(PacketStatus::Discarded);
    const bool receivedPacket = status == static_cast<std::uint32_t>(PacketStatus::Received);
    ++length;
    if (mode == 0) {
        if (receivedPacket) {
            if (run < Gmin)
                ++run;
        } else if (loss) {
            if (run == Gmin) {
                ++gapLosses;
                run = 0;
            } else {
                // A second loss within Gmin of the first: a burst that began with the first.
                ++gapCount;
                gapLengthSum += length - (run + 2);
                --gapLosses;
                burstLosses += 2;
                mode = 1;
                length = run + 2;
                run = 0;
            }
        }
    } else {
        if (loss) {
            ++burstLosses;
            run = 0;
        } else if (receivedPacket) {
            if (++run == Gmin) {
                ++burstCount;
                burstLengthSum += length - Gmin;
                mode = 0;
                run = Gmin;
                length = Gmin;
            }
        }
    }
}

void Xr::VoipMetricsReportBlock::ReceiverStats::update(std::uint32_t sequence, PacketStatus status) {
    const std::uint32_t fromMiddle = sequence - windowStart - Slide;
    if (!started || std::min(fromMiddle, 0u - fromMiddle) >= WindowSize)
        restart(sequence);
    started = true;

    std::uint32_t ahead = sequence - windowStart;
    const std::uint32_t behind = windowStart - sequence;
    if (ahead >= behind)
        return;
    if (ahead >= WindowSize) {
        processed += Slide;
        for (std::uint32_t slot = 0; slot < Slide; ++slot) {
            const std::uint32_t s = slotStatus(slot);
            if (s == static_cast<std::uint32_t>(PacketStatus::Lost))
                ++lost;
            else if (s == static_cast<std::uint32_t>(PacketStatus::Discarded))
                ++discarded;
            feed(s);
        }
        std::copy(window + Slide / 16, window + WindowSize / 16, window);
        // Slots 512 to 1023 become Lost (0) until reported.
        std::fill(window + Slide / 16, window + WindowSize / 16, 0u);
        windowStart += Slide;
        ahead -= Slide;
    }
    const std::uint32_t value = static_cast<std::uint32_t>(status) & 3u;
    if (value == static_cast<std::uint32_t>(PacketStatus::Discarded) &&
        slotStatus(ahead) == static_cast<std::uint32_t>(PacketStatus::Received))
        return;
    setSlot(ahead, value);
}

void Xr::VoipMetricsReportBlock::fromReceiverStats(std::uint32_t sourceSsrc, std::uint32_t packetDurationMs,
                                                   const ReceiverStats& stats) {
    const auto ratio = [](std::uint64_t part, std::uint64_t whole) -> std::uint32_t {
        return whole == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(255, part * 256 / whole));
    };
    const auto duration = [](std::uint64_t total, std::uint64_t count) -> std::uint32_t {
        return count == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(65535, total / count));
    };
    const bool inGap = stats.mode == 0;
    const std::uint64_t gapPackets = std::uint64_t{stats.gapLengthSum} + (inGap ? stats.length : 0);
    const std::uint64_t gaps = std::uint64_t{stats.gapCount} + (inGap ? 1 : 0);

    ssrc = sourceSsrc;
    lossRate = ratio(stats.lost, stats.processed);
    discardRate = ratio(stats.discarded, stats.processed);
    burstDensity = ratio(stats.burstLosses, stats.burstLengthSum);
    gapDensity = ratio(stats.gapLosses, gapPackets);
    burstDuration = duration(std::uint64_t{packetDurationMs} * stats.burstLengthSum, stats.burstCount);
    gapDuration = duration(gapPackets * packetDurationMs, gaps);
    endSystemDelay = 0;
    // 127: not available (RFC 3611 section 4.7.4).
    signalLevel = 127;
    noiseLevel = 127;
    residualEchoReturnLoss = 127;
    gmin = ReceiverStats::Gmin;
}

} // namespace Rtp::Private::Rtcp
