#include "Rtp_RtcpCompound.h"

namespace Rtp::Private::Rtcp {

CompoundVisitor::~CompoundVisitor() = default;
void CompoundVisitor::senderReport(const SenderReport&) {}
void CompoundVisitor::receiverReport(const ReceiverReport&) {}
void CompoundVisitor::sdes(const Sdes&) {}
void CompoundVisitor::payloadSpecificFeedback(const PayloadSpecificFeedback&) {}
void CompoundVisitor::extendedReport(const Xr&) {}
void CompoundVisitor::fullIntraRequest(std::uint32_t) {}
void CompoundVisitor::other(std::uint8_t, Bytes) {}

namespace {

// Parses one packet; hands it to the visitor when there is one. False when it does not parse.
bool take(Bytes packet, CompoundVisitor* visitor) {
    switch (packet[1]) {
    case PacketType::SenderReport: {
        SenderReport record;
        if (!record.parse(packet))
            return false;
        if (visitor)
            visitor->senderReport(record);
        return true;
    }
    case PacketType::ReceiverReport: {
        ReceiverReport record;
        if (!record.parse(packet))
            return false;
        if (visitor)
            visitor->receiverReport(record);
        return true;
    }
    case PacketType::SourceDescription: {
        Sdes record;
        if (!record.parse(packet))
            return false;
        if (visitor)
            visitor->sdes(record);
        return true;
    }
    case PacketType::PayloadSpecificFeedback: {
        PayloadSpecificFeedback record;
        if (!record.parse(packet))
            return false;
        if (visitor)
            visitor->payloadSpecificFeedback(record);
        return true;
    }
    case PacketType::ExtendedReport: {
        Xr record;
        if (!record.parse(packet))
            return false;
        if (visitor)
            visitor->extendedReport(record);
        return true;
    }
    case PacketType::FullIntraRequest: {
        std::uint32_t ssrc = 0;
        if (!parseFullIntraRequest(packet, ssrc))
            return false;
        if (visitor)
            visitor->fullIntraRequest(ssrc);
        return true;
    }
    default:
        if (visitor)
            visitor->other(packet[1], packet);
        return true;
    }
}

// One pass over the datagram; the first without a visitor only checks.
bool walk(Bytes datagram, CompoundVisitor* visitor) {
    if (datagram.empty())
        return false;
    std::int32_t at = 0;
    while (at < datagram.size()) {
        const std::int32_t remaining = datagram.size() - at;
        if (remaining < 4 || (datagram[at] & 0xC0) != 0x80)
            return false;
        const std::int32_t length = ((std::int32_t{datagram[at + 2]} << 8 | datagram[at + 3]) + 1) * 4;
        if (length > remaining)
            return false;
        Bytes packet = datagram.sub(at, length);
        if ((datagram[at] & 0x20) != 0) {
            // RFC 3550 section 6.4.1: only the last packet of a compound may be padded.
            const std::int32_t pad = packet[length - 1];
            if (length != remaining || pad == 0 || pad > length - 4)
                return false;
            packet = packet.sub(0, length - pad);
        }
        if (!take(packet, visitor))
            return false;
        at += length;
    }
    return true;
}

} // namespace

bool readCompound(Bytes datagram, CompoundVisitor& visitor) {
    if (!walk(datagram, nullptr))
        return false;
    return walk(datagram, &visitor);
}

} // namespace Rtp::Private::Rtcp
