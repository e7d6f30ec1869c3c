// A stream's RTCP over records: what received compound packets change (key-frame requests, the remote
// source's sender-report stamp, the peer's reports about us and the round-trip window) and which
// compound packet each set of request bits builds.
#include "Rtp_NetworkRtcp.h"
#include "rtcp_cases.h"

#include "krel_xml_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Rtp::Private;
using namespace Rtp::Private::NetworkRtcp;
using Rtp::test::Collected;
using Rtp::test::hexBytes;
using Rtp::test::view;

constexpr std::uint32_t Our = 0x11223344;
constexpr std::uint32_t Remote = 0x55667788;

// An NTP time whose middle 32 bits are `middle`.
constexpr std::uint64_t ntpWithMiddle(std::uint32_t middle) {
    return (std::uint64_t{0xE1B2} << 48) | (std::uint64_t{middle} << 16);
}

Rtcp::Buffer receiverReportAboutUs(std::uint32_t fraction, std::uint32_t lsr, std::uint32_t dlsr) {
    Rtcp::ReceiverReport rr;
    rr.ssrc = Remote;
    Rtcp::ReportBlock other;
    other.ssrc = 0x99;
    other.fractionLost = 200;
    rr.blocks.push_back(other);
    Rtcp::ReportBlock us;
    us.ssrc = Our;
    us.fractionLost = fraction;
    us.lastSr = lsr;
    us.delaySinceLastSr = dlsr;
    rr.blocks.push_back(us);
    Rtcp::Buffer out;
    rr.write(out);
    return out;
}

struct RtcpNetworkRead : ::testing::Test {
    Rtcp::ReceptionStats source;
    ReadContext context;
    PeerReports reports;

    void SetUp() override {
        source.ssrc = Remote;
        source.reset(100, 0);
        context.ourSsrc = Our;
        context.nowUs = 5'000'000;
        context.remoteSource = &source;
    }
};

TEST_F(RtcpNetworkRead, SenderReportOfTheRemoteSource) {
    Rtcp::SenderReport sr;
    sr.ssrc = Remote;
    sr.ntpTimestamp = 0xE1B2C3D412345678u;
    sr.rtpTimestamp = 777;
    Rtcp::Buffer bytes;
    sr.write(bytes);
    krel::xml::tree log("RtcpPackets");
    EXPECT_TRUE(readCompound(bytes.view(), context, reports, &log));
    EXPECT_EQ(source.senderReportCount, 1u);
    EXPECT_EQ(source.lastSrNtpTimestamp, sr.ntpTimestamp);
    EXPECT_EQ(source.lastSrArrivalUs, 5'000'000);
    EXPECT_TRUE(reports.remoteSenderReport);
    EXPECT_EQ(reports.remoteNtpTimestamp, sr.ntpTimestamp);
    EXPECT_EQ(reports.remoteRtpTimestamp, 777u);
    ASSERT_EQ(log.nodes.size(), 1);
    EXPECT_EQ(std::string_view(log.nodes[0].name.view()), "SenderReport");

    // Another source's report gives the remote-SR values but leaves the current source alone.
    sr.ssrc = 0x1;
    sr.rtpTimestamp = 888;
    bytes.clear();
    sr.write(bytes);
    EXPECT_TRUE(readCompound(bytes.view(), context, reports));
    EXPECT_EQ(source.senderReportCount, 1u);
    EXPECT_EQ(reports.remoteRtpTimestamp, 888u);
}

TEST_F(RtcpNetworkRead, ReportsAboutUs) {
    const struct {
        const char* name;
        std::uint32_t fraction;
        std::uint32_t lsr, dlsr, middle; // middle 32 bits of now
        std::uint32_t percent;
        std::int32_t roundTrips; // samples in the window afterwards
        std::uint32_t last;
    } cases[] = {
        {"one second", 64, 0x10000, 0x8000, 0x28000, 25, 1, 0x10000},
        {"all lost, exactly 5 s", 255, 0x100000, 0, 0x150000, 100, 2, 0x50000},
        {"over 5 s is no measurement", 1, 0x100000, 0, 0x150001, 0, 2, 0x50000},
        {"a delay longer than the time since the report", 0, 0x100000, 0x10001, 0x110000, 0, 2, 0x50000},
        // The peer has seen no sender report of ours; the difference would be a time of day that
        // happens to look like a short round trip.
        {"LSR 0 gives no round trip", 128, 0, 0, 0x10000, 50, 2, 0x50000},
    };
    std::uint32_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.ntpNow = ntpWithMiddle(c.middle);
        EXPECT_TRUE(readCompound(receiverReportAboutUs(c.fraction, c.lsr, c.dlsr).view(), context, reports));
        EXPECT_EQ(reports.reportsAboutUs, ++count);
        EXPECT_EQ(reports.fractionLostPercent, c.percent);
        ASSERT_EQ(reports.roundTrips.samples().size(), c.roundTrips);
        EXPECT_EQ(reports.roundTrips.samples().back(), c.last);
    }
    // A report with no block about us changes none of it.
    Rtcp::Buffer other;
    Rtcp::ReceiverReport{Remote, {}}.write(other);
    EXPECT_TRUE(readCompound(other.view(), context, reports));
    EXPECT_EQ(reports.reportsAboutUs, count);
}

