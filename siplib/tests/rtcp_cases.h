#pragma once

// Compound RTCP packets, accepted and refused ones, written out by hand from RFC 3550, RFC 4585,
// RFC 2032 and RFC 3611, that the RTCP tests read and that seed the compound reader's fuzz target;
// and a visitor that collects what the reader hands on, with the writer that puts it back on the wire.

#include "Rtp_Rtcp.h"
#include "Rtp_RtcpCompound.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Rtp::test {

using Rtp::Private::Rtcp::Buffer;
using Rtp::Private::Rtcp::Bytes;

// Bytes from hexadecimal digits; spaces are skipped.
inline std::vector<unsigned char> hexBytes(const std::string& hex) {
    std::vector<unsigned char> out;
    int high = -1;
    for (const char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<unsigned char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline Bytes view(const std::vector<unsigned char>& bytes) {
    return Bytes(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

struct CompoundCase {
    const char* name;
    const char* hex;
    // The packet types the reader hands on, in order; empty for a refused datagram.
    std::vector<int> types;
};

// A receiver report (SSRC 0x11223344) and the SDES that goes with it.
inline constexpr const char* EmptyReceiverReport = "80c90001 11223344";
inline constexpr const char* CnameAlice = "81ca0003 11223344 0105616c 69636500";
// A sender report with one block about 0x55667788: fraction 64, 16 lost, highest 0x10020, jitter 160,
// LSR 0xC3D41234, DLSR 1.5 s.
inline constexpr const char* SenderReportOneBlock = "81c8000c 11223344 e1b2c3d4 12345678 0000a000 00000064 00003e80"
                                                    " 55667788 40000010 00010020 000000a0 c3d41234 00018000";

inline const std::vector<CompoundCase> acceptedCompounds = {
    {"receiver report and SDES", "80c90001 11223344  81ca0003 11223344 0105616c 69636500", {201, 202}},
    {"sender report and SDES",
     "81c8000c 11223344 e1b2c3d4 12345678 0000a000 00000064 00003e80"
     " 55667788 40000010 00010020 000000a0 c3d41234 00018000  81ca0003 11223344 0105616c 69636500",
     {200, 202}},
    {"receiver report with two blocks",
     "82c9000d 11223344  55667788 40000010 00010020 000000a0 c3d41234 00018000"
     "  99aabbcc ff7fffff 0002ffff 00000001 00000000 00000000",
     {201}},
    {"negative cumulative loss", "81c90007 11223344 55667788 00ffffff 00000010 00000000 00000000 00000000", {201}},
    {"picture loss indication alone (RFC 5506)", "81ce0002 11223344 55667788", {206}},
    {"feedback with control information", "84ce0003 11223344 55667788 01020304", {206}},
    {"full intra request alone", "80c00001 11223344", {192}},
    {"extended report with a VoIP metrics block and a block of another type",
     "80c90001 11223344  80cf000d 11223344 07000008 55667788 10058002 00780bb8 00000000 7f7f7f10 7f7f7f7f 4c000014"
     " 00280064  04000002 e1b2c3d4 12345678",
     {201, 207}},
    {"goodbye", "80c90001 11223344  81cb0001 11223344", {201, 203}},
    {"padding on the last packet", "80c90001 11223344  a1ca0004 11223344 0105616c 69636500 00000004", {201, 202}},
    {"receiver report with a profile extension", "80c90002 11223344 deadbeef", {201}},
    {"SDES with every item, an empty one and an unknown type",
     "82ca000a 11223344 0103616c69 0203626f62 030161 0400 0c027878 00"
     " 55667788 010163 0803707269 00000000",
     {202}},
    {"SDES without chunks", "80ca0000", {202}},
    {"application packet", "80cc0003 11223344 6e616d65 00000000", {204}},
};

inline const std::vector<CompoundCase> refusedCompounds = {
    {"empty", "", {}},
    {"shorter than a header", "80c9", {}},
    {"version 1", "40c90001 11223344", {}},
    {"version 2 then version 0", "80c90001 11223344 00c90001 11223344", {}},
    {"length past the end", "80c90002 11223344", {}},
    {"second packet claims more than remains", "80c90001 11223344  81ca0009 11223344 0105616c 69636500", {}},
    {"two bytes left over", "80c90001 11223344 0000", {}},
    {"padding on a packet that is not last", "a0c90002 11223344 00000004  80c90001 11223344", {}},
    {"pad count 0", "a0c90002 11223344 00000000", {}},
    {"pad count into the header", "a0c90002 11223344 00000009", {}},
    {"receiver report missing its block", "81c90001 11223344", {}},
    {"sender report shorter than 28 bytes", "80c80005 11223344 e1b2c3d4 12345678 0000a000 00000064", {}},
    {"sender report missing a block", "81c80006 11223344 e1b2c3d4 12345678 0000a000 00000064 00003e80", {}},
    {"SDES item past the end", "81ca0003 11223344 0109616c 69636500", {}},
    {"SDES chunk without its end", "81ca0002 11223344 0102616c", {}},
    {"SDES with a chunk fewer than counted", "82ca0003 11223344 0105616c 69636500", {}},
    {"extended report block past the end", "80cf0002 11223344 07000008", {}},
    {"VoIP metrics block of the wrong length", "80cf0003 11223344 07000001 55667788", {}},
    {"feedback without the media SSRC", "81ce0001 11223344", {}},
    {"full intra request without SSRC", "80c00000", {}},
    {"good report then a refused one", "80c90001 11223344  81c90001 11223344", {}},
};

// What the reader handed on, in order. Packets of other types are kept as the writer puts them back:
// padding bit cleared, zeros to a whole word, the length field to match.
struct Collected final : Rtp::Private::Rtcp::CompoundVisitor {
    struct Packet {
        int type = 0;
        Rtp::Private::Rtcp::SenderReport sr;
        Rtp::Private::Rtcp::ReceiverReport rr;
        Rtp::Private::Rtcp::Sdes sdes;
        Rtp::Private::Rtcp::PayloadSpecificFeedback feedback;
        Rtp::Private::Rtcp::Xr xr;
        std::uint32_t firSsrc = 0;
        std::vector<unsigned char> other;

        friend bool operator==(const Packet&, const Packet&) = default;
    };
    std::vector<Packet> packets;

    std::vector<int> types() const {
        std::vector<int> out;
        for (const Packet& p : packets)
            out.push_back(p.type);
        return out;
    }

    void senderReport(const Rtp::Private::Rtcp::SenderReport& p) override { packets.emplace_back().sr = p, packets.back().type = 200; }
    void receiverReport(const Rtp::Private::Rtcp::ReceiverReport& p) override { packets.emplace_back().rr = p, packets.back().type = 201; }
    void sdes(const Rtp::Private::Rtcp::Sdes& p) override { packets.emplace_back().sdes = p, packets.back().type = 202; }
    void payloadSpecificFeedback(const Rtp::Private::Rtcp::PayloadSpecificFeedback& p) override {
        packets.emplace_back().feedback = p, packets.back().type = 206;
    }
    void extendedReport(const Rtp::Private::Rtcp::Xr& p) override { packets.emplace_back().xr = p, packets.back().type = 207; }
    void fullIntraRequest(std::uint32_t ssrc) override { packets.emplace_back().firSsrc = ssrc, packets.back().type = 192; }
    void other(std::uint8_t type, Bytes p) override {
        Packet& packet = packets.emplace_back();
        packet.type = type;
        packet.other.assign(p.begin(), p.end());
        packet.other[0] &= 0xDF;
        while (packet.other.size() % 4 != 0)
            packet.other.push_back(0);
        const std::size_t words = packet.other.size() / 4 - 1;
        packet.other[2] = static_cast<unsigned char>(words >> 8);
        packet.other[3] = static_cast<unsigned char>(words);
    }

    // The packets written back as one compound packet.
    Buffer write() const {
        Buffer out;
        for (const Packet& p : packets) {
            switch (p.type) {
            case 200: p.sr.write(out); break;
            case 201: p.rr.write(out); break;
            case 202: p.sdes.write(out); break;
            case 206: p.feedback.write(out); break;
            case 207: p.xr.write(out); break;
            case 192: Rtp::Private::Rtcp::writeFullIntraRequest(out, p.firSsrc); break;
            default: out.append(view(p.other)); break;
            }
        }
        return out;
    }
};

} // namespace Rtp::test
