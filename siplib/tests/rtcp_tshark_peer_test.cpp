// Wireshark's RTCP dissector (tshark) as an independent reader of what the RTCP writers produce: the
// compound packets of a stream's requests and every packet type, captured as UDP datagrams on
// 127.0.0.1 into a pcap file, must decode to the packets written, with the lengths checked and no
// malformed-packet or other expert information.
#include "Rtp_NetworkRtcp.h"
#include "Rtp_Rtcp.h"
#include "Rtp_RtcpStats.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Rtp::Private;

using Datagram = std::vector<unsigned char>;

void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i)));
}
void be16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// A pcap file (raw IPv4 link type) with each datagram sent from 127.0.0.1:5005 to 127.0.0.1:5007.
std::string pcapOf(const std::vector<Datagram>& datagrams) {
    std::string out;
    le32(out, 0xA1B2C3D4);
    out += std::string("\x02\x00\x04\x00", 4);
    le32(out, 0);
    le32(out, 0);
    le32(out, 65535);
    le32(out, 101);
    std::uint32_t second = 1;
    for (const Datagram& d : datagrams) {
        std::string ip;
        const std::uint32_t total = 20 + 8 + static_cast<std::uint32_t>(d.size());
        ip += std::string("\x45\x00", 2);
        be16(ip, total);
        ip += std::string("\x00\x01\x40\x00\x40\x11\x00\x00\x7f\x00\x00\x01\x7f\x00\x00\x01", 16);
        std::uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += (static_cast<unsigned char>(ip[i]) << 8) | static_cast<unsigned char>(ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<char>(~sum >> 8);
        ip[11] = static_cast<char>(~sum);
        be16(ip, 5005);
        be16(ip, 5007);
        be16(ip, 8 + static_cast<std::uint32_t>(d.size()));
        be16(ip, 0); // no UDP checksum (RFC 768 allows it over IPv4)
        ip.append(reinterpret_cast<const char*>(d.data()), d.size());
        le32(out, second++);
        le32(out, 0);
        le32(out, total);
        le32(out, total);
        out += ip;
    }
    return out;
}

// Runs tshark over the capture, decoding port 5005 as RTCP, and returns its verbose output.
std::string tsharkDecode(const std::filesystem::path& capture, const std::filesystem::path& output) {
    std::vector<std::string> args = {"tshark", "-r", capture.string(), "-n", "-d", "udp.port==5005,rtcp", "-V"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "tshark failed (is it installed?)";
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

Datagram bytes(const Rtcp::Buffer& b) {
    return Datagram(b.begin(), b.end());
}

TEST(RtcpTsharkPeer, DecodesWhatWeWrite) {
    // The stream's compound packets for each request.
    Rtcp::ReceptionStats source;
    source.ssrc = 0x55667788;
    source.reset(0, 0);
    for (std::uint16_t s : {1, 2, 4, 5, 9})
        source.update(s, 0);
    source.senderReportReceived(0xE1B2C3D412345678u, 0);
    Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats xrStats;
    xrStats.reset();
    for (std::uint32_t q = 100; q < 1200; ++q)
        if (q % 50 != 0)
            xrStats.update(q, Rtcp::Xr::VoipMetricsReportBlock::ReceiverStats::PacketStatus::Received);
    const NetworkRtcp::XrSource xr{0x55667788, 20, &xrStats};
    NetworkRtcp::WriteContext context;
    context.ourSsrc = 0x11223344;
    context.ntpNow = 0xE1B2C4D412345678u;
    context.rtpNow = 160000;
    context.nowUs = 1'500'000;
    context.sentPackets = 500;
    context.sentOctets = 80000;
    context.remoteSource = &source;
    context.audio = true;
    context.xrSource = &xr;
    context.cname = "alice@host.example";
    context.remoteSsrc = 0x55667788;

    std::vector<Datagram> datagrams;
    std::vector<std::string> expected; // packet names tshark gives, in order
    const auto add = [&](const Rtcp::Buffer& b, std::initializer_list<const char*> names) {
        datagrams.push_back(bytes(b));
        for (const char* n : names)
            expected.emplace_back(n);
    };
    const char* sr = "Sender Report";
    const char* rr = "Receiver Report";
    const char* sdes = "Source description";
    const char* xrName = "Extended report (RFC 3611)";
    const char* psfb = "Payload-specific Feedback";
    const char* fir = "Full Intra-frame Request (H.261)";
    for (const auto& [bits, names] :
         {std::pair{NetworkRtcp::Request::Periodic, std::vector<const char*>{sr, sdes}},
          std::pair{NetworkRtcp::Request::Start, std::vector<const char*>{rr, xrName, sdes}},
          std::pair{NetworkRtcp::Request::KeyFrame, std::vector<const char*>{sr, sdes, psfb}}}) {
        Rtcp::Buffer b;
        NetworkRtcp::writeCompound(bits, context, b);
        datagrams.push_back(bytes(b));
        expected.insert(expected.end(), names.begin(), names.end());
    }

    // Every packet type with fuller contents than the stream sends.
    {
        Rtcp::Buffer b;
        Rtcp::ReceiverReport report{0x11223344, {}};
        for (std::uint32_t i = 0; i < 31; ++i) {
            Rtcp::ReportBlock block;
            block.ssrc = 0x1000 + i;
            block.fractionLost = i * 8;
            block.cumulativeLost = i % 2 ? 0xFFFFFFFFu - i : i * 1000;
            block.extendedHighestSequence = 0x10000 * i + 7;
            block.jitter = i * 3;
            block.lastSr = 0xC3D41234 + i;
            block.delaySinceLastSr = i * 65536;
            report.blocks.push_back(block);
        }
        report.write(b);
        Rtcp::Sdes description;
        Rtcp::Sdes::Chunk& chunk = description.chunks.emplace_back();
        chunk.ssrc = 0x11223344;
        const char* texts[] = {"alice@host", "Alice", "alice@example.com", "+1 555 0100", "Here", "phone 1.0", "away"};
        for (std::int32_t t = 0; t < Rtcp::Sdes::Priv; ++t)
            chunk.items[t] = texts[t];
        // PRIV carries its prefix length and prefix at the start of its text (RFC 3550 section 6.5.8).
        chunk.items[Rtcp::Sdes::Priv] = "\x03" "extvalue";
        description.chunks.emplace_back().ssrc = 0x55667788;
        description.chunks[1].items[Rtcp::Sdes::Cname] = "bob";
        description.write(b);
        add(b, {rr, sdes});
    }
    {
        Rtcp::Buffer b;
        Rtcp::SenderReport report;
        report.ssrc = 0x11223344;
        report.ntpTimestamp = 0xE1B2C3D412345678u;
        report.write(b);
        Rtcp::Xr ext;
        ext.ssrc = 0x11223344;
        Rtcp::Xr::VoipMetricsReportBlock m;
        m.ssrc = 0x55667788;
        m.lossRate = 12;
        m.burstDuration = 340;
        m.gapDuration = 9000;
        m.signalLevel = m.noiseLevel = m.residualEchoReturnLoss = 127;
        m.gmin = 16;
        m.rFactor = 93;
        m.mosLq = 41;
        m.packetLossConcealment = 3;
        m.jitterBufferAdaptive = 2;
        m.jitterBufferRate = 5;
        m.jitterBufferNominalDelay = 40;
        ext.blocks.emplace_back(m);
        ext.blocks.emplace_back();
        ext.blocks.emplace_back(m);
        ext.write(b);
        add(b, {sr, xrName});
    }
    {
        Rtcp::Buffer b;
        Rtcp::writeFullIntraRequest(b, 0x11223344);
        add(b, {fir});
    }
    {
        Rtcp::Buffer b;
        Rtcp::PayloadSpecificFeedback{0x11223344, 0x55667788, Rtcp::PayloadSpecificFeedback::PictureLossIndication}.write(b);
        add(b, {psfb});
    }

    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("rtcp_tshark_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream(dir / "rtcp.pcap", std::ios::binary) << pcapOf(datagrams);
    }
    const std::string decoded = tsharkDecode(dir / "rtcp.pcap", dir / "decoded.txt");
    std::filesystem::remove_all(dir);

    std::vector<std::string> names;
    const std::string header = "Real-time Transport Control Protocol (";
    for (std::size_t at = decoded.find(header); at != std::string::npos; at = decoded.find(header, at + 1)) {
        const std::size_t start = at + header.size();
        const std::size_t end = decoded.find('\n', start);
        names.push_back(decoded.substr(start, end - start - 1));
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(occurrences(decoded, "[RTCP frame length check: OK"), datagrams.size());
    EXPECT_EQ(occurrences(decoded, "Malformed"), 0u);
    EXPECT_EQ(occurrences(decoded, "Expert Info"), 0u);
    // A few values read back as written.
    EXPECT_NE(decoded.find("Text: alice@host.example"), std::string::npos);
    EXPECT_NE(decoded.find("Fraction lost: 120 / 256"), std::string::npos);
    EXPECT_NE(decoded.find("Delay since last SR timestamp: 98304 (1500 milliseconds)"), std::string::npos);
    EXPECT_NE(decoded.find("Gap Duration(ms): 9000"), std::string::npos);
    EXPECT_NE(decoded.find("Prefix string: ext"), std::string::npos);
    EXPECT_NE(decoded.find("Media source SSRC: 0x55667788"), std::string::npos);
    if (HasFailure())
        std::cout << decoded.substr(0, 20000);
}

} // namespace
