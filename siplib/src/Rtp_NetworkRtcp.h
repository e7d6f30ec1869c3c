#pragma once

// The RTCP of one stream's network path, without the path's sockets, locks, SRTCP and timer: what a
// received compound packet means for the stream, and the compound packet the stream sends for a set of
// request bits. The network path calls these on its main thread, under the locks it holds for the
// stream's shared state, after it has unprotected a received datagram and before it protects and sends
// what is built here.
//
// Reading (`readCompound`): the datagram must be a well-formed compound packet (Rtp_RtcpCompound.h);
// one that is not changes nothing. Then, in packet order:
//  - a full intra request (RFC 2032) or a picture-loss indication (payload-specific feedback with
//    format 1, RFC 4585) requests a key frame; other feedback formats do not;
//  - a sender report from the current remote source stamps that source's statistics with the report's
//    NTP timestamp and arrival; every sender report gives the remote-SR values;
//  - a report block about our SSRC (of a sender or receiver report) counts as a report about us, gives
//    the fraction lost in percent and, when it echoes a sender report of ours (LSR not 0), a round-trip
//    time of at most 5 s into the window of the last 12.
// The result says whether any packet was recognised (SR, RR, payload-specific feedback, FIR), which
// is when the path learns the datagram's source as the peer's RTCP address.
//
// Writing (`writeCompound`): request bits 1 sender report (a receiver report instead while we have sent
// no RTP), 2 receiver report (with the VoIP Metrics extended report of RFC 3611 for audio), 4 SDES with
// our CNAME, 8 picture-loss indication, appended in that order. Each report carries at most one block,
// about the remote source, made from its statistics (which moves their interval marks).
//
// Plain functions over the caller's records: any thread, one caller at a time per stream.

#include <cstdint>

#include "Rtp_Rtcp.h"
#include "Rtp_RtcpStats.h"
#include "krel_array.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp::Private::NetworkRtcp {

// Request bits of a write.
namespace Request {
inline constexpr std::uint32_t SenderReport = 1;
inline constexpr std::uint32_t ReceiverReport = 2;
inline constexpr std::uint32_t SourceDescription = 4;
inline constexpr std::uint32_t PictureLossIndication = 8;
// The periodic report, the first report when RTCP starts, and the answer to a key-frame request.
inline constexpr std::uint32_t Periodic = SenderReport | SourceDescription;
inline constexpr std::uint32_t Start = ReceiverReport | SourceDescription;
inline constexpr std::uint32_t KeyFrame = SenderReport | SourceDescription | PictureLossIndication;
} // namespace Request

// The periodic write comes MinimumIntervalMs plus a uniform draw of 0 to RandomIntervalMs (inclusive)
// after the previous write.
inline constexpr std::uint32_t MinimumIntervalMs = 2500;
inline constexpr std::uint32_t RandomIntervalMs = 5000;
constexpr std::uint32_t nextWriteDelayMs(std::uint32_t draw) noexcept {
    return MinimumIntervalMs + (draw > RandomIntervalMs ? RandomIntervalMs : draw);
}

// The last round-trip times the peer's reports gave, in 1/65536 s, oldest first.
class RoundTripWindow {
public:
    static constexpr std::int32_t Capacity = 12;
    // At most 5 s; anything longer is no measurement.
    static constexpr std::uint32_t Limit = 0x50000;

    void add(std::uint32_t sample);
    krel::array_const_ref<std::uint32_t> samples() const noexcept { return _samples.view(); }

private:
    krel::array<std::uint32_t, Capacity> _samples;
};

// What the peer's RTCP told the stream.
struct PeerReports {
    bool keyFrameRequested = false;
    bool remoteSenderReport = false;
    std::uint64_t remoteNtpTimestamp = 0;
    std::uint32_t remoteRtpTimestamp = 0;
    std::uint32_t reportsAboutUs = 0;
    std::uint32_t fractionLostPercent = 0;
    RoundTripWindow roundTrips;
};

struct ReadContext {
    std::uint32_t ourSsrc = 0;
    std::uint64_t ntpNow = 0;   // now as an NTP timestamp
    std::int64_t nowUs = 0;     // now on the monotonic clock, microseconds
    Rtcp::ReceptionStats* remoteSource = nullptr; // the current remote source, when there is one
};

// Applies a received compound packet (already unprotected). `description`, when given, receives one
// child per packet read ("SenderReport", "ReceiverReport", "PayloadSpecificFeedback") for the log.
// False, with nothing changed, for a malformed datagram or one in which nothing was recognised.
bool readCompound(Rtcp::Bytes datagram, const ReadContext& context, PeerReports& reports,
                  krel::xml::tree* description = nullptr);

// The source of the VoIP Metrics block of the audio stream's extended report.
struct XrSource {
    std::uint32_t ssrc = 0;
    std::uint32_t packetDurationMs = 0;
    const Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats* stats = nullptr;
};

struct WriteContext {
    std::uint32_t ourSsrc = 0;
    std::uint64_t ntpNow = 0;
    std::uint32_t rtpNow = 0;
    std::int64_t nowUs = 0;
    std::uint32_t sentPackets = 0; // RTP packets we sent, 0 before the first
    std::uint32_t sentOctets = 0;
    Rtcp::ReceptionStats* remoteSource = nullptr;
    bool audio = false;
    const XrSource* xrSource = nullptr;
    krel::string_ref cname;
    std::uint32_t remoteSsrc = 0;
    std::uint32_t clockRate = 0; // for the description's jitter in milliseconds
};

// Appends the compound packet for `requests` to `out`. `description`, when given, receives one child per
// packet ("SenderReport", "ReceiverReport", "ExtendedReport", "Sdes", "PayloadSpecificFeedback").
void writeCompound(std::uint32_t requests, const WriteContext& context, Rtcp::Buffer& out,
                   krel::xml::tree* description = nullptr);

// The fraction lost of a report block (1/256 units) in whole percent, rounded.
constexpr std::uint32_t fractionLostPercent(std::uint32_t fraction) noexcept {
    return (fraction * 100 + 128) / 256;
}

} // namespace Rtp::Private::NetworkRtcp
