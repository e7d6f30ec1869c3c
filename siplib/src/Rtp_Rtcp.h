#pragma once

// The RTCP packets this system sends and understands, as records: sender and receiver reports and
// SDES (RFC 3550), payload-specific feedback (RFC 4585), the full intra request (RFC 2032) and the
// extended report with VoIP Metrics Report Blocks (RFC 3611 section 4.7).
//
// Writers append one packet to a byte buffer that may already hold earlier packets of a compound
// packet, then finish it: the body is padded to a multiple of 4 bytes (RFC 3550 section 6.4.1
// padding, never needed for the packets built here) and the length field is written. A record that
// would not fit its wire form (more than 31 report blocks or SDES chunks, an extended report longer
// than the 16-bit length field can say) is a programming error: krel::general_exception, with the
// buffer left as it was.
//
// Parsers take the bytes of exactly one packet, cut out of its compound packet by the caller
// (Rtp_RtcpCompound.h frames and checks whole compound packets), and fill a record; they return false
// for a packet too short for what it claims, and then leave the record alone. They read nothing
// outside the range they are given and check neither the version bits, the padding bit nor the
// length field (the framing did that).
//
// Describers add a packet's content to an XML node the caller made, for the log.
//
// Plain values and functions over the caller's memory: any thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace krel::xml {
class tree;
} // namespace krel::xml

namespace Rtp::Private::Rtcp {

using Bytes = krel::array_const_ref<unsigned char>;
using Buffer = krel::array<unsigned char>;

// RTCP packet types (the second byte of every packet).
namespace PacketType {
inline constexpr std::uint8_t FullIntraRequest = 192;
inline constexpr std::uint8_t SenderReport = 200;
inline constexpr std::uint8_t ReceiverReport = 201;
inline constexpr std::uint8_t SourceDescription = 202;
inline constexpr std::uint8_t Goodbye = 203;
inline constexpr std::uint8_t Application = 204;
inline constexpr std::uint8_t TransportFeedback = 205;
inline constexpr std::uint8_t PayloadSpecificFeedback = 206;
inline constexpr std::uint8_t ExtendedReport = 207;
} // namespace PacketType

// Most report blocks, SDES chunks and feedback formats the 5-bit count field can carry.
inline constexpr std::int32_t MaxCount = 31;

struct ReceptionStats;

// One reception report block (RFC 3550 section 6.4.1), 24 bytes on the wire.
struct ReportBlock {
    std::uint32_t ssrc = 0;
    std::uint32_t fractionLost = 0; // 0 to 255
    // A signed 24-bit count held in 32 bits: written as its low 24 bits, read back sign-extended, so a
    // negative count (more duplicates than losses) survives the round trip.
    std::uint32_t cumulativeLost = 0;
    std::uint32_t extendedHighestSequence = 0;
    std::uint32_t jitter = 0;           // timestamp units
    std::uint32_t lastSr = 0;           // middle 32 bits of the NTP timestamp of the last SR
    std::uint32_t delaySinceLastSr = 0; // units of 1/65536 s

    static constexpr std::int32_t Size = 24;

    void write(Buffer& out) const;
    // Exactly 24 bytes.
    [[nodiscard]] bool parse(Bytes bytes);
    // A "ReceiverReport" node's attributes; `clockRate` (Hz, 0 when unknown) turns the jitter into
    // milliseconds as well.
    void describe(krel::xml::tree& node, std::uint32_t clockRate) const;

    // The block about one source, from its reception statistics (RFC 3550 appendix A.3); moves the
    // statistics' interval marks to now. `nowUs` is the monotonic clock in microseconds, the clock
    // that stamped the last sender report's arrival.
    static ReportBlock fromReceptionStats(ReceptionStats& stats, std::int64_t nowUs);

    friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

// Type 200.
struct SenderReport {
    std::uint32_t ssrc = 0;
    std::uint64_t ntpTimestamp = 0; // seconds in the high 32 bits
    std::uint32_t rtpTimestamp = 0;
    std::uint32_t packetCount = 0;
    std::uint32_t octetCount = 0;
    krel::array<ReportBlock> blocks; // at most 31 when written

    void write(Buffer& out) const;
    // At least 28 + 24 × count bytes; bytes after the blocks (profile extensions) are ignored.
    [[nodiscard]] bool parse(Bytes packet);
    void describe(krel::xml::tree& node, std::uint32_t clockRate = 0) const;

    friend bool operator==(const SenderReport& a, const SenderReport& b) noexcept {
        return a.ssrc == b.ssrc && a.ntpTimestamp == b.ntpTimestamp && a.rtpTimestamp == b.rtpTimestamp &&
               a.packetCount == b.packetCount && a.octetCount == b.octetCount && a.blocks.view() == b.blocks.view();
    }
};

// Type 201.
struct ReceiverReport {
    std::uint32_t ssrc = 0;
    krel::array<ReportBlock> blocks; // at most 31 when written

    void write(Buffer& out) const;
    // At least 8 + 24 × count bytes.
    [[nodiscard]] bool parse(Bytes packet);
    void describe(krel::xml::tree& node, std::uint32_t clockRate = 0) const;

    friend bool operator==(const ReceiverReport& a, const ReceiverReport& b) noexcept {
        return a.ssrc == b.ssrc && a.blocks.view() == b.blocks.view();
    }
};

// Type 202.
struct Sdes {
    // Item types 1 to 8 are slots 0 to 7.
    enum Item : std::int32_t { Cname, Name, Email, Phone, Loc, Tool, Note, Priv, ItemCount };

