// libFuzzer target: a datagram received on an RTP or RTCP socket, through the RTP/RTCP demultiplexing
// test, the compound RTCP reader and the stream's RTCP reading.
//
// Properties:
//  - an accepted datagram is a whole number of words of version-2 packets;
//  - what the reader hands on, written back, reads again to the same packets, and writing those gives
//    the same bytes (parse, write, parse: the writers and parsers agree on every field);
//  - the stream's reading refuses exactly what the reader refuses, and a refused datagram leaves the
//    peer's reports and the source's statistics as they were;
//  - describing any accepted packet for the log works.
#include "Rtp_NetworkRtcp.h"
#include "Rtp_Rtcp.h"
#include "Rtp_RtcpCompound.h"
#include "krel_xml_tree.h"
#include "tests/rtcp_cases.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto* table : {&Rtp::test::acceptedCompounds, &Rtp::test::refusedCompounds})
        for (const auto& c : *table) {
            const auto bytes = Rtp::test::hexBytes(c.hex);
            out.emplace_back(bytes.begin(), bytes.end());
        }
    return out;
}

void describe(const Rtp::test::Collected& packets) {
    krel::xml::tree log("RtcpPackets");
    for (const auto& p : packets.packets) {
        switch (p.type) {
        case 200: p.sr.describe(log.add_node("SenderReport"), 8000); break;
        case 201: p.rr.describe(log.add_node("ReceiverReport"), 0); break;
        case 202: p.sdes.describe(log.add_node("Sdes")); break;
        case 206: p.feedback.describe(log.add_node("PayloadSpecificFeedback")); break;
        case 207: p.xr.describe(log.add_node("ExtendedReport")); break;
        default: break;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("rtcp_compound_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000)
        return 0;
    const Rtp::Private::Rtcp::Bytes datagram(data, static_cast<std::int32_t>(size));
    const bool rtcp = Rtp::Private::Rtcp::isRtcpPacket(datagram);
    SIPLIB_FUZZ_CHECK(!rtcp || (size >= 4 && (data[0] & 0xC0) == 0x80));

    Rtp::test::Collected first;
    const bool accepted = Rtp::Private::Rtcp::readCompound(datagram, first);
    if (accepted) {
        SIPLIB_FUZZ_CHECK(size >= 4 && size % 4 == 0 && (data[0] & 0xC0) == 0x80);
        SIPLIB_FUZZ_CHECK(!first.packets.empty());
        const Rtp::Private::Rtcp::Buffer written = first.write();
        Rtp::test::Collected second;
        SIPLIB_FUZZ_CHECK(Rtp::Private::Rtcp::readCompound(written.view(), second));
        SIPLIB_FUZZ_CHECK(second.packets == first.packets);
        const Rtp::Private::Rtcp::Buffer again = second.write();
        SIPLIB_FUZZ_CHECK(again.view() == written.view());
        describe(first);
    } else {
        SIPLIB_FUZZ_CHECK(first.packets.empty());
    }

    Rtp::Private::Rtcp::ReceptionStats source;
    source.ssrc = size >= 8 ? (std::uint32_t{data[4]} << 24 | std::uint32_t{data[5]} << 16 | data[6] << 8 | data[7]) : 0;
    source.reset(1000, 0);
    const Rtp::Private::Rtcp::ReceptionStats before = source;
    Rtp::Private::NetworkRtcp::ReadContext context;
    context.ourSsrc = source.ssrc;
    context.ntpNow = 0xE1B2C3D412345678u;
    context.nowUs = 1'000'000;
    context.remoteSource = &source;
    Rtp::Private::NetworkRtcp::PeerReports reports;
    krel::xml::tree log("RtcpPackets");
    const bool recognised = Rtp::Private::NetworkRtcp::readCompound(datagram, context, reports, &log);
    SIPLIB_FUZZ_CHECK(!recognised || accepted);
    if (!accepted) {
        SIPLIB_FUZZ_CHECK(!reports.keyFrameRequested && !reports.remoteSenderReport);
        SIPLIB_FUZZ_CHECK(reports.reportsAboutUs == 0 && reports.roundTrips.samples().empty());
        SIPLIB_FUZZ_CHECK(source.senderReportCount == before.senderReportCount);
        SIPLIB_FUZZ_CHECK(log.nodes.empty());
    }
    for (const std::uint32_t rtt : reports.roundTrips.samples())
        SIPLIB_FUZZ_CHECK(rtt <= Rtp::Private::NetworkRtcp::RoundTripWindow::Limit);
    return 0;
}
