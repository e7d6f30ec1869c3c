// The RTCP packet records: hand-written compound packets read (and refused) whole, every packet type
// written and read back, the writers' wire forms and limits, the log descriptions, and the RTP/RTCP
// demultiplexing test.
#include "Rtp_Rtcp.h"
#include "Rtp_RtcpCompound.h"
#include "rtcp_cases.h"

#include "krel_exception.h"
#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Rtp::Private::Rtcp;
using Rtp::test::Collected;
using Rtp::test::hexBytes;
using Rtp::test::view;

std::vector<unsigned char> bytesOf(const Buffer& b) {
    return std::vector<unsigned char>(b.begin(), b.end());
}

std::string attr(const krel::xml::tree& node, const char* name) {
    return std::string(static_cast<std::string_view>(node.attributes.value_of(name).view()));
}

ReportBlock sampleBlock(std::uint32_t ssrc) {
    ReportBlock b;
    b.ssrc = ssrc;
    b.fractionLost = 64;
    b.cumulativeLost = 16;
    b.extendedHighestSequence = 0x10020;
    b.jitter = 160;
    b.lastSr = 0xC3D41234;
    b.delaySinceLastSr = 98304;
    return b;
}

TEST(RtcpCompound, AcceptedPacketsReadInOrderAndWriteBack) {
    for (const auto& c : Rtp::test::acceptedCompounds) {
        SCOPED_TRACE(c.name);
        const auto bytes = hexBytes(c.hex);
        Collected first;
        ASSERT_TRUE(readCompound(view(bytes), first));
        EXPECT_EQ(first.types(), c.types);
        // What was read, written again, reads back the same, and the writer is stable on its own output.
        const Buffer written = first.write();
        Collected second;
        ASSERT_TRUE(readCompound(written.view(), second));
        EXPECT_EQ(second.packets, first.packets);
        EXPECT_EQ(bytesOf(second.write()), bytesOf(written));
    }
}

TEST(RtcpCompound, MalformedDatagramsAreRefusedWhole) {
    for (const auto& c : Rtp::test::refusedCompounds) {
        SCOPED_TRACE(c.name);
        const auto bytes = hexBytes(c.hex);
        Collected seen;
        EXPECT_FALSE(readCompound(view(bytes), seen));
        // Not even the packets before the fault reach the visitor.
        EXPECT_TRUE(seen.packets.empty());
    }
}

