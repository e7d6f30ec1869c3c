#pragma once

// The standards' constant tables behind the Layer III decoder (Mp3Decoder.h).

#include <cstdint>

namespace Rurezizer::detail {

// One Huffman code of Layer III: `table` is the big-value table number whose codes these are (tables 16
// to 23 share the codes of 16, 24 to 31 those of 24), or −1 for count1 table A. Entries are
// (length << 16) | code for the values x × width + y (count1: the quadruple vwxy as a 4-bit number).
struct Mp3CodeSet {
    int table;
    int width;
    const std::uint32_t* entries;
};

inline constexpr int mp3CodeSetCount = 16;
extern const Mp3CodeSet mp3CodeSets[mp3CodeSetCount];

// The synthesis window D[0..511] of ISO/IEC 11172-3 in units of 2^-16.
extern const std::int32_t mp3SynthesisWindow[512];

} // namespace Rurezizer::detail