    struct Chunk {
        std::uint32_t ssrc = 0;
        // An empty text is an absent item. Texts longer than 255 bytes are cut when written. Every item,
        // PRIV too, is written and read as its bare text: a PRIV text starts with the prefix length and
        // prefix of RFC 3550 section 6.5.8.
        krel::string items[ItemCount];

        friend bool operator==(const Chunk& a, const Chunk& b) noexcept {
            for (std::int32_t i = 0; i < ItemCount; ++i)
                if (a.items[i].view() != b.items[i].view())
                    return false;
            return a.ssrc == b.ssrc;
        }
    };
    krel::array<Chunk> chunks; // at most 31 when written

    void write(Buffer& out) const;
    // RFC 3550 section 6.5: `count` chunks, each an SSRC, items that fit the packet, a zero byte and
    // zeros to the next 32-bit boundary. Item types beyond 8 are skipped; an item of a type met twice in
    // a chunk keeps the last text; an empty item stays absent. False for anything that runs past the
    // packet.
    [[nodiscard]] bool parse(Bytes packet);
    void describe(krel::xml::tree& node) const;

    friend bool operator==(const Sdes& a, const Sdes& b) noexcept { return a.chunks.view() == b.chunks.view(); }
};

// Type 206.
struct PayloadSpecificFeedback {
    static constexpr std::uint32_t PictureLossIndication = 1;

    std::uint32_t ssrc = 0;
    std::uint32_t mediaSsrc = 0;
    std::uint32_t format = 0; // FMT, 5 bits

    // No feedback control information: the packet is 12 bytes.
    void write(Buffer& out) const;
    // At least 12 bytes and type 206; feedback control information is not read.
    [[nodiscard]] bool parse(Bytes packet);
    void describe(krel::xml::tree& node) const;

    friend bool operator==(const PayloadSpecificFeedback&, const PayloadSpecificFeedback&) = default;
};

// Type 207.
struct Xr {
    // RFC 3611 section 4.7, block type 7, 36 bytes on the wire. Every field is held in 32 bits and
    // written as its low bytes.
    struct VoipMetricsReportBlock {
        struct ReceiverStats;

        static constexpr std::uint8_t BlockType = 7;
        static constexpr std::int32_t Size = 36;

        std::uint32_t ssrc = 0;
        std::uint32_t lossRate = 0;
        std::uint32_t discardRate = 0;
        std::uint32_t burstDensity = 0;
        std::uint32_t gapDensity = 0;
        std::uint32_t burstDuration = 0; // ms
        std::uint32_t gapDuration = 0;   // ms
        std::uint32_t roundTripDelay = 0;
        std::uint32_t endSystemDelay = 0;
        std::uint32_t signalLevel = 0;
        std::uint32_t noiseLevel = 0;
        std::uint32_t residualEchoReturnLoss = 0;
        std::uint32_t gmin = 0;
        std::uint32_t rFactor = 0;
        std::uint32_t externalRFactor = 0;
        std::uint32_t mosLq = 0;
        std::uint32_t mosCq = 0;
        std::uint32_t packetLossConcealment = 0; // 2 bits
        std::uint32_t jitterBufferAdaptive = 0;  // 2 bits
        std::uint32_t jitterBufferRate = 0;      // 4 bits
        std::uint32_t jitterBufferNominalDelay = 0;
        std::uint32_t jitterBufferMaximumDelay = 0;
        std::uint32_t jitterBufferAbsoluteMaximumDelay = 0;

        // The block with header, 36 bytes.
        void write(Buffer& out) const;
        // The 32 bytes after the block header.
        [[nodiscard]] bool parse(Bytes body);

        // Sets the loss, discard, burst and gap fields, the end system delay, the levels and Gmin from
        // the loss history of one source; `packetDurationMs` is the duration of one packet. The other
        // fields keep what the caller set.
        void fromReceiverStats(std::uint32_t sourceSsrc, std::uint32_t packetDurationMs, const ReceiverStats& stats);

        friend bool operator==(const VoipMetricsReportBlock&, const VoipMetricsReportBlock&) = default;
    };

    std::uint32_t ssrc = 0;
    // Absent entries are skipped when writing and describing.
    krel::array<krel::optional<VoipMetricsReportBlock>> blocks;

    void write(Buffer& out) const;
    // Sender SSRC, then report blocks framed by their block length (RFC 3611 section 3). VoIP Metrics
    // blocks are read into `blocks`; blocks of other types are skipped. False when a block runs past
    // the packet or a VoIP Metrics block is not 8 words long.
    [[nodiscard]] bool parse(Bytes packet);
    void describe(krel::xml::tree& node) const;

    friend bool operator==(const Xr& a, const Xr& b) noexcept;
};

// Type 192 (RFC 2032): the sender SSRC only, 8 bytes.
void writeFullIntraRequest(Buffer& out, std::uint32_t ssrc);
// At least 8 bytes and type 192.
[[nodiscard]] bool parseFullIntraRequest(Bytes packet, std::uint32_t& ssrc);

// The demultiplexing test of an RTP socket that carries RTCP too (RFC 5761 section 4): at least 4
// bytes, version 2, and a second byte of 192 to 195 or 200 to 209. Anything else is RTP.
bool isRtcpPacket(Bytes datagram) noexcept;

// The text form of an SSRC in descriptions: decimal, then 8 upper-case hexadecimal digits.
krel::string ssrcText(std::uint32_t ssrc);

} // namespace Rtp::Private::Rtcp
