#pragma once

// The pieces of the session's statistics update that decide on their own: the short loss histories
// and the choice to lower or raise the outgoing video bit rate. Plain values, session loop only.

#include <array>
#include <cstdint>

#include "Rtp_NetworkRtcp.h"
#include "Rtp_RtcpStats.h"
#include "krel_optional.h"

namespace Rtp::Private {

// The last five loss samples (percent) of one direction and medium, as a ring. Full once five were
// written, and full for good after that.
class LossHistory {
public:
    static constexpr std::int32_t size = 5;

    void add(std::int32_t percent) noexcept;
    bool full() const noexcept { return _full; }
    // The third of the five samples sorted ascending: a single lossy sample, or two, do not move it.
    std::int32_t median() const noexcept;

private:
    std::array<std::int32_t, size> _samples{};
    std::int32_t _next = 0;
    bool _full = false;
};

struct LossHistories {
    LossHistory AudioIncoming;
    LossHistory AudioReported;
    LossHistory VideoIncoming;
    LossHistory VideoReported;
};

// What to do with the outgoing video bit rate: scale it by Factor (0.5 to 0.9 to lower it, 1.1 to
// raise it). Reason and Loss (the median that triggered it) are set only for a reduction.
struct VideoBitRateDecision {
    float Factor = 1.0f;
    const char* Reason = nullptr;
    std::int32_t Loss = 0;
    // The reduction in whole percent, as logged (10 to 50).
    std::int32_t reductionPercent() const noexcept;
};

// The first rule that applies, for a call that runs audio and video with neither side holding: loss
// of incoming audio (median 2 % or more) while the peer reports nothing yet, reported audio loss on a
// new report, the same for video at 5 %, else, on a new report, good reception (reported audio below
// 2 % and video below 3 %) raises the rate. Nothing when no rule applies.
krel::optional<VideoBitRateDecision> decideVideoBitRate(const LossHistories& histories, bool newAudioReport,
                                                        bool newVideoReport) noexcept;

// The incoming loss of a remote source between two collections, from the receiving path's RFC 3550
// counts (the packets received and the highest extended sequence number).
class ReceptionInterval {
public:
    // Percent lost since the previous call (0 when nothing was expected or more arrived than expected,
    // and for the first call of a source); the interval then restarts.
    std::uint32_t takeLossPercent(const Rtcp::ReceptionStats& source) noexcept;
    void reset() noexcept { _started = false; }

private:
    std::uint32_t _ssrc = 0;
    std::uint32_t _priorExtended = 0;
    std::uint32_t _priorReceived = 0;
    bool _started = false;
};

// The source's interarrival jitter in microseconds by its RTP clock (kHz); -1 without a source or a
// clock.
std::int64_t jitterMicroseconds(const Rtcp::ReceptionStats* source, std::uint32_t clockRateKhz) noexcept;
// The mean of the window's round trips in whole milliseconds; -1 for an empty window.
std::int32_t meanRoundTripMs(const NetworkRtcp::RoundTripWindow& window) noexcept;

} // namespace Rtp::Private