TEST_F(RtcpNetworkRead, KeyFrameRequests) {
    const struct {
        const char* name;
        const char* hex;
        bool requested;
    } cases[] = {
        {"picture loss indication", "81ce0002 11223344 55667788", true},
        {"full intra request", "80c00001 55667788", true},
        {"other feedback format", "84ce0002 11223344 55667788", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerReports fresh;
        EXPECT_TRUE(readCompound(view(hexBytes(c.hex)), context, fresh));
        EXPECT_EQ(fresh.keyFrameRequested, c.requested);
    }
}

TEST_F(RtcpNetworkRead, MalformedOrUnrecognisedDatagramsChangeNothing) {
    const Rtcp::ReceptionStats before = source;
    const struct {
        const char* name;
        std::string hex;
    } cases[] = {
        // A sender report of the remote source and a picture-loss request, then a packet that claims
        // more bytes than remain: none of it is believed.
        {"second packet claims more than remains",
         std::string("81c8000c 55667788 e1b2c3d4 12345678 0000a000 00000064 00003e80 11223344 40000010 00010020 000000a0"
                     " 00010000 00008000 81ce0002 11223344 55667788 81ca0009 11223344"),
         },
        {"picture loss indication with trailing junk", "81ce0002 11223344 55667788 00"},
        {"too short for a header", "81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.ntpNow = ntpWithMiddle(0x18000);
        PeerReports untouched;
        EXPECT_FALSE(readCompound(view(hexBytes(c.hex)), context, untouched));
        EXPECT_FALSE(untouched.keyFrameRequested);
        EXPECT_FALSE(untouched.remoteSenderReport);
        EXPECT_EQ(untouched.reportsAboutUs, 0u);
        EXPECT_TRUE(untouched.roundTrips.samples().empty());
        EXPECT_EQ(source.senderReportCount, before.senderReportCount);
    }
    // Well-formed, but nothing in it is read: the peer's address is not learned from it.
    EXPECT_FALSE(readCompound(view(hexBytes("81ca0003 11223344 0105616c 69636500 81cb0001 11223344")), context, reports));
}

TEST(RtcpRoundTripWindow, KeepsTheLastTwelve) {
    RoundTripWindow window;
    for (std::uint32_t i = 1; i <= 15; ++i)
        window.add(i);
    ASSERT_EQ(window.samples().size(), 12);
    EXPECT_EQ(window.samples().front(), 4u);
    EXPECT_EQ(window.samples().back(), 15u);
}

struct RtcpNetworkWrite : ::testing::Test {
    Rtcp::ReceptionStats source;
    Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats xrStats;
    XrSource xr;
    WriteContext context;

    void SetUp() override {
        source.ssrc = Remote;
        source.reset(0, 0);
        for (std::uint16_t s : {1, 2, 4})
            source.update(s, 0);
        xrStats.reset();
        xr = {Remote, 20, &xrStats};
        context.ourSsrc = Our;
        context.ntpNow = 0xE1B2C3D412345678u;
        context.rtpNow = 16000;
        context.nowUs = 1'000'000;
        context.remoteSource = &source;
        context.cname = "alice@host";
        context.remoteSsrc = Remote;
    }

    Collected write(std::uint32_t bits, std::vector<std::string>* names = nullptr) {
        Rtcp::Buffer out;
        krel::xml::tree log("RtcpPackets");
        writeCompound(bits, context, out, &log);
        Collected read;
        EXPECT_TRUE(Rtcp::readCompound(out.view(), read));
        if (names)
            for (const auto& node : log.nodes)
                names->emplace_back(std::string_view(node.name.view()));
        return read;
    }
};

TEST_F(RtcpNetworkWrite, PacketsForEachRequest) {
    const struct {
        const char* name;
        std::uint32_t bits;
        std::uint32_t sent;
        bool audio;
        std::vector<int> types;
        std::vector<std::string> log;
    } cases[] = {
        {"nothing sent yet: a receiver report in place of the sender report", Request::SenderReport, 0, false, {201}, {"ReceiverReport"}},
        {"periodic", Request::Periodic, 50, false, {200, 202}, {"SenderReport", "Sdes"}},
        {"periodic, audio, nothing sent", Request::Periodic, 0, true, {201, 207, 202}, {"ReceiverReport", "ExtendedReport", "Sdes"}},
        {"start, audio", Request::Start, 50, true, {201, 207, 202}, {"ReceiverReport", "ExtendedReport", "Sdes"}},
        {"start, video", Request::Start, 50, false, {201, 202}, {"ReceiverReport", "Sdes"}},
        {"key frame", Request::KeyFrame, 50, false, {200, 202, 206}, {"SenderReport", "Sdes", "PayloadSpecificFeedback"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        context.sentPackets = c.sent;
        context.sentOctets = c.sent * 160;
        context.audio = c.audio;
        context.xrSource = &xr;
        std::vector<std::string> names;
        const Collected read = write(c.bits, &names);
        EXPECT_EQ(read.types(), c.types);
        EXPECT_EQ(names, c.log);
    }
}

TEST_F(RtcpNetworkWrite, ReportContents) {
    context.sentPackets = 50;
    context.sentOctets = 8000;
    source.senderReportReceived(0x0102030405060708u, 250'000);
    const Collected read = write(Request::KeyFrame);
    ASSERT_EQ(read.packets.size(), 3u);
    const Rtcp::SenderReport& sr = read.packets[0].sr;
    EXPECT_EQ(sr.ssrc, Our);
    EXPECT_EQ(sr.ntpTimestamp, 0xE1B2C3D412345678u);
    EXPECT_EQ(sr.rtpTimestamp, 16000u);
    EXPECT_EQ(sr.packetCount, 50u);
    EXPECT_EQ(sr.octetCount, 8000u);
    ASSERT_EQ(sr.blocks.size(), 1);
    EXPECT_EQ(sr.blocks[0].ssrc, Remote);
    EXPECT_EQ(sr.blocks[0].fractionLost, 51u); // one of five
    EXPECT_EQ(sr.blocks[0].cumulativeLost, 1u);
    EXPECT_EQ(sr.blocks[0].extendedHighestSequence, 4u);
    EXPECT_EQ(sr.blocks[0].lastSr, 0x03040506u);
    EXPECT_EQ(sr.blocks[0].delaySinceLastSr, 49152u); // 0.75 s
    ASSERT_EQ(read.packets[1].sdes.chunks.size(), 1);
    EXPECT_EQ(read.packets[1].sdes.chunks[0].ssrc, Our);
    EXPECT_EQ(std::string_view(read.packets[1].sdes.chunks[0].items[Rtcp::Sdes::Cname]), "alice@host");
    EXPECT_EQ(read.packets[2].feedback, (Rtcp::PayloadSpecificFeedback{Our, Remote, 1}));

    // The report moved the interval marks: the next one sees no new loss.
    EXPECT_EQ(write(Request::Periodic).packets[0].sr.blocks[0].fractionLost, 0u);

    // Without a remote source the reports carry no block.
    context.remoteSource = nullptr;
    EXPECT_EQ(write(Request::Periodic).packets[0].sr.blocks.size(), 0);
}

TEST_F(RtcpNetworkWrite, ExtendedReportOfTheAudioStream) {
    context.audio = true;
    context.xrSource = &xr;
    xrStats.update(255, Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats::PacketStatus::Lost);
    const Collected read = write(Request::ReceiverReport);
    ASSERT_EQ(read.types(), (std::vector<int>{201, 207}));
    const Rtcp::Xr& report = read.packets[1].xr;
    EXPECT_EQ(report.ssrc, Our);
    ASSERT_EQ(report.blocks.size(), 1);
    const auto& m = *report.blocks[0];
    EXPECT_EQ(m.ssrc, Remote);
    EXPECT_EQ(m.gmin, 16u);
    EXPECT_EQ(m.rFactor, 127u);
    EXPECT_EQ(m.externalRFactor, 127u);
    EXPECT_EQ(m.mosLq, 127u);
    EXPECT_EQ(m.mosCq, 127u);
    EXPECT_EQ(m.signalLevel, 127u);
    EXPECT_EQ(m.noiseLevel, 127u);
    EXPECT_EQ(m.residualEchoReturnLoss, 127u);
    EXPECT_EQ(m.roundTripDelay, 0u);
    EXPECT_EQ(m.jitterBufferNominalDelay, 0u);
    EXPECT_EQ(m.gapDuration, 0u); // nothing has left the window yet

    // No statistics record, no extended report.
    xr.stats = nullptr;
    EXPECT_EQ(write(Request::ReceiverReport).types(), (std::vector<int>{201}));
}

TEST(RtcpWriteSchedule, IntervalBetweenPeriodicWrites) {
    EXPECT_EQ(nextWriteDelayMs(0), 2500u);
    EXPECT_EQ(nextWriteDelayMs(5000), 7500u);
    EXPECT_EQ(nextWriteDelayMs(0xFFFFFFFF), 7500u);
}

} // namespace
