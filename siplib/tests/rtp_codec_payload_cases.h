#pragma once

// Payloads from the network that the codec bindings' unpackers must read: AMR-WB payloads in both
// RFC 4867 forms and Opus packets (RFC 6716 section 3: the TOC byte, frame count codes 0 to 3), with
// how many frames or samples each holds. The binding tests check the counts; the fuzz targets start
// from these payloads.

#include <cstdint>
#include <vector>

namespace Rtp::test {

struct AmrwbPayloadCase {
    const char* name;
    bool octetAligned;
    std::vector<std::uint8_t> payload;
    std::int32_t frames; // table-of-contents entries; 0 when the payload has none
};

inline std::vector<std::uint8_t> withZeros(std::vector<std::uint8_t> head, std::size_t zeros) {
    head.insert(head.end(), zeros, 0x00);
    return head;
}

inline const std::vector<AmrwbPayloadCase>& amrwbPayloadCases() {
    static const std::vector<AmrwbPayloadCase> cases = [] {
        std::vector<AmrwbPayloadCase> c = {
            // One mode-0 frame: CMR byte, entry 04 (F 0, FT 0, Q 1), 132 bits in 17 bytes.
            {"octet, one mode-0 frame", true, withZeros({0xF0, 0x04}, 17), 1},
            // Two mode-8 frames: entries C4 44, 477 bits in 60 bytes each.
            {"octet, two mode-8 frames", true, withZeros({0xF0, 0xC4, 0x44}, 120), 2},
            // A no-data entry between two mode-0 frames.
            {"octet, speech, no data, speech", true, withZeros({0xF0, 0x84, 0xFC, 0x04}, 34), 3},
            {"octet, empty", true, {}, 0},
            {"octet, CMR alone", true, {0xF0}, 0},
            {"octet, table runs off", true, {0xF0, 0x84}, 0},
            {"octet, table runs off after two", true, {0xF0, 0x84, 0xC4}, 0},
            // Two mode-8 frames: 1111, 1 1000 1, 0 1000 1, then 954 bits.
            {"efficient, two mode-8 frames", false, withZeros({0xFC, 0x51}, 120), 2},
            // One SID frame: 1111, 0 1001 1, 40 bits.
            {"efficient, one SID frame", false, {0xF4, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
            {"efficient, empty", false, {}, 0},
            {"efficient, CMR alone", false, {0xF0}, 0},
            {"efficient, table runs off", false, {0xFF, 0xFF}, 0},
            {"efficient, six entries with F set", false, {0xF8, 0x20, 0x82, 0x08, 0x20}, 0},
        };
        // Eleven entries, one more than a packet may hold.
        std::vector<std::uint8_t> eleven = {0xF0};
        eleven.insert(eleven.end(), 10, 0x84);
        eleven.push_back(0x04);
        c.push_back({"octet, eleven entries", true, withZeros(eleven, 11 * 17), 0});
        return c;
    }();
    return cases;
}

struct OpusPacketCase {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::int32_t samplesAt16000; // 0 when libopus refuses the packet
};

inline const std::vector<OpusPacketCase>& opusPacketCases() {
    static const std::vector<OpusPacketCase> cases = {
        {"code 0, CELT full band 20 ms (silence)", {0xF8, 0xFF, 0xFE}, 320},
        {"code 0, CELT narrow band 2.5 ms", {0x80, 0x00}, 40},
        {"code 1, two SILK 20 ms frames", {0x09, 0x00, 0x00}, 640},
        {"code 2, two SILK 10 ms frames", {0x02, 0x01, 0x00, 0x00}, 320},
        {"code 3, three SILK 20 ms frames", {0x0B, 0x03, 0x00, 0x00, 0x00}, 960},
        {"code 3, 49 frames: above 120 ms", {0x0B, 0x31}, 0},
        {"code 3 without its frame count", {0x03}, 0},
        {"empty", {}, 0},
    };
    return cases;
}

} // namespace Rtp::test