TEST(RtcpPackets, FieldsReadFromTheWire) {
    Collected c;
    ASSERT_TRUE(readCompound(view(hexBytes(Rtp::test::acceptedCompounds[1].hex)), c));
    const SenderReport& sr = c.packets[0].sr;
    EXPECT_EQ(sr.ssrc, 0x11223344u);
    EXPECT_EQ(sr.ntpTimestamp, 0xE1B2C3D412345678u);
    EXPECT_EQ(sr.rtpTimestamp, 0xA000u);
    EXPECT_EQ(sr.packetCount, 100u);
    EXPECT_EQ(sr.octetCount, 16000u);
    ASSERT_EQ(sr.blocks.size(), 1);
    EXPECT_EQ(sr.blocks[0], sampleBlock(0x55667788));
    ASSERT_EQ(c.packets[1].sdes.chunks.size(), 1);
    EXPECT_EQ(std::string_view(c.packets[1].sdes.chunks[0].items[Sdes::Cname]), "alice");

    Collected neg;
    ASSERT_TRUE(readCompound(view(hexBytes(Rtp::test::acceptedCompounds[3].hex)), neg));
    EXPECT_EQ(static_cast<std::int32_t>(neg.packets[0].rr.blocks[0].cumulativeLost), -1);

    Collected fb;
    ASSERT_TRUE(readCompound(view(hexBytes(Rtp::test::acceptedCompounds[5].hex)), fb));
    EXPECT_EQ(fb.packets[0].feedback.format, 4u);
    EXPECT_EQ(fb.packets[0].feedback.mediaSsrc, 0x55667788u);

    Collected xr;
    ASSERT_TRUE(readCompound(view(hexBytes(Rtp::test::acceptedCompounds[7].hex)), xr));
    const Xr& report = xr.packets[1].xr;
    ASSERT_EQ(report.blocks.size(), 1); // the block of type 4 is skipped
    const Xr::VoipMetricsReportBlock& m = *report.blocks[0];
    EXPECT_EQ(m.ssrc, 0x55667788u);
    EXPECT_EQ(m.lossRate, 0x10u);
    EXPECT_EQ(m.discardRate, 5u);
    EXPECT_EQ(m.burstDensity, 0x80u);
    EXPECT_EQ(m.gapDensity, 2u);
    EXPECT_EQ(m.burstDuration, 120u);
    EXPECT_EQ(m.gapDuration, 3000u);
    EXPECT_EQ(m.gmin, 16u);
    EXPECT_EQ(m.packetLossConcealment, 1u);
    EXPECT_EQ(m.jitterBufferAdaptive, 0u);
    EXPECT_EQ(m.jitterBufferRate, 12u);
    EXPECT_EQ(m.jitterBufferNominalDelay, 20u);
    EXPECT_EQ(m.jitterBufferMaximumDelay, 40u);
    EXPECT_EQ(m.jitterBufferAbsoluteMaximumDelay, 100u);

    Collected sdes;
    ASSERT_TRUE(readCompound(view(hexBytes(Rtp::test::acceptedCompounds[11].hex)), sdes));
    const auto& chunks = sdes.packets[0].sdes.chunks;
    ASSERT_EQ(chunks.size(), 2);
    EXPECT_EQ(std::string_view(chunks[0].items[Sdes::Cname]), "ali");
    EXPECT_EQ(std::string_view(chunks[0].items[Sdes::Name]), "bob");
    EXPECT_EQ(std::string_view(chunks[0].items[Sdes::Email]), "a");
    EXPECT_TRUE(chunks[0].items[Sdes::Phone].empty());
    EXPECT_EQ(chunks[1].ssrc, 0x55667788u);
    EXPECT_EQ(std::string_view(chunks[1].items[Sdes::Priv]), "pri");
}

TEST(RtcpPackets, ParsersCheckTheirLengths) {
    const auto rr = hexBytes("82c90007 11223344 55667788 40000010 00010020 000000a0 c3d41234 00018000");
    ReceiverReport report;
    report.ssrc = 7;
    EXPECT_FALSE(report.parse(view(rr))); // two blocks claimed, one present
    EXPECT_EQ(report.ssrc, 7u);            // and the record is left alone
    const auto rrExtra = hexBytes("81c90008 11223344 55667788 40000010 00010020 000000a0 c3d41234 00018000 01020304");
    EXPECT_TRUE(report.parse(view(rrExtra)));
    EXPECT_EQ(report.blocks.size(), 1);

    const auto block = hexBytes("55667788 40000010 00010020 000000a0 c3d41234 00018000 00");
    ReportBlock b;
    EXPECT_FALSE(b.parse(view(block).sub(0, 23)));
    EXPECT_FALSE(b.parse(view(block)));
    EXPECT_TRUE(b.parse(view(block).sub(0, 24)));

    const auto sr = hexBytes(Rtp::test::SenderReportOneBlock);
    SenderReport s;
    EXPECT_FALSE(s.parse(view(sr).sub(0, 51)));
    EXPECT_TRUE(s.parse(view(sr)));
    EXPECT_FALSE(report.parse(view(sr))); // not a receiver report

    PayloadSpecificFeedback f;
    EXPECT_FALSE(f.parse(view(hexBytes("81ce0002 11223344 556677"))));
    std::uint32_t ssrc = 0;
    EXPECT_FALSE(parseFullIntraRequest(view(hexBytes("80c00001 112233")), ssrc));
}

