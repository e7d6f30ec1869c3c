#pragma once

// Reading a received compound RTCP packet (RFC 3550 section 6.1): the datagram is checked whole before
// any of it is handed on, so a malformed one changes nothing anywhere.
//
// A compound packet is accepted when
//  - it is a run of packets of version 2, each at least its 4-byte header and (length field + 1) × 4
//    bytes long, whose lengths add up to the datagram's size exactly (RFC 3550 appendix A.2);
//  - only the last packet has the padding bit, and its pad count (its last byte) is at least 1 and
//    leaves the header whole;
//  - every packet of a type read here parses (SR, RR, SDES, payload-specific feedback, XR and the
//    RFC 2032 full intra request; see Rtp_Rtcp.h).
// Packets of other types (BYE, APP, transport feedback, ...) are framed and handed on as bytes. The
// first packet need not be a report: reduced-size RTCP (RFC 5506) and the lone full intra request are
// read as well. Padding is cut off before a packet reaches its parser or the visitor.
//
// Nothing is allocated for a datagram beyond one record at a time; the time taken is linear in its size.
// Any thread; the visitor runs on the caller's.

#include <cstdint>

#include "Rtp_Rtcp.h"

namespace Rtp::Private::Rtcp {

// Receives the packets of an accepted compound packet in their order. Every operation does nothing by
// default.
class CompoundVisitor {
public:
    virtual ~CompoundVisitor();
    virtual void senderReport(const SenderReport& packet);
    virtual void receiverReport(const ReceiverReport& packet);
    virtual void sdes(const Sdes& packet);
    virtual void payloadSpecificFeedback(const PayloadSpecificFeedback& packet);
    virtual void extendedReport(const Xr& packet);
    virtual void fullIntraRequest(std::uint32_t ssrc);
    // A packet of a type not read here: its type and its bytes, header included, padding cut off.
    virtual void other(std::uint8_t type, Bytes packet);
};

// False, without a call of the visitor, when the datagram is not a well-formed compound packet.
[[nodiscard]] bool readCompound(Bytes datagram, CompoundVisitor& visitor);

} // namespace Rtp::Private::Rtcp
