#include "Rtp_Rtcp.h"

#include <algorithm>
#include <cstddef>

#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_location.h"

namespace Rtp::Private::Rtcp {

namespace {

constexpr std::int32_t HeaderSize = 4;
// The 16-bit length field counts 32-bit words after the header.
constexpr std::int32_t MaxPacketSize = (0xFFFF + 1) * 4;

void put8(Buffer& out, std::uint32_t value) {
    out.push_back(static_cast<unsigned char>(value));
}
void put16(Buffer& out, std::uint32_t value) {
    put8(out, value >> 8);
    put8(out, value);
}
void put24(Buffer& out, std::uint32_t value) {
    put8(out, value >> 16);
    put16(out, value);
}
void put32(Buffer& out, std::uint32_t value) {
    put16(out, value >> 16);
    put16(out, value);
}
void patch16(Buffer& out, std::int32_t at, std::uint32_t value) {
    out[at] = static_cast<unsigned char>(value >> 8);
    out[at + 1] = static_cast<unsigned char>(value);
}

std::uint32_t get16(Bytes b, std::int32_t at) noexcept {
    return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t get32(Bytes b, std::int32_t at) noexcept {
    return (get16(b, at) << 16) | get16(b, at + 2);
}

// The header with a zero length; finish() fills it in.
std::int32_t begin(Buffer& out, std::uint32_t countOrFormat, std::uint8_t type) {
    const std::int32_t start = out.size();
    put8(out, 0x80 | (countOrFormat & 0x1F));
    put8(out, type);
    put16(out, 0);
    return start;
}

// Pads the body to whole words (the pad bytes hold the pad count, RFC 3550 section 6.4.1) and writes
// the length. A packet that the length field cannot describe is taken back out of the buffer before
// the error is raised, so the caller's compound packet stays well-formed.
void finish(Buffer& out, std::int32_t start) {
    const std::int32_t body = out.size() - start - HeaderSize;
    const std::int32_t pad = (4 - body % 4) % 4;
    if (HeaderSize + body + pad > MaxPacketSize) {
        out.resize(start);
        krel::throw_general_exception("RTCP packet longer than its length field can say", KREL_LOCATION);
    }
    if (pad != 0) {
        out[start] = static_cast<unsigned char>(out[start] | 0x20);
        for (std::int32_t i = 0; i < pad; ++i)
            put8(out, static_cast<std::uint32_t>(pad));
    }
    patch16(out, start + 2, static_cast<std::uint32_t>((body + pad) / 4));
}

void checkCount(std::int32_t count) {
    if (count > MaxCount)
        krel::throw_general_exception("more report blocks than the count field holds", KREL_LOCATION);
}

template <class Blocks> void writeBlocks(Buffer& out, const Blocks& blocks) {
    for (const ReportBlock& block : blocks)
        block.write(out);
}

// Blocks `count` of them from `at`; false when they do not fit.
template <class Blocks> bool parseBlocks(Bytes packet, std::int32_t at, std::int32_t count, Blocks& blocks) {
    if (packet.size() < at + ReportBlock::Size * count)
        return false;
    blocks.clear();
    for (std::int32_t i = 0; i < count; ++i) {
        ReportBlock block;
        if (!block.parse(packet.sub(at + ReportBlock::Size * i, ReportBlock::Size)))
            return false;
        blocks.push_back(block);
    }
    return true;
}

} // namespace

void ReportBlock::write(Buffer& out) const {
    put32(out, ssrc);
    put8(out, fractionLost);
    put24(out, cumulativeLost);
    put32(out, extendedHighestSequence);
    put32(out, jitter);
    put32(out, lastSr);
    put32(out, delaySinceLastSr);
}

bool ReportBlock::parse(Bytes bytes) {
    if (bytes.size() != Size)
        return false;
    ssrc = get32(bytes, 0);
    fractionLost = bytes[4];
    // RFC 3550 section 6.4.1: the cumulative count is signed.
    const std::uint32_t lost = (std::uint32_t{bytes[5]} << 16) | get16(bytes, 6);
    cumulativeLost = (lost & 0x800000) != 0 ? lost | 0xFF000000u : lost;
    extendedHighestSequence = get32(bytes, 8);
    jitter = get32(bytes, 12);
    lastSr = get32(bytes, 16);
    delaySinceLastSr = get32(bytes, 20);
    return true;
}

void SenderReport::write(Buffer& out) const {
    checkCount(blocks.size());
    const std::int32_t start = begin(out, static_cast<std::uint32_t>(blocks.size()), PacketType::SenderReport);
    put32(out, ssrc);
    put32(out, static_cast<std::uint32_t>(ntpTimestamp >> 32));
    put32(out, static_cast<std::uint32_t>(ntpTimestamp));
    put32(out, rtpTimestamp);
    put32(out, packetCount);
    put32(out, octetCount);
    writeBlocks(out, blocks);
    finish(out, start);
}

bool SenderReport::parse(Bytes packet) {
    if (packet.size() < 28 || packet[1] != PacketType::SenderReport)
        return false;
    SenderReport read;
    if (!parseBlocks(packet, 28, packet[0] & 0x1F, read.blocks))
        return false;
    read.ssrc = get32(packet, 4);
    read.ntpTimestamp = (std::uint64_t{get32(packet, 8)} << 32) | get32(packet, 12);
    read.rtpTimestamp = get32(packet, 16);
    read.packetCount = get32(packet, 20);
    read.octetCount = get32(packet, 24);
    *this = read;
    return true;
}

void ReceiverReport::write(Buffer& out) const {
    checkCount(blocks.size());
    const std::int32_t start = begin(out, static_cast<std::uint32_t>(blocks.size()), PacketType::ReceiverReport);
    put32(out, ssrc);
    writeBlocks(out, blocks);
    finish(out, start);
}

bool ReceiverReport::parse(Bytes packet) {
    if (packet.size() < 8 || packet[1] != PacketType::ReceiverReport)
        return false;
    ReceiverReport read;
    if (!parseBlocks(packet, 8, packet[0] & 0x1F, read.blocks))
        return false;
    read.ssrc = get32(packet, 4);
    *this = read;
    return true;
}

void Sdes::write(Buffer& out) const {
    if (chunks.size() > MaxCount)
        krel::throw_general_exception("more SDES chunks than the count field holds", KREL_LOCATION);
    const std::int32_t start = begin(out, static_cast<std::uint32_t>(chunks.size()), PacketType::SourceDescription);
    for (const Chunk& chunk : chunks) {
        put32(out, chunk.ssrc);
        for (std::int32_t type = 0; type < ItemCount; ++type) {
            const krel::string& text = chunk.items[type];
            if (text.empty())
                continue;
            const std::int32_t length = std::min<std::int32_t>(text.size(), 255);
            put8(out, static_cast<std::uint32_t>(type + 1));
            put8(out, static_cast<std::uint32_t>(length));
            out.append(Bytes(reinterpret_cast<const unsigned char*>(text.data()), length));
        }
        // The end of the item list, then zeros to the chunk's 32-bit boundary (counted from the packet's
        // start, which is where a compound packet's words begin).
        put8(out, 0);
        while ((out.size() - start) % 4 != 0)
            put8(out, 0);
    }
    finish(out, start);
}

bool Sdes::parse(Bytes packet) {
    if (packet.size() < HeaderSize || packet[1] != PacketType::SourceDescription)
        return false;
    const std::int32_t count = packet[0] & 0x1F;
    Sdes read;
    std::int32_t at = HeaderSize;
    for (std::int32_t c = 0; c < count; ++c) {
        if (packet.size() - at < 4)
            return false;
        Chunk chunk;
        chunk.ssrc = get32(packet, at);
        at += 4;
        for (;;) {
            if (at >= packet.size())
                return false;
            const std::uint32_t type = packet[at];
            if (type == 0)
                break;
            if (packet.size() - at < 2 || packet.size() - at - 2 < packet[at + 1])
                return false;
            const std::int32_t length = packet[at + 1];
            if (type <= ItemCount)
                chunk.items[type - 1].assign(krel::string_ref(reinterpret_cast<const char*>(packet.data() + at + 2), length));
            at += 2 + length;
        }
        // The terminating zero, then the chunk's padding to the next word, all of it inside the packet.
        at = (at / 4 + 1) * 4;
        if (at > packet.size())
            return false;
        read.chunks.push_back(std::move(chunk));
    }
    *this = std::move(read);
    return true;
}

void PayloadSpecificFeedback::write(Buffer& out) const {
    const std::int32_t start = begin(out, format, PacketType::PayloadSpecificFeedback);
    put32(out, ssrc);
    put32(out, mediaSsrc);
    finish(out, start);
}

bool PayloadSpecificFeedback::parse(Bytes packet) {
    if (packet.size() < 12 || packet[1] != PacketType::PayloadSpecificFeedback)
        return false;
    format = packet[0] & 0x1F;
    ssrc = get32(packet, 4);
    mediaSsrc = get32(packet, 8);
    return true;
}

void Xr::VoipMetricsReportBlock::write(Buffer& out) const {
    const std::int32_t header = out.size();
    put8(out, BlockType);
    put8(out, 0);
    put16(out, 0);
    put32(out, ssrc);
    put8(out, lossRate);
    put8(out, discardRate);
    put8(out, burstDensity);
    put8(out, gapDensity);
    put16(out, burstDuration);
    put16(out, gapDuration);
    put16(out, roundTripDelay);
    put16(out, endSystemDelay);
    put8(out, signalLevel);
    put8(out, noiseLevel);
    put8(out, residualEchoReturnLoss);
    put8(out, gmin);
    put8(out, rFactor);
    put8(out, externalRFactor);
    put8(out, mosLq);
    put8(out, mosCq);
    put8(out, (packetLossConcealment << 6) | ((jitterBufferAdaptive << 4) & 0x30) | (jitterBufferRate & 0x0F));
    put8(out, 0);
    put16(out, jitterBufferNominalDelay);
    put16(out, jitterBufferMaximumDelay);
    put16(out, jitterBufferAbsoluteMaximumDelay);
    patch16(out, header + 2, static_cast<std::uint32_t>((out.size() - header - 4) / 4));
}

bool Xr::VoipMetricsReportBlock::parse(Bytes body) {
    if (body.size() != Size - 4)
        return false;
    ssrc = get32(body, 0);
    lossRate = body[4];
    discardRate = body[5];
    burstDensity = body[6];
    gapDensity = body[7];
    burstDuration = get16(body, 8);
    gapDuration = get16(body, 10);
    roundTripDelay = get16(body, 12);
    endSystemDelay = get16(body, 14);
    signalLevel = body[16];
    noiseLevel = body[17];
    residualEchoReturnLoss = body[18];
    gmin = body[19];
    rFactor = body[20];
    externalRFactor = body[21];
    mosLq = body[22];
    mosCq = body[23];
    packetLossConcealment = body[24] >> 6;
    jitterBufferAdaptive = (body[24] >> 4) & 0x03;
    jitterBufferRate = body[24] & 0x0F;
    jitterBufferNominalDelay = get16(body, 26);
    jitterBufferMaximumDelay = get16(body, 28);
    jitterBufferAbsoluteMaximumDelay = get16(body, 30);
    return true;
}

void Xr::write(Buffer& out) const {
    const std::int32_t start = begin(out, 0, PacketType::ExtendedReport);
    put32(out, ssrc);
    for (const krel::optional<VoipMetricsReportBlock>& block : blocks) {
        if (block.has_value())
            block->write(out);
        // Checked as it grows, so that a huge list fails before it has used memory for nothing.
        if (out.size() - start > MaxPacketSize) {
            out.resize(start);
            krel::throw_general_exception("RTCP packet longer than its length field can say", KREL_LOCATION);
        }
    }
    finish(out, start);
}

bool Xr::parse(Bytes packet) {
    if (packet.size() < 8 || packet[1] != PacketType::ExtendedReport)
        return false;
    Xr read;
    read.ssrc = get32(packet, 4);
    std::int32_t at = 8;
    while (at < packet.size()) {
        if (packet.size() - at < 4)
            return false;
        const std::uint8_t type = packet[at];
        const std::int32_t length = static_cast<std::int32_t>(get16(packet, at + 2)) * 4;
        if (packet.size() - at - 4 < length)
            return false;
        if (type == VoipMetricsReportBlock::BlockType) {
            VoipMetricsReportBlock block;
            if (!block.parse(packet.sub(at + 4, length)))
                return false;
            read.blocks.emplace_back(block);
        }
        at += 4 + length;
    }
    *this = std::move(read);
    return true;
}

bool operator==(const Xr& a, const Xr& b) noexcept {
    if (a.ssrc != b.ssrc || a.blocks.size() != b.blocks.size())
        return false;
    for (std::int32_t i = 0; i < a.blocks.size(); ++i) {
        if (a.blocks[i].has_value() != b.blocks[i].has_value())
            return false;
        if (a.blocks[i].has_value() && !(*a.blocks[i] == *b.blocks[i]))
            return false;
    }
    return true;
}

void writeFullIntraRequest(Buffer& out, std::uint32_t ssrc) {
    const std::int32_t start = begin(out, 0, PacketType::FullIntraRequest);
    put32(out, ssrc);
    finish(out, start);
}

bool parseFullIntraRequest(Bytes packet, std::uint32_t& ssrc) {
    if (packet.size() < 8 || packet[1] != PacketType::FullIntraRequest)
        return false;
    ssrc = get32(packet, 4);
    return true;
}

bool isRtcpPacket(Bytes datagram) noexcept {
    if (datagram.size() < 4 || (datagram[0] & 0xC0) != 0x80)
        return false;
    const std::uint8_t type = datagram[1];
    return (type >= 192 && type <= 195) || (type >= 200 && type <= 209);
}

krel::string ssrcText(std::uint32_t ssrc) {
    return krel::string::format("%{}, 0x%{08X}", ssrc, ssrc);
}

} // namespace Rtp::Private::Rtcp