TEST(RtcpPackets, WireForms) {
    Buffer out;
    ReceiverReport rr;
    rr.ssrc = 0x11223344;
    rr.blocks.push_back(sampleBlock(1));
    rr.blocks.push_back(sampleBlock(2));
    rr.write(out);
    ASSERT_EQ(out.size(), 56);
    EXPECT_EQ(out[0], 0x82);
    EXPECT_EQ(out[1], 201);
    EXPECT_EQ(out[2] * 256 + out[3], 13);

    Buffer sr;
    SenderReport{}.write(sr);
    ASSERT_EQ(sr.size(), 28);
    EXPECT_EQ(sr[0], 0x80);
    EXPECT_EQ(sr[3], 6);

    // An extended report whose only block is absent: header and sender SSRC.
    Buffer xr;
    Xr report;
    report.ssrc = 9;
    report.blocks.emplace_back();
    report.write(xr);
    EXPECT_EQ(bytesOf(xr), hexBytes("80cf0001 00000009"));

    Buffer sdes;
    Sdes description;
    description.chunks.emplace_back().ssrc = 0x11223344;
    description.chunks[0].items[Sdes::Cname] = "alice";
    description.write(sdes);
    EXPECT_EQ(bytesOf(sdes), hexBytes(Rtp::test::CnameAlice));

    // Texts longer than an item holds are cut at 255 bytes.
    Buffer note;
    Sdes longNote;
    longNote.chunks.emplace_back().items[Sdes::Note] = krel::string(std::string(300, 'n'));
    longNote.write(note);
    EXPECT_EQ(note[8], 7);
    EXPECT_EQ(note[9], 255);
    EXPECT_EQ(note.size(), 4 + 4 + 2 + 255 + 1 + 2); // and two zeros to a whole word
    Sdes back;
    ASSERT_TRUE(back.parse(note.view()));
    EXPECT_EQ(back.chunks[0].items[Sdes::Note].size(), 255);

    Buffer fir;
    writeFullIntraRequest(fir, 0x11223344);
    EXPECT_EQ(bytesOf(fir), hexBytes("80c00001 11223344"));

    Buffer pli;
    PayloadSpecificFeedback{0x11223344, 0x55667788, PayloadSpecificFeedback::PictureLossIndication}.write(pli);
    EXPECT_EQ(bytesOf(pli), hexBytes("81ce0002 11223344 55667788"));

    // Packets append to what the buffer holds.
    Buffer compound;
    ReceiverReport{0x11223344, {}}.write(compound);
    description.write(compound);
    EXPECT_EQ(bytesOf(compound), hexBytes(Rtp::test::acceptedCompounds[0].hex));
}

TEST(RtcpPackets, EveryTypeRoundTrips) {
    Collected original;
    {
        SenderReport sr;
        sr.ssrc = 0xFFFFFFFF;
        sr.ntpTimestamp = 0x0123456789ABCDEFu;
        sr.rtpTimestamp = 1;
        sr.packetCount = 2;
        sr.octetCount = 3;
        for (std::uint32_t i = 0; i < 31; ++i) {
            ReportBlock b = sampleBlock(i);
            b.cumulativeLost = i % 2 ? 0xFF800000u : 0x7FFFFFu; // both ends of the signed 24-bit range
            b.fractionLost = 255 - i;
            sr.blocks.push_back(b);
        }
        original.senderReport(sr);
        original.receiverReport(ReceiverReport{5, {}});
        Sdes sdes;
        for (std::uint32_t i = 0; i < 31; ++i) {
            Sdes::Chunk& chunk = sdes.chunks.emplace_back();
            chunk.ssrc = i;
            for (std::int32_t t = 0; t < Sdes::ItemCount; ++t)
                if ((i + static_cast<std::uint32_t>(t)) % 3 != 0)
                    chunk.items[t] = krel::string(std::string(static_cast<std::size_t>(i * 8 + static_cast<std::uint32_t>(t)) % 256, static_cast<char>('a' + t)));
        }
        original.sdes(sdes);
        original.sdes(Sdes{});
        for (std::uint32_t format : {1u, 4u, 31u})
            original.payloadSpecificFeedback(PayloadSpecificFeedback{6, 7, format});
        Xr xr;
        xr.ssrc = 8;
        Xr::VoipMetricsReportBlock full;
        full.ssrc = 0xA0B0C0D0;
        full.lossRate = full.discardRate = full.burstDensity = full.gapDensity = 255;
        full.burstDuration = full.gapDuration = full.roundTripDelay = full.endSystemDelay = 65535;
        full.signalLevel = full.noiseLevel = full.residualEchoReturnLoss = full.gmin = 255;
        full.rFactor = full.externalRFactor = full.mosLq = full.mosCq = 255;
        full.packetLossConcealment = 3;
        full.jitterBufferAdaptive = 3;
        full.jitterBufferRate = 15;
        full.jitterBufferNominalDelay = full.jitterBufferMaximumDelay = full.jitterBufferAbsoluteMaximumDelay = 65535;
        xr.blocks.emplace_back(full);
        xr.blocks.emplace_back(Xr::VoipMetricsReportBlock{});
        original.extendedReport(xr);
        original.fullIntraRequest(0xDEADBEEF);
    }
    const Buffer written = original.write();
    Collected read;
    ASSERT_TRUE(readCompound(written.view(), read));
    EXPECT_EQ(read.packets, original.packets);
}

TEST(RtcpPackets, RecordsTheWireCannotCarryAreRefused) {
    Buffer out;
    ReceiverReport{1, {}}.write(out);
    const auto before = bytesOf(out);

    ReceiverReport tooMany;
    tooMany.blocks.resize(32);
    EXPECT_THROW(tooMany.write(out), krel::exception);
    SenderReport tooManySr;
    tooManySr.blocks.resize(32);
    EXPECT_THROW(tooManySr.write(out), krel::exception);
    Sdes tooManyChunks;
    tooManyChunks.chunks.resize(32);
    EXPECT_THROW(tooManyChunks.write(out), krel::exception);
    // 7281 blocks are as many as the 16-bit length field can count; one more does not fit.
    Xr longReport;
    longReport.blocks.resize(7282);
    for (auto& b : longReport.blocks)
        b = Xr::VoipMetricsReportBlock{};
    EXPECT_THROW(longReport.write(out), krel::exception);
    EXPECT_EQ(bytesOf(out), before);

    longReport.blocks.resize(7281);
    longReport.write(out);
    EXPECT_EQ(out.size(), 8 + 8 + 7281 * 36);
    EXPECT_EQ(out[10] * 256 + out[11], 1 + 7281 * 9);
}

TEST(RtcpPackets, Descriptions) {
    krel::xml::tree node("SenderReport");
    SenderReport sr;
    sr.ssrc = 0x11223344;
    sr.ntpTimestamp = 0xE1B2C3D412345678u;
    sr.rtpTimestamp = 40960;
    sr.packetCount = 100;
    sr.octetCount = 16000;
    sr.blocks.push_back(sampleBlock(0x55667788));
    ReportBlock negative;
    negative.cumulativeLost = 0xFFFFFFFF;
    sr.blocks.push_back(negative);
    sr.describe(node, 8000);
    EXPECT_EQ(attr(node, "ReporterSsrc"), "287454020, 0x11223344");
    EXPECT_EQ(attr(node, "NtpTimestamp"), "16263276519994185336");
    EXPECT_EQ(attr(node, "RtpTimestamp"), "40960");
    EXPECT_EQ(attr(node, "PacketCount"), "100");
    EXPECT_EQ(attr(node, "OctetCount"), "16000");
    const krel::xml::tree* reports = node.find_node("ReceiverReports", "ReceiverReport");
    ASSERT_NE(reports, nullptr);
    EXPECT_EQ(attr(*reports, "Ssrc"), "1432778632, 0x55667788");
    EXPECT_EQ(attr(*reports, "LossFraction"), "64/256, 0.250");
    EXPECT_EQ(attr(*reports, "CumulativePacketsLost"), "16");
    EXPECT_EQ(attr(*reports, "HighestSeqReceived"), "65568");
    EXPECT_EQ(attr(*reports, "InterarrivalJitter"), "160 TU, 20 ms");
    EXPECT_EQ(attr(*reports, "TimestampOfLastReceivedSenderReport"),
              "3285455412, 0xC3D41234; Ntp: 215315605880832, 0x0000C3D412340000");
    EXPECT_EQ(attr(*reports, "DelaySinceLastReceivedSenderReport"), "98304/65536, 1.500 s");
    ASSERT_EQ(node.nodes[0].nodes.size(), 2);
    EXPECT_EQ(attr(node.nodes[0].nodes[1], "CumulativePacketsLost"), "-1");

    // A second report described into the same node shares its "ReceiverReports".
    krel::xml::tree rrNode("ReceiverReport");
    ReceiverReport rr{1, {}};
    rr.blocks.push_back(sampleBlock(2));
    rr.describe(rrNode);
    rr.describe(rrNode);
    ASSERT_EQ(rrNode.nodes.size(), 1);
    EXPECT_EQ(rrNode.nodes[0].nodes.size(), 2);
    EXPECT_EQ(attr(rrNode.nodes[0].nodes[0], "InterarrivalJitter"), "160 TU");

    krel::xml::tree fb("PayloadSpecificFeedback");
    PayloadSpecificFeedback{1, 2, 4}.describe(fb);
    EXPECT_EQ(attr(fb, "MessageType"), "4, !!!");
    EXPECT_EQ(attr(fb, "MediaSsrc"), "2, 0x00000002");
    krel::xml::tree pli("PayloadSpecificFeedback");
    PayloadSpecificFeedback{1, 2, 1}.describe(pli);
    EXPECT_EQ(attr(pli, "MessageType"), "1, Picture Loss Indication");

    krel::xml::tree sdesNode("Sdes");
    Sdes sdes;
    sdes.chunks.emplace_back().ssrc = 3;
    sdes.chunks[0].items[Sdes::Cname] = "alice@example";
    sdes.chunks[0].items[Sdes::Tool] = "phone";
    sdes.describe(sdesNode);
    ASSERT_EQ(sdesNode.nodes.size(), 1);
    EXPECT_EQ(attr(sdesNode.nodes[0], "Cname"), "alice@example");
    EXPECT_EQ(attr(sdesNode.nodes[0], "Tool"), "phone");
    EXPECT_EQ(sdesNode.nodes[0].attributes.find("Name"), nullptr);

    krel::xml::tree xrNode("ExtendedReport");
    Xr xr;
    Xr::VoipMetricsReportBlock m;
    m.ssrc = 5;
    m.lossRate = 128;
    m.burstDuration = 120;
    m.gmin = 16;
    xr.blocks.emplace_back();
    xr.blocks.emplace_back(m);
    xr.describe(xrNode);
    ASSERT_EQ(xrNode.nodes.size(), 1);
    const krel::xml::tree* metrics = &xrNode.nodes[0];
    EXPECT_EQ(std::string_view(metrics->name.view()), "VoipMetricsReportBlock");
    EXPECT_EQ(attr(*metrics, "LossRate"), "128/256, 0.500");
    EXPECT_EQ(attr(*metrics, "MeanBurstDuration"), "120 ms");
    EXPECT_EQ(attr(*metrics, "Gmin"), "16");
}

TEST(RtcpPackets, DemultiplexingTest) {
    struct {
        const char* hex;
        bool rtcp;
    } cases[] = {
        {"80c8", false},          // fewer than 4 bytes
        {"80c80000", true},       {"80c00000", true}, {"80c30000", true}, {"80d10000", true},
        {"00c80000", false},      {"40c80000", false}, {"c0c80000", false}, // versions 0, 1, 3
        {"80bf0000", false},      {"80c40000", false}, {"80c70000", false}, {"80d20000", false},
        {"80000000", false},      {"80e00000", false}, // RTP payload types
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(isRtcpPacket(view(hexBytes(c.hex))), c.rtcp);
    }
}

} // namespace
